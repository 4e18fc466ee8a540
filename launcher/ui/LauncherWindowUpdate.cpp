// The window's side of the update: the link's and the worker's messages, the
// drain timer, and the UpdateHost members, which are where the worker's
// reports reach the window:
//   - status text: replaced under m_statusLock, the repaint requested with
//     InvalidateRect, which any thread may call;
//   - progress bar position: the bar only invalidates itself;
//   - progress and the end of the run: SendMessage, so the worker waits until
//     the window's thread has handled them (progress packed by
//     m_progressMessage, and only when it would show something new);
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

static_assert(CUpdaterLink::kConnectedMessage == WM_LINK_CONNECTED, "the link reports to the main window");
static_assert(CUpdaterLink::kClosedMessage == WM_LINK_CLOSED, "the link reports to the main window");

namespace {

constexpr UINT kDrainPeriodMs = 100;
// How long a closing window waits for the worker to stop.
constexpr DWORD kWorkerStopMs = 1000;

}  // namespace

void LauncherWindow::ConnectUpdateLink() {
    m_link->Attach(m_hWnd, 0);
    m_link->Connect(m_szServerHost, m_nServerPort);
}

void LauncherWindow::LogLinkAddress() {
    const sockaddr_in address = m_link->LocalAddress();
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
    m_update.DrainReceived();
    if (!m_update.OnLinkClosed()) return 0;
    if (m_pNewsWindow != nullptr) m_pNewsWindow->DestroyWindow();
    EndDialog(IDOK);
    return 0;
}

void LauncherWindow::OnDrainTimer() {
    KillTimer(kDrainTimer);
    m_update.DrainReceived();
    SetTimer(kDrainTimer, kDrainPeriodMs);
}

LRESULT LauncherWindow::OnUpdateFinished(WPARAM, LPARAM lParam) {
    m_update.OnFinished(lParam == 1);
    return 0;
}

LRESULT LauncherWindow::OnUpdateProgress(WPARAM wParam, LPARAM lParam) {
    const quiv::ProgressMessage::Shown shown =
        m_progressMessage.Show(static_cast<std::uint32_t>(wParam), static_cast<std::uint32_t>(lParam));
    SetBarPosition(shown.barPercent);
    if (shown.textChanged) SetStatusText(shown.text);
    return 0;
}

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
    if (!m_updateWorker) return;
    m_update.BeginClose();
    const DWORD deadline = ::GetTickCount() + kWorkerStopMs;
    for (;;) {
        const DWORD now = ::GetTickCount();
        const DWORD left = static_cast<LONG>(deadline - now) > 0 ? deadline - now : 0;
        const HANDLE worker = m_updateWorker->m_hThread;
        const DWORD woke = ::MsgWaitForMultipleObjects(1, &worker, FALSE, left, QS_SENDMESSAGE);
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
    m_updateWorker.reset();
}

// ---- UpdateHost ------------------------------------------------------------------------

void LauncherWindow::EnableRunButton() {
    if (CWnd* run = GetDlgItem(IDC_RUN_BUTTON)) run->EnableWindow(TRUE);
}

void LauncherWindow::ShowProgressBar() {
    m_progress.ShowWindow(SW_SHOW);
    m_progress.SetBarRange(0, 100);
}

// The thread object is the window's (it does not delete itself), so the
// window can always wait for the worker before it goes (StopUpdateWorker).
bool LauncherWindow::StartWorker() {
    std::unique_ptr<CWinThread> worker(
        AfxBeginThread(&LauncherWindow::UpdateWorker, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED));
    if (!worker) return false;
    worker->m_bAutoDelete = false;
    if (worker->ResumeThread() == static_cast<DWORD>(-1)) {
        // It never ran; it must not start once the window has let go of it.
        ::TerminateThread(worker->m_hThread, 0);
        return false;
    }
    m_updateWorker = std::move(worker);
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

void LauncherWindow::ReportProgress(const quiv::ProgressReport& report) {
    std::uint32_t wparam = 0, lparam = 0;
    if (m_progressMessage.Pack(report, wparam, lparam)) SendMessage(WM_UPDATE_PROGRESS, wparam, lparam);
}

void LauncherWindow::ReportFinished(bool failed) { SendMessage(WM_UPDATE_FINISHED, 0, failed ? 1 : 0); }
