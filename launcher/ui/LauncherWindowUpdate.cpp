// The window's side of the update: the link's and the worker's messages, the
// drain timer, the forwarders to the update run, and the UpdateHost members,
// which are where the worker's reports reach the window:
//   - status text: replaced under m_statusLock, the repaint requested with
//     InvalidateRect, which any thread may call;
//   - progress bar position: the bar only invalidates itself;
//   - progress and the end of the run: SendMessage, so the worker waits until
//     the window's thread has handled them;
//   - message boxes and log lines: from the calling thread;
//   - the game's start: hiding the window is posted to its thread.
// Nothing else of the window is touched by the worker.

#include <winsock2.h>
#include <windows.h>
#include <objbase.h>

#include <cstdio>

#include "core/LauncherSettings.h"
#include "core/SettingsFile.h"
#include "resources/resource.h"
#include "ui/LauncherWindow.h"
#include "ui/NewsWindow.h"
#include "update/Packets.h"

static_assert(CUpdaterLink::kConnectedMessage == WM_LINK_CONNECTED, "the link reports to the main window");
static_assert(CUpdaterLink::kClosedMessage == WM_LINK_CLOSED, "the link reports to the main window");

namespace {

constexpr UINT kDrainPeriodMs = 100;
// How long a closing window waits for the worker to stop.
constexpr DWORD kWorkerStopMs = 1000;

}  // namespace

bool LauncherWindow::StartWinsock() { return InitWinsock(); }

void LauncherWindow::InitPacketSizes() { quiv::FillLauncherPacketSizes(quiv::PacketSizeTable); }

void LauncherWindow::AttachUpdateLink() { g_updaterLink.Attach(m_hWnd, 0); }

void LauncherWindow::ConnectUpdateLink() { g_updaterLink.Connect(m_szServerHost, m_nServerPort); }

void LauncherWindow::LogLinkAddress() {
    const sockaddr_in address = g_updaterLink.LocalAddress();
    char line[64];
    std::snprintf(line, sizeof line, "IP : %s", inet_ntoa(address.sin_addr));
    WriteLog(line);
    const int port = ntohs(address.sin_port);
    if (port == 0) {
        WriteLog("Not Found Host Port");
    } else {
        std::snprintf(line, sizeof line, "Port : %d", port);
        WriteLog(line);
    }
}

// ---- messages and timer -------------------------------------------------------------

LRESULT LauncherWindow::OnLinkConnected(WPARAM, LPARAM) {
    if (m_update.OnLinkConnected()) SetTimer(kDrainTimer, kDrainPeriodMs);
    return 0;
}

LRESULT LauncherWindow::OnLinkClosed(WPARAM, LPARAM) {
    KillTimer(kDrainTimer);
    // What the link received before the server closed it is still handled:
    // a server may send its reply and list and close at once.
    DrainReceived();
    if (!m_update.OnLinkClosed()) return 0;
    if (m_pNewsWindow != nullptr) m_pNewsWindow->DestroyWindow();
    EndDialog(IDOK);
    return 0;
}

void LauncherWindow::OnDrainTimer() {
    KillTimer(kDrainTimer);
    DrainReceived();
    SetTimer(kDrainTimer, kDrainPeriodMs);
}

LRESULT LauncherWindow::OnUpdateFinished(WPARAM, LPARAM lParam) {
    m_update.OnFinished(lParam == 1);
    return 0;
}

LRESULT LauncherWindow::OnUpdateProgress(WPARAM wParam, LPARAM lParam) {
    m_update.ShowProgress(static_cast<std::uint32_t>(wParam), static_cast<std::uint32_t>(lParam));
    return 0;
}

// ---- forwarders -----------------------------------------------------------------------

void LauncherWindow::ShowUpdateFailure() { m_update.ShowUpdateFailure(); }
void LauncherWindow::DrainReceived() { m_update.DrainReceived(); }
void LauncherWindow::OpenHttpConnection() { m_update.OpenHttpConnection(); }
bool LauncherWindow::DownloadFile(const char* name, int index, std::int32_t size, CWnd*, bool freshStart) {
    return m_update.DownloadFile(name, index, size, freshStart) == quiv::UpdateRun::Transfer::Done;
}
bool LauncherWindow::DownloadAndApplyAll(CWnd*) { return m_update.DownloadAndApplyAll(); }
bool LauncherWindow::ApplyPatchArchive(const char* name) { return m_update.ApplyPatchArchive(name); }
void LauncherWindow::WriteSettingsVersion(std::int32_t version) { m_update.WriteSettingsVersion(version); }
void LauncherWindow::WriteWinIniVersion(const char* text) { m_update.WriteWinIniVersion(text); }

