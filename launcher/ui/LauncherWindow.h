#pragma once
// LauncherWindow: the launcher's main window and the hub of the launcher. It
// receives every window message and timer and dispatches them; the work is
// done by the parts it owns:
//
//   m_update (update/UpdateRun)   the update state and sequence: the installed
//                                 and current versions, the reply's fields, the
//                                 file list, the byte counts and the rate window,
//                                 the cancel and downloading flags
//   m_fetcher (update/WinInetFetcher)  the internet session and HTTP connection
//   m_handoff (handoff/GameHandoff)    the shared block and the game's start
//   m_log (core/LauncherLog)      the log
//   core/LauncherSettings         the settings file
//
// The members named by the update sequence, the download and the applying of
// files are kept as forwarders to m_update. The window's own files:
//   ui/LauncherWindow.cpp         construction, dispatch table, creation and
//                                 initialisation order, base directory, status
//                                 text, texts, settings, optimise, game start
//   ui/LauncherWindowUpdate.cpp   the update's messages and the window's side of
//                                 the update run: every report of the worker
//                                 reaches the window there
//   ui/MainWindowView.cpp         skin, layout, painting, dragging, docking,
//                                 blink, buttons, news window creation
//
// Threads: everything runs on the user-interface thread except the update
// worker, which calls the UpdateHost members (LauncherWindowUpdate.cpp says
// how each reaches the window).

#include <cstdint>
#include <mutex>

#include "archive/ResourceArchive.h"
#include "core/LauncherLog.h"
#include "core/LauncherMessages.h"
#include "framework/Controls.h"
#include "framework/Framework.h"
#include "framework/Gdi.h"
#include "handoff/GameHandoff.h"
#include "ui/OptionsDialog.h"
#include "ui/SkinProgressCtrl.h"
#include "update/GameFolder_win32.h"
#include "update/UpdateRun.h"
#include "update/UpdaterLink.h"
#include "update/WinInetFetcher.h"

class NewsWindow;

class LauncherWindow : public CDialog, public OptionsHost, private quiv::UpdateHost {
public:
    // releasePublicKey: the publisher's key the updates and the game are
    // checked against; empty, they are not.
    explicit LauncherWindow(const quiv::HandoffTokens& tokens = quiv::HandoffTokens{},
                            const char* releasePublicKey = "");
    ~LauncherWindow() override;

    // Base directory, status text, log.
    bool ComputeBaseDirectory();
    void SetStatusText(const char* text) override;
    CString GetStatusText() const;
    void WriteLog(const char* text, int startNewFile = 0);

    // Settings file.
    bool CheckSettingsFile();
    bool LoadSettings();

    // Text tables.
    bool LoadMessageTable();
    bool LoadOptionTexts() override;

    // Game start and hand-off.
    void StartGame() override;

    // Update: forwarders to m_update.
    void ShowUpdateFailure();
    std::int32_t GetInstalledVersion() const override { return m_update.m_nInstalledVersion; }
    void DrainReceived();
    static UINT __cdecl UpdateWorker(LPVOID window);
    void OpenHttpConnection();
    bool DownloadFile(const char* name, int index, std::int32_t size, CWnd* progressWindow, bool freshStart);
    bool DownloadAndApplyAll(CWnd* progressWindow);
    bool ApplyPatchArchive(const char* name);
    void WriteSettingsVersion(std::int32_t version);
    void WriteWinIniVersion(const char* text);

    const char* BaseDirectory() const { return m_szBaseDir; }
    // "base directory\name"; false when the path would not fit (it is then empty).
    bool BuildPath(const char* name, char (&path)[256]) const;

    // OptionsHost.
    const char* OptionText(int slot) const override;
    const char* Message(int slot) const override;
    bool SettingsPath(char (&path)[256]) const override;
    void LogLine(const char* text) override { WriteLog(text); }

    // Runs the window; -1 when it could not be created. A dialog template
    // that the framework refuses is logged and shown in a box.
    INT_PTR DoModal() override;

    // State, in the order of creation.
    std::uint8_t m_bNewsDocked = 1;
    std::int32_t m_nSkin = 0;
    ResourceArchive m_archive;
    char m_szBaseDir[256] = {};

    char m_szServerHost[256] = {};
    std::int32_t m_nServerPort = 0;
    char m_szNewsUrl[256] = {};
    std::int32_t m_nLanguage = 0;

    quiv::HandoffTokens m_tokens;
    quiv::LauncherLog m_log{m_szBaseDir};
    quiv::GameHandoff m_handoff;
    WinInetFetcher m_fetcher;
    quiv::Win32GameFolder m_gameFolder{m_szBaseDir};
    UpdaterLinkPort m_linkPort{g_updaterLink};
    quiv::UpdateRun m_update;

    OptionsDialog m_optionsDialog;
    NewsWindow* m_pNewsWindow = nullptr;

    char MessageTable[kMessageSlots][kMessageSlotSize] = {};
    char OptionTextTable[kOptionSlots][kOptionSlotSize] = {};

    CBitmapButton m_btnOptions;
    CBitmapButton m_btnRun;
    CBitmapButton m_btnCancel;
    SkinProgressCtrl m_progress;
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
    HICON m_hIcon = nullptr;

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
    bool StartWinsock();
    void InitPacketSizes();      // PacketSizeTable: all -1, then the sizes the launcher receives
    void AttachUpdateLink();     // Attach, id 0
    void ConnectUpdateLink();    // Connect to m_szServerHost, m_nServerPort
    void LogLinkAddress();       // "IP : %s", "Port : %d" / "Not Found Host Port"
    void OnDrainTimer();         // timer 0
    void StopUpdateWorker();     // before the window object goes away

private:
    // quiv::UpdateHost, in ui/LauncherWindowUpdate.cpp.
    void EnableRunButton() override;
    void ShowProgressBar() override;
    bool StartWorker() override;
    void SetBarPosition(int percent) override;
    void ShowMessageBox(const char* text) override;
    void Log(const char* line) override { WriteLog(line, 0); }
    void WriteWinIni(const char* text) override;
    void ReloadSettingsFile() override { CheckSettingsFile(); }
    bool ReadSetting(const char* key, std::string& value) override;
    bool WriteSetting(const char* key, const char* value) override;
    std::uint32_t TickCount() override;
    void ReportProgress(std::uint32_t wparam, std::uint32_t lparam) override;
    void ReportFinished(bool failed) override;

    mutable std::mutex m_statusLock;
    HANDLE m_hUpdateWorker = nullptr;  // the worker thread while it may run; UI thread only
};
