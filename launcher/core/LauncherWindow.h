#pragma once
// LauncherWindow: the launcher's main window and the hub of the whole
// launcher. It holds every piece of state that outlives a call, receives every
// window message and timer, and dispatches them to the handlers below.
//
// The members are defined in one file per area:
//   core/LauncherWindow.cpp      construction, dispatch table, creation and
//                                initialisation order, base directory, status text
//   core/LauncherLog.cpp         WriteLog
//   core/LauncherSettings.cpp    CheckSettingsFile, LoadSettings
//   core/LauncherTexts.cpp       LoadMessageTable, LoadOptionTexts
//   core/LauncherOptimize.cpp    OnOptimizeArchive
//   ui/MainWindowView.cpp        skin, layout, painting, dragging, docking,
//                                blink, buttons, news window creation
//   handoff/GameHandoff.cpp      StartGame and the game's messages
//   update/UpdateSequence.cpp    link messages, drain timer, worker, progress
//   update/HttpDownload.cpp      OpenHttpConnection, DownloadFile
//   update/ApplyFiles.cpp        DownloadAndApplyAll and the version bookkeeping
//
// Threads: everything runs on the user-interface thread except the update
// worker (UpdateWorker and what it calls), which also sets the status text,
// the progress bar and writes the log; see each field's note.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "archive/ResourceArchive.h"
#include "framework/Controls.h"
#include "framework/Framework.h"
#include "framework/Gdi.h"
#include "framework/Internet.h"
#include "ui/OptionsDialog.h"
#include "ui/SkinProgressCtrl.h"

struct UpdateFileEntry;
class NewsWindow;
class CHttpConnection;
class CHttpFile;

// Window messages of the launcher (all numbered from WM_USER).
constexpr UINT WM_LINK_CONNECTED = WM_USER + 1;        // 1025
constexpr UINT WM_LINK_CLOSED = WM_USER + 2;           // 1026
constexpr UINT WM_GAME_TOKEN_REQUEST = WM_USER + 5;    // 1029
constexpr UINT WM_GAME_TOKEN_READY = WM_USER + 6;      // 1030, sent to the game
constexpr UINT WM_GAME_CLOSE_LAUNCHER = WM_USER + 7;   // 1031
constexpr UINT WM_NEWS_DOCK_STATE = WM_USER + 100;     // 1124
constexpr UINT WM_OPTIMIZE_ARCHIVE = WM_USER + 102;    // 1126
constexpr UINT WM_UPDATE_FINISHED = WM_USER + 777;     // 1801
constexpr UINT WM_UPDATE_PROGRESS = WM_USER + 778;     // 1802

// Timers of the main window.
constexpr UINT_PTR kDrainTimer = 0;
constexpr UINT_PTR kBlinkTimer = 5;

constexpr int kMessageSlots = 30;
constexpr int kMessageSlotSize = 256;
constexpr int kOptionSlots = 30;
constexpr int kOptionSlotSize = 32;

class LauncherWindow : public CDialog {
public:
    LauncherWindow();
    ~LauncherWindow() override;

    // Base directory, status text, log.
    bool ComputeBaseDirectory();
    void SetStatusText(const char* text);
    CString GetStatusText() const;
    void WriteLog(const char* text, int startNewFile = 0);

    // Settings file.
    bool CheckSettingsFile();
    bool LoadSettings();

    // Text tables.
    bool LoadMessageTable();
    bool LoadOptionTexts();

    // Game start and hand-off.
    void StartGame();

    // Update.
    void ShowUpdateFailure();
    std::int32_t GetInstalledVersion() const { return m_nInstalledVersion; }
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

    // State. Members are in this order on purpose (see the class comment).
    std::int32_t m_nInstalledVersion = 0;
    std::int32_t m_nLinkUpCount = 0;
    std::atomic<std::uint8_t> m_bCancel{0};       // UI thread sets it; the worker reads it
    std::atomic<std::uint8_t> m_bDownloading{0};  // set before the worker starts, cleared by it
    std::uint8_t m_bNewsDocked = 1;
    std::atomic<std::uint8_t> m_bUpdateDone{0};   // written by the worker, read by the UI thread
    std::int32_t m_nSkin = 0;
    ResourceArchive m_archive;
    char m_szBaseDir[256] = {};

