#include "ui/LauncherWindow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/ArchiveOptimize.h"
#include "core/GameFiles.h"
#include "core/LauncherSettings.h"
#include "core/MessageSlots.h"
#include "core/Paths.h"
#include "core/SettingsFile.h"
#include "core/TemplateFormat.h"
#include "core/TextTables.h"
#include "resources/resource.h"
#include "ui/NewsWindow.h"

// A click is matched by control id and notification code together; the other entries match by
// message alone. What is not listed here is looked up in CDialog's map next.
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

namespace {

quiv::UpdateRunOptions RunOptions(const quiv::HandoffTokens& tokens, const char* releasePublicKey) {
    quiv::UpdateRunOptions options;
    options.gameArgument = tokens.gameArgument;
    options.releasePublicKey = releasePublicKey ? releasePublicKey : "";
    options.makeCrypto = &quiv::release::MakeReleaseCrypto;
    char module[1024] = {};
    const DWORD length = ::GetModuleFileNameA(nullptr, module, sizeof module);
    // A path that does not fit is cut and reported with the buffer's full size, so only a smaller
    // length is a whole path. Otherwise launcherExecutable keeps its default.
    if (length > 0 && length < sizeof module) {
        const char* slash = std::strrchr(module, '\\');
        // "D:\Brask\QuivUpdater.exe" gives "QuivUpdater.exe"; a path without a backslash is used
        // as it is.
        options.launcherExecutable = slash ? slash + 1 : module;
    }
    return options;
}

}  // namespace

LauncherWindow::LauncherWindow(std::string baseDir, const quiv::HandoffTokens& tokens, const char* releasePublicKey)
    : CDialog(IDD_LAUNCHER, nullptr),
      m_baseDir(std::move(baseDir)),
      m_tokens(tokens),
      m_log(m_baseDir),
      m_gameFolder(m_baseDir),
      m_link(std::make_unique<CUpdaterLink>()),
      m_linkPort(*m_link),
      m_update(*this, m_linkPort, m_fetcher, m_gameFolder, RunOptions(tokens, releasePublicKey)),
      m_optionsDialog(this) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    m_nSkin = std::rand() % 2;
    LoadBlinkPicture();
    m_hIcon = ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDI_LAUNCHER));
}

LauncherWindow::~LauncherWindow() {
    StopUpdateWorker();
    // A link thread stuck in a connect keeps the link object for the last
    // moments of the process rather than run on freed memory.
    if (!m_link->Shutdown()) static_cast<void>(m_link.release());
}

INT_PTR LauncherWindow::DoModal() {
    const INT_PTR result = CDialog::DoModal();
    // The log goes where the window would have written it.
    if (result == -1 && LastFault() != DialogFault::None && !m_baseDir.empty()) {
        WriteLog("Launcher", 1);
        LogDialogFault(*this);
        WriteLog("failed Launcher");
        AfxMessageBox("QuivUpdater cannot start: its window is missing from the program or damaged.",
                      MB_OK | MB_ICONSTOP);
    }
    return result;
}

// Returns true only when a line was written. A missing template for dialog 102 gives "Not Found
// Dialog 102"; AlreadyOpen and None are not reported.
bool LauncherWindow::LogDialogFault(const CDialog& dialog) {
    char line[96];
    switch (dialog.LastFault()) {
    case DialogFault::NoTemplate:
        std::snprintf(line, sizeof line, "Not Found Dialog %u", dialog.m_nIDTemplate);
        break;
    case DialogFault::NotDialogClass:
        std::snprintf(line, sizeof line, "Dialog %u Is Not Of Class %s", dialog.m_nIDTemplate, kDialogClassName);
        break;
    case DialogFault::AlreadyOpen:
    case DialogFault::None:
        return false;
    }
    WriteLog(line);
    return true;
}

void LauncherWindow::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    BindControls(dx);
    // Held while DDX_Text moves the text between the control and m_strStatus. std::mutex is not
    // recursive, so nothing under this lock may call SetStatusText or GetStatusText.
    const std::lock_guard<std::mutex> guard(m_statusLock);
    DDX_Text(dx, IDC_STATUS, m_strStatus);
}