UINT __cdecl LauncherWindow::UpdateWorker(LPVOID parameter) {
    LauncherWindow* window = static_cast<LauncherWindow*>(parameter);
    // The shell's open of the game at the end of an automatic run wants COM.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    window->m_update.RunWorker();
    if (SUCCEEDED(com)) ::CoUninitialize();
    return 0;
}

// The window object must outlive the worker, which uses it throughout. The
// dialog can end while a download runs (Enter, Escape, the game's message):
// OnDestroy told the run to stop quietly, and its transfer was cut. A sent
// message of the worker's that is on its way is handled while waiting. A
// worker that does not end at once (a merge under way) is waited for a
// moment, then the process ends: every change the worker makes is either
// whole or undone on the next start.
void LauncherWindow::StopUpdateWorker() {
    if (m_hUpdateWorker == nullptr) return;
    m_update.BeginClose();
    const DWORD deadline = ::GetTickCount() + kWorkerStopMs;
    for (;;) {
        const DWORD now = ::GetTickCount();
        const DWORD left = static_cast<LONG>(deadline - now) > 0 ? deadline - now : 0;
        const DWORD woke = ::MsgWaitForMultipleObjects(1, &m_hUpdateWorker, FALSE, left, QS_SENDMESSAGE);
        if (woke == WAIT_OBJECT_0 + 1) {
            MSG msg;
            ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            continue;
        }
        if (woke != WAIT_OBJECT_0) {
            WriteLog("Update Worker Did Not Stop");
            ::TerminateProcess(::GetCurrentProcess(), 0);
        }
        break;
    }
    ::CloseHandle(m_hUpdateWorker);
    m_hUpdateWorker = nullptr;
}

// ---- UpdateHost ------------------------------------------------------------------------

void LauncherWindow::EnableRunButton() {
    if (CWnd* run = GetDlgItem(IDC_RUN_BUTTON)) run->EnableWindow(TRUE);
}

void LauncherWindow::ShowProgressBar() {
    m_progress.ShowWindow(SW_SHOW);
    m_progress.SetBarRange(0, 100);
}

bool LauncherWindow::StartWorker() {
    CWinThread* worker = AfxBeginThread(&LauncherWindow::UpdateWorker, this, THREAD_PRIORITY_NORMAL, 0,
                                        CREATE_SUSPENDED);
    if (worker == nullptr) return false;
    // Kept so that the window object outlives the worker (StopUpdateWorker).
    ::DuplicateHandle(::GetCurrentProcess(), worker->m_hThread, ::GetCurrentProcess(), &m_hUpdateWorker, SYNCHRONIZE,
                      FALSE, 0);
    worker->ResumeThread();
    return true;
}

void LauncherWindow::SetBarPosition(int percent) { m_progress.SetBarPosition(percent); }

void LauncherWindow::ShowMessageBox(const char* text) { AfxMessageBox(text, MB_OK); }

bool LauncherWindow::ReadSetting(const char* key, std::string& value) {
    char path[256];
    if (!SettingsPath(path)) return false;
    char buffer[256] = {};
    const DWORD length = ::GetPrivateProfileStringA(quiv::kSettingsSection, key, "", buffer, sizeof buffer, path);
    value.assign(buffer, length);
    return length > 0;
}

// Each key is written whole or not at all (a transaction of its own).
bool LauncherWindow::WriteSetting(const char* key, const char* value) {
    char path[256];
    return SettingsPath(path) && quiv::WriteSettingsKey(path, key, value);
}

void LauncherWindow::WriteWinIni(const char* text) {
    ::WritePrivateProfileStringA(quiv::kSettingsSection, "Version", text, "win.ini");
}

std::uint32_t LauncherWindow::TickCount() { return ::GetTickCount(); }

void LauncherWindow::ReportProgress(std::uint32_t wparam, std::uint32_t lparam) {
    SendMessage(WM_UPDATE_PROGRESS, wparam, lparam);
}

void LauncherWindow::ReportFinished(bool failed) { SendMessage(WM_UPDATE_FINISHED, 0, failed ? 1 : 0); }
