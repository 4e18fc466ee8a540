#pragma once
// LauncherWindow: the launcher's main window and the hub of the launcher. It
// receives every window message and timer and dispatches them, and is the
// update run's host; the work is done by the parts it owns:
//
//   m_update (update/UpdateRun)   the update state and sequence, its own
//                                 archive object for the merges
//   m_link (update/UpdaterLink)   the TCP link to the update server
//   m_fetcher (update/WinInetFetcher)  the internet session and HTTP connection
//   m_gameFolder (update/GameFolder_win32)  the game's files for the run
//   m_handoff (handoff/GameHandoff)    the shared block and the game's start
//   m_log (core/LauncherLog)      the log
//   core/LauncherSettings         the settings file
//
// The window's own files:
//   ui/LauncherWindow.cpp         construction, dispatch table, creation and
//                                 initialisation order, status text, texts,
//                                 settings, optimise, game start
//   ui/LauncherWindowUpdate.cpp   the update's messages and the host adapter:
//                                 every report of the worker reaches the
//                                 window there
//   ui/MainWindowView.cpp         skin, layout, painting, dragging, docking,
//                                 blink, buttons, news window creation
//
// Threads: everything runs on the user-interface thread except the update
// worker, which calls the UpdateHost members (LauncherWindowUpdate.cpp says
// how each reaches the window).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "archive/ResourceArchive.h"
#include "core/LauncherLog.h"
#include "core/LauncherMessages.h"
#include "framework/Controls.h"
#include "framework/Framework.h"
#include "framework/Gdi.h"
#include "framework/Thread.h"
#include "handoff/GameHandoff.h"
#include "ui/OptionsDialog.h"
#include "ui/ProgressMessage.h"
#include "ui/SkinProgressCtrl.h"
#include "update/GameFolder_win32.h"
#include "update/UpdateRun.h"
#include "update/UpdaterLink.h"
#include "update/WinInetFetcher.h"

class NewsWindow;

class LauncherWindow : public CDialog, public OptionsHost, private quiv::UpdateHost {
public:
    // baseDir: the launcher's folder, as the application found it; empty
    // when it could not (the window then refuses to open). releasePublicKey:
    // the publisher's key the updates and the game are checked against;
    // empty, they are not.
    explicit LauncherWindow(std::string baseDir = std::string(),
                            const quiv::HandoffTokens& tokens = quiv::HandoffTokens{},
                            const char* releasePublicKey = "");
    ~LauncherWindow() override;

    // Runs the window; -1 when it could not be created. A dialog template
    // that the framework refuses is logged and shown in a box.
    INT_PTR DoModal() override;

    // The status line (any thread).
    void SetStatusText(const char* text) override;
    CString GetStatusText() const;

    // The settings file: made when missing, then read.
    bool CheckSettingsFile();
    bool LoadSettings();

    // "base directory\name"; false when the path would not fit (it is then empty).
    bool BuildPath(const char* name, char (&path)[256]) const;

    // OptionsHost.
    bool LoadOptionTexts() override;
    const char* OptionText(int slot) const override;
    const char* Message(int slot) const override;
    bool SettingsPath(char (&path)[256]) const override;
    void LogLine(const char* text) override { WriteLog(text); }

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;

