/*
 * Brings up the launcher's main window in a fixed order and routes its messages, timers and button
 * clicks to their handlers. The constructor chooses the skin, OnCreate settles the base directory
 * before the first log line, and OnInitDialog reads the settings before the texts, the layout and
 * the update link that follow from them. The status text is shared with the update worker, so it
 * is touched here only under m_statusLock. OnDestroy releases the drawing and shared resources,
 * while the worker is stopped in the destructor.
 */
#include "core/LauncherWindow.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/LauncherApp.h"
#include "core/Paths.h"
#include "resources/resource.h"

BEGIN_MESSAGE_MAP(LauncherWindow, CDialog)
    ON_WM_CREATE()
    ON_WM_PAINT()
    ON_WM_ERASEBKGND()
    ON_WM_QUERYDRAGICON()
    ON_WM_LBUTTONDOWN()
    ON_WM_MOVE()
    ON_WM_TIMER()
    ON_WM_DESTROY()
    ON_BN_CLICKED(IDC_CANCEL_BUTTON, OnCancelButton)
    ON_BN_CLICKED(IDC_RUN_BUTTON, OnRunButton)
    ON_BN_CLICKED(IDC_OPTIONS_BUTTON, OnOptionsButton)
    ON_MESSAGE(WM_LINK_CONNECTED, OnLinkConnected)
    ON_MESSAGE(WM_LINK_CLOSED, OnLinkClosed)
    ON_MESSAGE(WM_UPDATE_FINISHED, OnUpdateFinished)
    ON_MESSAGE(WM_UPDATE_PROGRESS, OnUpdateProgress)
    ON_MESSAGE(WM_NEWS_DOCK_STATE, OnNewsDockState)
    ON_MESSAGE(WM_OPTIMIZE_ARCHIVE, OnOptimizeArchive)
    ON_MESSAGE(WM_GAME_TOKEN_REQUEST, OnGameTokenRequest)
    ON_MESSAGE(WM_GAME_CLOSE_LAUNCHER, OnGameCloseLauncher)
END_MESSAGE_MAP()

LauncherWindow::LauncherWindow() : CDialog(IDD_LAUNCHER, nullptr) {
    theApp.m_pLauncherWindow = this;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // Gives 0 or 1 and must be set before LoadBlinkPicture, which loads the picture of the chosen
    // skin.
    m_nSkin = std::rand() % 2;
    LoadBlinkPicture();
    m_hIcon = ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDI_LAUNCHER));
}

LauncherWindow::~LauncherWindow() {
    // The worker uses this object, so it has to stop before the members are destroyed.
    StopUpdateWorker();
    if (theApp.m_pLauncherWindow == this) theApp.m_pLauncherWindow = nullptr;
}

void LauncherWindow::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    BindControls(dx);
    // DDX_Text works on m_strStatus directly, and the worker may be replacing that string at the
    // same moment.
    const std::lock_guard<std::mutex> guard(m_statusLock);
    DDX_Text(dx, IDC_STATUS, m_strStatus);
}

int LauncherWindow::OnCreate(LPCREATESTRUCT createStruct) {
    if (!ComputeBaseDirectory()) {
        AfxMessageBox("QuivUpdater cannot start: the path of its folder is too long.", MB_OK | MB_ICONSTOP);
        // Returning -1 from the WM_CREATE handler cancels the window.
        return -1;
    }
    WriteLog("Launcher", 1);
    if (CDialog::OnCreate(createStruct) == -1) {
        WriteLog("failed Launcher");
        return -1;
    }
    LoadSkin();
    SetWindowText("QuivUpdater");
    WriteLog("Launcher Name : QuivUpdater");
    CreateSharedBlock();
    InitProgressColours();
    return 0;
}

BOOL LauncherWindow::OnInitDialog() {
    CDialog::OnInitDialog();
    ComputeBaseDirectory();
    CheckLegacySettings();
    if (!StartWinsock()) WriteLog("Winsock StartUp Failed");
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    if (CWnd* cancel = GetDlgItem(IDC_CANCEL_BUTTON)) cancel->ShowWindow(SW_SHOW);
    CheckSettingsFile();
    // The language read here selects the entries of both text tables below, and ConnectUpdateLink
    // needs the server host and port.
    LoadSettings();
    // The result is ignored: a table that fails to load is logged and start-up goes on.
    LoadMessageTable();
    LoadOptionTexts();
    InitPacketSizes();
    LayoutWindow();
    AttachUpdateLink();
    LoadButtonImages();
    ConnectUpdateLink();
    SetStatusText(MessageTable[13]);
    StartBlink();
    if (CWnd* status = GetDlgItem(IDC_STATUS)) status->ShowWindow(SW_HIDE);
    if (theApp.m_nGameArgument == -1 && m_pNewsWindow == nullptr) CreateNewsWindow();
    LogLinkAddress();
    return TRUE;
}

void LauncherWindow::OnTimer(UINT_PTR id) {
    if (id == kDrainTimer) OnDrainTimer();
    else if (id == kBlinkTimer) BlinkStep();
    CDialog::OnTimer(id);
}

bool LauncherWindow::ComputeBaseDirectory() {
    char module[1024] = {};
    const DWORD length = ::GetModuleFileNameA(nullptr, module, sizeof module);
    // A cut path is reported as the full buffer size, so a length of 1024 counts as failure too.
    if (length == 0 || length >= sizeof module) return false;
    char* cut = std::strrchr(module, '\\');
    // Leaves no trailing backslash, since JoinPath adds one: "C:\Quiv\a.exe" becomes "C:\Quiv".
    if (cut) *cut = '\0';
    if (std::strlen(module) >= sizeof m_szBaseDir) return false;
    std::strcpy(m_szBaseDir, module);
    return true;
}

bool LauncherWindow::BuildPath(const char* name, char (&path)[256]) const {
    return quiv::JoinPath(m_szBaseDir, name, path);
}

void LauncherWindow::SetStatusText(const char* text) {
    {
        // The inner block frees the lock before the window is asked to repaint.
        const std::lock_guard<std::mutex> guard(m_statusLock);
        m_strStatus = text;
    }
    if (m_hWnd) {
        const RECT area{20, 199, 253, 214};
        InvalidateRect(&area, TRUE);
    }
}

CString LauncherWindow::GetStatusText() const {
    const std::lock_guard<std::mutex> guard(m_statusLock);
    // The copy is made before the guard is released, so the caller's string needs no lock.
    return m_strStatus;
}

void LauncherWindow::OnDestroy() {
    CDialog::OnDestroy();
    ReleaseSkin();
    ReleaseSharedBlock();
}