int LauncherWindow::OnCreate(LPCREATESTRUCT createStruct) {
    if (m_baseDir.empty()) {
        AfxMessageBox("QuivUpdater cannot start: the path of its folder is too long.", MB_OK | MB_ICONSTOP);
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
    quiv::CheckLegacySettings(m_baseDir.c_str(), m_log);
    if (!InitWinsock()) WriteLog("Winsock StartUp Failed");
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    if (CWnd* cancel = GetDlgItem(IDC_CANCEL_BUTTON)) cancel->ShowWindow(SW_SHOW);
    CheckSettingsFile();
    LoadSettings();
    LoadMessageTable();
    LoadOptionTexts();
    LayoutWindow();
    LoadButtonImages();
    ConnectUpdateLink();
    SetStatusText(MessageTable[quiv::slot::kReady]);
    StartBlink();
    if (CWnd* status = GetDlgItem(IDC_STATUS)) status->ShowWindow(SW_HIDE);
    if (m_tokens.gameArgument == -1 && m_pNewsWindow == nullptr) CreateNewsWindow();
    LogLinkAddress();
    return TRUE;
}

void LauncherWindow::OnTimer(UINT_PTR id) {
    if (id == kDrainTimer) OnDrainTimer();
    else if (id == kBlinkTimer) BlinkStep();
    CDialog::OnTimer(id);
}

void LauncherWindow::OnDestroy() {
    // The worker must not report to a window that is going.
    m_update.BeginClose();
    CDialog::OnDestroy();
    ReleaseSkin();
    // Wipes the tokens as well. The destructor of m_handoff releases once more and then finds no
    // view to wipe.
    m_handoff.ReleaseSharedBlock();
}

bool LauncherWindow::BuildPath(const char* name, char (&path)[256]) const {
    return quiv::JoinPath(m_baseDir.c_str(), name, path);
}

void LauncherWindow::SetStatusText(const char* text) {
    {
        // The inner block ends the lock before the repaint is requested, so it covers just the
        // assignment.
        const std::lock_guard<std::mutex> guard(m_statusLock);
        m_strStatus = text;
    }
    // Before the window exists the text is only stored. Afterwards just the status area is
    // redrawn, 233 by 15 pixels (253 - 20 and 214 - 199), with its background erased.
    if (m_hWnd) {
        const RECT area{20, 199, 253, 214};
        InvalidateRect(&area, TRUE);
    }
}

CString LauncherWindow::GetStatusText() const {
    const std::lock_guard<std::mutex> guard(m_statusLock);
    // Returned as a CString of the caller's own, made while the lock is held, so a later
    // SetStatusText does not disturb it.
    return m_strStatus;
}

void LauncherWindow::WriteLog(const char* text, int startNewFile) { m_log.Write(text, startNewFile == 1); }

// ---- settings and texts ---------------------------------------------------------

bool LauncherWindow::CheckSettingsFile() { return quiv::CheckSettingsFile(m_baseDir.c_str(), m_log); }

bool LauncherWindow::LoadSettings() {
    quiv::LauncherSettings settings;
    if (!quiv::LoadSettings(m_baseDir.c_str(), m_log, settings)) return false;
    m_update.OnSettingsLoaded(settings.installedVersion);
    std::memcpy(m_szServerHost, settings.serverHost, sizeof m_szServerHost);
    m_nServerPort = settings.serverPort;
    std::memcpy(m_szNewsUrl, settings.newsUrl, sizeof m_szNewsUrl);
    m_nLanguage = settings.language;
    return true;
}

bool LauncherWindow::SettingsPath(char (&path)[256]) const {
    return !m_baseDir.empty() && BuildPath(quiv::kSettingsFileName, path);
}

// Both tables come from the base directory's main.cvf, in the language the
// settings chose; they leave m_archive closed.
bool LauncherWindow::LoadMessageTable() {
    WriteLog("UpdaterMsg.dat Load");
    char path[256];
    BuildPath(quiv::files::kArchive, path);
    if (!quiv::LoadTextTable(m_archive, path, quiv::MessageTableEntry(m_nLanguage), MessageTable)) {
        WriteLog("Not Found UpdaterMsg.dat");
        return false;
    }
    WriteLog("UpdaterMsg.dat Load");
    return true;
}

bool LauncherWindow::LoadOptionTexts() {
    char path[256];
    BuildPath(quiv::files::kArchive, path);
    if (!quiv::LoadTextTable(m_archive, path, quiv::OptionTextEntry(m_nLanguage), OptionTextTable)) {
        WriteLog("Not Found UpdaterOptionText.dat");
        return false;
    }
    WriteLog("UpdaterOptionText.dat Load");
    return true;
}

const char* LauncherWindow::Message(int slot) const {
    // A slot outside 0 to kMessageSlots - 1 gives an empty text instead of a read past the table.
    return slot >= 0 && slot < kMessageSlots ? MessageTable[slot] : "";
}

const char* LauncherWindow::OptionText(int slot) const {
    return slot >= 0 && slot < kOptionSlots ? OptionTextTable[slot] : "";
}

// WM_OPTIMIZE_ARCHIVE, sent by the options dialog (both parameters 0): rebuilds
// main.cvf without dead space. The rebuilt file replaces the archive in one
// step once it is complete on the disk, and a replace that fails is reported
// as a failure: main.cvf is then the old archive, whole. Returns 0.
LRESULT LauncherWindow::OnOptimizeArchive(WPARAM, LPARAM) {
    // The update's worker merges into main.cvf with its own archive object;
    // a rebuild under it would replace the file the merge is writing. The
    // message can come from any program at any time, so it is refused, in
    // the log only, until the worker is over (the options dialog itself
    // opens only then).
    if (m_update.GetSnapshot().downloading) {
        WriteLog("Optimize Refused : Update Running");
        return 0;
    }
    m_archive.Close();
    char archivePath[256];
    char outputPath[256];
    const bool paths =
        BuildPath(quiv::files::kArchive, archivePath) && BuildPath(quiv::files::kOptimizedArchive, outputPath);
    const quiv::OptimizeOutcome outcome =
        paths ? quiv::OptimizeArchive(m_archive, archivePath, outputPath) : quiv::OptimizeOutcome::OpenFailed;
    switch (outcome) {
    case quiv::OptimizeOutcome::OpenFailed: {
        char text[quiv::kStatusTextSize];
        quiv::FormatTemplate(text, sizeof text, MessageTable[quiv::slot::kPatchUnusable]);
        SetStatusText(text);
        break;
    }
    case quiv::OptimizeOutcome::Done:
        AfxMessageBox("sucessfully Optimized!", MB_OK);
        break;
    case quiv::OptimizeOutcome::CopyFailed:
    case quiv::OptimizeOutcome::ReplaceFailed:
        AfxMessageBox("Optimized fail!!", MB_OK);
        break;
    }
    return 0;
}

// ---- game start and hand-off -------------------------------------------------------

// Runs on the user-interface thread (Run button, up to date) or on the update
// worker at the end of an automatic run, once the update run gave the start
// (UpdateRun::ClaimGameStart); a start that does not happen gives it back.
void LauncherWindow::StartGame() {
    WriteLog("Start VeltoBrask!!!");
    if (!quiv::GameHandoff::GameExists(m_baseDir.c_str())) {
        WriteLog("Not Found _____Brask.exe");
        char text[quiv::kMessageTextSize];
        quiv::FormatTemplate(text, sizeof text, MessageTable[quiv::slot::kGameMissing]);
        AfxMessageBox(text, MB_OK);
        m_update.ReleaseGameStart();
        return;
    }
    if (m_update.CheckGameExecutable() == quiv::UpdateRun::GameCheck::Refused) {
        AfxMessageBox("The game was not started: its program is not the one the last checked update installed. "
                      "Let the launcher update the game again.", MB_OK | MB_ICONSTOP);
        m_update.ReleaseGameStart();
        return;
    }
    quiv::GameHandoff::Launch(m_baseDir.c_str(), m_update.GetSnapshot().currentVersion, m_tokens.gameArgument, m_hWnd);
    // From the worker, hiding is only a request to the window's own thread.
    if (::GetWindowThreadProcessId(m_hWnd, nullptr) == ::GetCurrentThreadId()) ShowWindow(SW_HIDE);
    else ::ShowWindowAsync(m_hWnd, SW_HIDE);
    if (m_pNewsWindow != nullptr) m_pNewsWindow->DestroyWindow();
}

// A block that is not the launcher's own is never used: the tokens would go
// to whoever made it. The game then hears nothing, as when no block could
// be made at all.
void LauncherWindow::CreateSharedBlock() {
    // No outcome stops the launcher from starting; they differ only in the log line. Whether
    // tokens can be handed over is decided later by HasSharedBlock.
    switch (m_handoff.CreateSharedBlock()) {
    case quiv::GameHandoff::BlockOutcome::Created:
        break;
    case quiv::GameHandoff::BlockOutcome::Existed:
        WriteLog("SHARE_CLIENT_UPDATER Exists : Refused");
        break;
    case quiv::GameHandoff::BlockOutcome::NameTaken:
        WriteLog("SHARE_CLIENT_UPDATER Taken By Another Object : Refused");
        break;
    case quiv::GameHandoff::BlockOutcome::Failed:
        WriteLog("Not Created SHARE_CLIENT_UPDATER");
        break;
    }
}

LRESULT LauncherWindow::OnGameTokenRequest(WPARAM, LPARAM) {
    // OnTokenRequest would also return 0 without a block, but silently; testing here puts the
    // reason in the log.
    if (!m_handoff.HasSharedBlock()) {
        WriteLog("No SHARE_CLIENT_UPDATER : Tokens Not Handed Over");
        return 0;
    }
    // The game's answer to WM_GAME_TOKEN_READY is passed back as the result of its own request.
    return m_handoff.OnTokenRequest(m_tokens);
}

// The game has what it needs: the tokens leave the block before the launcher
// goes (its end releases the block as well).
LRESULT LauncherWindow::OnGameCloseLauncher(WPARAM, LPARAM) {
    m_handoff.ClearTokens();
    if (m_pNewsWindow != nullptr) m_pNewsWindow->DestroyWindow();
    // Ends the modal loop, so DoModal returns IDOK to its caller.
    EndDialog(IDOK);
    return 0;
}