    std::int32_t m_nCurrentVersion = 0;
    char m_szHttpHost[40] = {};
    std::int32_t m_nHttpPortValue = 0;
    std::int32_t m_nFileCount = 0;
    std::uint32_t m_nEntryCount = 0;
    std::int32_t m_nTotalBytes = 0;
    std::int32_t m_nDoneBytes = 0;
    std::int32_t m_anReplyExtra[6] = {};

    char m_szServerHost[256] = {};
    std::int32_t m_nServerPort = 0;
    char m_szNewsUrl[256] = {};
    std::int32_t m_nLanguage = 0;

    std::uint32_t m_nRateBytes = 0;
    std::uint32_t m_nWindowBytes = 0;
    std::uint32_t m_dwWindowStart = 0;
    UpdateFileEntry* m_pFileList = nullptr;

    CInternetSession m_session;
    OptionsDialog m_optionsDialog;
    NewsWindow* m_pNewsWindow = nullptr;
    CHttpConnection* m_pConnection = nullptr;
    CHttpFile* m_pHttpFile = nullptr;

    char MessageTable[kMessageSlots][kMessageSlotSize] = {};
    char OptionTextTable[kOptionSlots][kOptionSlotSize] = {};

    CBitmapButton m_btnOptions;
    CBitmapButton m_btnRun;
    CBitmapButton m_btnCancel;
    SkinProgressCtrl m_progress;
    CString m_strStatus;  // guarded by m_statusLock: the worker replaces it while the UI thread paints

    HBITMAP m_hSkinBitmap = nullptr;
    HBITMAP m_hOldBitmap = nullptr;
    HDC m_hSkinDC = nullptr;
    HRGN m_hWindowRegion = nullptr;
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

    // ---- Window creation and initialisation steps, one per area ----------
    // core/LauncherSettings.cpp
    void CheckLegacySettings();  // Windows 98: drop a settings file without key screen
    // ui/MainWindowView.cpp
    void LoadBlinkPicture();     // constructor: the blink picture of the chosen skin
    void BindControls(CDataExchange* dx);  // buttons and progress bar
    void StartBlink();           // timer 5, first period
    void LoadSkin();             // skin picture, window outline, skin drawing context
    void InitProgressColours();  // progress bar back and bar colours
    void LayoutWindow();         // window and control positions in pixels
    void LoadButtonImages();     // image sets by m_nLanguage
    void CreateNewsWindow();     // the docked news window
    void ReleaseSkin();          // OnDestroy's part
    void BlinkStep();            // timer 5
    // handoff/GameHandoff.cpp
    void CreateSharedBlock();
    void ReleaseSharedBlock();
    // update/UpdateSequence.cpp
    bool StartWinsock();
    void InitPacketSizes();      // PacketSizeTable: all -1, then the sizes the launcher receives
    void AttachUpdateLink();     // Attach, id 0
    void ConnectUpdateLink();    // Connect to m_szServerHost, m_nServerPort
    void LogLinkAddress();       // "IP : %s", "Port : %d" / "Not Found Host Port"
    void OnDrainTimer();         // timer 0
    void StopUpdateWorker();     // before the window object goes away

    // ---- Private state of the areas ----------------------------------------
private:
    mutable std::mutex m_statusLock;

    // update/: the steps of the sequence and the worker's parts.
    bool OnVersionCheckReply(const std::uint8_t* packet);  // false: the drain stops for this tick
    void OnFileListPacket(const std::uint8_t* packet);
    void RunReadyStep();
    bool CheckListedNames();
    bool CheckPatchArchive(const char* path);
    void ApplyDownloadedFile(const char* name);
    void ShowInternetError(const char* name, DWORD error);
    bool TransferResponse(CHttpFile& request, class CFile& file, std::int64_t position, const char* name, int index,
                          std::int32_t size, CWnd* progressWindow);
    HANDLE m_hUpdateWorker = nullptr;  // the worker thread while it may run; UI thread only
    bool m_bReadyStepDone = false;     // UI thread only
};

// The log of the running launcher, for code that is not a member of the main
// window. Does nothing while no main window exists.
void WriteLauncherLog(const char* text);