    // Dispatch table handlers.
    int OnCreate(LPCREATESTRUCT createStruct);
    void OnPaint();
    BOOL OnEraseBkgnd(CDC* dc);
    HCURSOR OnQueryDragIcon();
    void OnLButtonDown(UINT flags, CPoint point);
    void OnMove(int x, int y);
    void OnTimer(UINT_PTR id);
    void OnDestroy();
    void OnCancelButton();
    void OnRunButton();
    void OnOptionsButton();
    LRESULT OnLinkConnected(WPARAM wParam, LPARAM lParam);
    LRESULT OnLinkClosed(WPARAM wParam, LPARAM lParam);
    LRESULT OnUpdateFinished(WPARAM wParam, LPARAM lParam);
    LRESULT OnUpdateProgress(WPARAM wParam, LPARAM lParam);
    LRESULT OnNewsDockState(WPARAM wParam, LPARAM lParam);
    LRESULT OnOptimizeArchive(WPARAM wParam, LPARAM lParam);
    LRESULT OnGameTokenRequest(WPARAM wParam, LPARAM lParam);
    LRESULT OnGameCloseLauncher(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()

private:
    // The tests look inside (tests/support/LauncherWindowAccess.h).
    friend struct LauncherWindowAccess;

    void WriteLog(const char* text, int startNewFile = 0);
    bool LoadMessageTable();

    // ---- Window creation and initialisation steps ---------------------------
    // ui/MainWindowView.cpp
    void LoadBlinkPicture();     // constructor: the blink picture of the chosen skin
    void BindControls(CDataExchange* dx);  // buttons and progress bar
    void StartBlink();           // timer 5, first period
    void LoadSkin();             // skin picture, window outline, skin drawing context
    void InitProgressColours();  // progress bar back and bar colours
    void LayoutWindow();         // window and control positions in pixels
    void LoadButtonImages();     // image sets by m_nLanguage
    void CreateNewsWindow();     // the docked news window
    void CreateSharedBlock();    // the hand-off's block, refusals logged
    // The log line for a dialog of ours that the framework would not run;
    // false when the dialog failed for no fault of its template.
    bool LogDialogFault(const CDialog& dialog);
    void ReleaseSkin();          // OnDestroy's part
    void PaintStatusText();      // OnPaint: the status line in its font
    void PaintBlink();           // OnPaint: the blink picture when it is shown
    void BlinkStep();            // timer 5
    // ui/LauncherWindowUpdate.cpp
    void ConnectUpdateLink();    // Attach, id 0, then connect to m_szServerHost, m_nServerPort
    void LogLinkAddress();       // "IP : %s", "Port : %d" / "Not Found Host Port"
    void OnDrainTimer();         // timer 0
    static UINT __cdecl UpdateWorker(LPVOID window);
    void StopUpdateWorker();     // before the window object goes away

    // quiv::UpdateHost, in ui/LauncherWindowUpdate.cpp.
    void EnableRunButton() override;
    void ShowProgressBar() override;
    bool StartWorker() override;
    void SetBarPosition(int percent) override;
    void ShowMessageBox(const char* text) override;
    void Log(const char* line) override { WriteLog(line, 0); }
    void StartGame() override;
    void WriteWinIni(const char* text) override;
    void ReloadSettingsFile() override { CheckSettingsFile(); }
    bool ReadSetting(const char* key, std::string& value) override;
    bool WriteSetting(const char* key, const char* value) override;
    std::uint32_t TickCount() override;
    void ReportProgress(const quiv::ProgressReport& report) override;
    void ReportFinished(bool failed) override;

    // ---- State, in the order of creation; user-interface thread unless noted.
    const std::string m_baseDir;
    std::uint8_t m_bNewsDocked = 1;
    std::int32_t m_nSkin = 0;
    // The window's archive object: the text tables and the rebuild. The
    // update run merges with an object of its own.
    ResourceArchive m_archive;

    char m_szServerHost[256] = {};
    std::int32_t m_nServerPort = 0;
    char m_szNewsUrl[256] = {};
    std::int32_t m_nLanguage = 0;

    const quiv::HandoffTokens m_tokens;
    const quiv::LauncherLog m_log;  // any thread
    quiv::GameHandoff m_handoff;
    WinInetFetcher m_fetcher;  // the worker, and Cancel's abort
    quiv::Win32GameFolder m_gameFolder;
    // Kept past the window when a link thread would not stop (~LauncherWindow).
    std::unique_ptr<CUpdaterLink> m_link;
    UpdaterLinkPort m_linkPort;
    quiv::UpdateRun m_update;
    quiv::ProgressMessage m_progressMessage;  // the worker packs, the window shows
    // The worker thread while it may run; never deletes itself, so the window
    // waits for it before it goes.
    std::unique_ptr<CWinThread> m_updateWorker;

    OptionsDialog m_optionsDialog;
    NewsWindow* m_pNewsWindow = nullptr;

    char MessageTable[kMessageSlots][kMessageSlotSize] = {};
    char OptionTextTable[kOptionSlots][kOptionSlotSize] = {};

    CBitmapButton m_btnOptions;
    CBitmapButton m_btnRun;
    CBitmapButton m_btnCancel;
    SkinProgressCtrl m_progress;  // any thread sets the position
    mutable std::mutex m_statusLock;
    CString m_strStatus;  // guarded by m_statusLock: the worker replaces it while the UI thread paints

    // The skin: the picture, a memory drawing context, and the selection of
    // the one into the other, which puts the context's previous bitmap back
    // (declared last, so undone before the other two go).
    CBitmap m_hSkinBitmap;
    CDC m_hSkinDC;
    CSelection m_hOldBitmap;
    HRGN m_hWindowRegion = nullptr;  // the outline; the system's once it is the window's region
    BITMAP m_bmSkin = {};
    CBitmap m_bmpBlink;
    CRect m_rcStatus{20, 201, 253, 214};
    HICON m_hIcon = nullptr;  // a shared icon of the program's resources: never destroyed
};
