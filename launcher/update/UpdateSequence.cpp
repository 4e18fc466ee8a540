/*
 * Carries an update from the connected link to the finished worker thread, as handlers of the main
 * window. Once the link is up, the installed version is sent and a timer drains the replies; the
 * version reply either settles the matter or sizes the file list, which the list packets then
 * fill. The entry that completes the list stops the link and starts the worker, which reports back
 * through window messages. m_bReadyStepDone marks that handover: from then on packets leave the
 * list and its counts alone.
 */
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "app/LauncherApp.h"
#include "core/Decimal.h"
#include "core/LauncherWindow.h"
#include "ui/NewsWindow.h"
#include "core/SettingsFile.h"
#include "resources/resource.h"
#include "update/DownloadProgress.h"
#include "update/Packets.h"
#include "update/UpdateMessages.h"
#include "update/UpdaterLink.h"

// The link keeps its own constants for these two messages. If either side were renumbered alone,
// the build stops here instead of the handlers silently never being called.
static_assert(CUpdaterLink::kConnectedMessage == WM_LINK_CONNECTED, "the link reports to the main window");
static_assert(CUpdaterLink::kClosedMessage == WM_LINK_CLOSED, "the link reports to the main window");

namespace {

constexpr UINT kDrainPeriodMs = 100;
// The progress message carries the file index in 16 bits.
constexpr std::int32_t kMaxFileCount = 65535;

}  // namespace

bool LauncherWindow::StartWinsock() { return InitWinsock(); }

void LauncherWindow::InitPacketSizes() { quiv::FillLauncherPacketSizes(quiv::PacketSizeTable); }

void LauncherWindow::AttachUpdateLink() { g_updaterLink.Attach(m_hWnd, 0); }

void LauncherWindow::ConnectUpdateLink() { g_updaterLink.Connect(m_szServerHost, m_nServerPort); }

// A local port of 0 means the socket has no bound port to report, so that case gets its own log
// line.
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

// Runs on the window's thread even when the worker fails, because that failure arrives through
// WM_UPDATE_FINISHED.
void LauncherWindow::ShowUpdateFailure() {
    SetStatusText(MessageTable[12]);
    m_progress.SetBarPosition(0);
}

LRESULT LauncherWindow::OnLinkConnected(WPARAM, LPARAM) {
    WriteLog("Connect to UpdaterServer");
    ++m_nLinkUpCount;
    SetStatusText(MessageTable[10]);
    char path[256];
    char value[50] = {};
    // A failed BuildPath, a missing key and an empty value all leave value empty, so the single
    // test below covers the three. In that case no request is sent and the drain timer never
    // starts.
    if (BuildPath(quiv::kSettingsFileName, path))
        ::GetPrivateProfileStringA(quiv::kSettingsSection, "version", "", value, sizeof value, path);
    if (value[0] == '\0') {
        WriteLog("Not Found GameVersion");
        ShowUpdateFailure();
        return 0;
    }
    m_nInstalledVersion = quiv::ParseDecimal(value);
    std::uint8_t request[quiv::kVersionCheckRequestSize];
    quiv::BuildVersionCheckRequest(m_nInstalledVersion, request);
    g_updaterLink.QueueSend(request, sizeof request);
    SetTimer(kDrainTimer, kDrainPeriodMs);
    return 0;
}

LRESULT LauncherWindow::OnLinkClosed(WPARAM, LPARAM) {
    KillTimer(kDrainTimer);
    // Once the link has been up, a close only ends the draining. The message and the closing of
    // the dialog are for a server that was never reached.
    if (m_nLinkUpCount > 0) return 0;
    AfxMessageBox(MessageTable[11], MB_OK);
    WriteLog("DiConnect UpdaterServer");
    if (m_pNewsWindow != nullptr) m_pNewsWindow->DestroyWindow();
    EndDialog(IDOK);
    return 0;
}

void LauncherWindow::OnDrainTimer() {
    // The timer is off while packets are handled, because a message box opened by a handler runs
    // its own message loop and could otherwise dispatch another tick into the middle of this
    // drain. The 100 ms therefore count from the end of one drain to the next.
    KillTimer(kDrainTimer);
    DrainReceived();
    SetTimer(kDrainTimer, kDrainPeriodMs);
}

// Empties the link's queue in order of arrival. Packets with another id, or shorter than their
// type requires, are dropped. When the version reply returns false, whatever is still queued waits
// for a later tick.
void LauncherWindow::DrainReceived() {
    PacketSlot slot;
    while (g_updaterLink.TakeReceived(slot)) {
        const std::uint16_t id = quiv::ReadU16(slot.data);
        if (id == quiv::PKT_VERSION_CHECK && slot.length >= quiv::kVersionCheckReplySize) {
            if (!OnVersionCheckReply(slot.data)) return;
        } else if (id == quiv::PKT_FILE_LIST && slot.length >= quiv::kFileListPacketSize) {
            OnFileListPacket(slot.data);
        }
    }
}

bool LauncherWindow::OnVersionCheckReply(const std::uint8_t* packet) {
    WriteLog("Version Check1");
    // A second reply once the list is complete cannot change what the
    // worker is walking.
    if (m_bReadyStepDone) return true;
    const quiv::VersionCheckReply reply = quiv::ReadVersionCheckReply(packet);
    m_nCurrentVersion = reply.serverVersion;
    std::memcpy(m_szHttpHost, reply.httpHost, sizeof m_szHttpHost);
    std::memcpy(m_anReplyExtra, reply.extra, sizeof m_anReplyExtra);
    m_nHttpPortValue = reply.httpPortValue;
    m_nFileCount = reply.fileCount;

    // The two special counts are tested before the range check, so they keep their meaning
    // whatever their values are.
    if (m_nFileCount == quiv::kFileCountRefused) {
        AfxMessageBox(MessageTable[11], MB_OK);
        return false;
    }
    if (m_nFileCount == quiv::kFileCountCurrent) {
        g_updaterLink.Stop();
        if (CWnd* run = GetDlgItem(IDC_RUN_BUTTON)) run->EnableWindow(TRUE);
        SetStatusText(MessageTable[18]);
        // The server's version from the reply is replaced by the installed one, as nothing is
        // going to be installed.
        m_nCurrentVersion = m_nInstalledVersion;
        m_progress.ShowWindow(SW_SHOW);
        m_progress.SetBarPosition(100);
        m_bUpdateDone = 1;
        if (theApp.m_nGameArgument != -1) StartGame();
        return false;
    }
    // This check must precede the allocation and the unsigned casts in OnFileListPacket, where a
    // negative count would turn into a huge one. With at most 65535 files the highest index is
    // 65534, which fits the progress message's 16 bits.
    if (m_nFileCount < 0 || m_nFileCount > kMaxFileCount) {
        char line[96];
        std::snprintf(line, sizeof line, "Bad File Count : %d", m_nFileCount);
        WriteLog(line);
        g_updaterLink.Stop();
        ShowUpdateFailure();
        return false;
    }
    if (m_nCurrentVersion != m_nInstalledVersion) {
        WriteLog("Version Check2");
        SetStatusText(MessageTable[10]);
    }
    // A repeated reply before the list is complete starts over: the old entries are freed and both
    // counters return to zero, so they always describe the new array. The nothrow form makes the
    // null test below meaningful.
    delete[] m_pFileList;
    m_pFileList = new (std::nothrow) UpdateFileEntry[m_nFileCount]();
    m_nEntryCount = 0;
    m_nTotalBytes = 0;
    if (m_pFileList == nullptr) {
        ShowUpdateFailure();
        return false;
    }
    return true;
}

void LauncherWindow::OnFileListPacket(const std::uint8_t* packet) {
    if (m_pFileList == nullptr || m_bReadyStepDone) return;
    UpdateFileEntry entries[quiv::kEntriesPerFileList];
    quiv::ReadFileListPacket(packet, entries);
    for (const UpdateFileEntry& entry : entries) {
        // Entries beyond the announced count are ignored, which keeps writes inside the array.
        // With a count of 5, the fifth entry triggers the ready step and the rest of its packet is
        // skipped.
        if (m_nEntryCount >= static_cast<std::uint32_t>(m_nFileCount)) return;
        m_pFileList[m_nEntryCount] = entry;
        // Sizes are the server's: the sum must not overflow.
        const std::int64_t total = std::int64_t{m_nTotalBytes} + entry.nSize;
        // The sum is formed in 64 bits and then clamped: 2,000,000,000 plus 500,000,000 is stored
        // as 2,147,483,647 instead of wrapping to a negative total.
        m_nTotalBytes = static_cast<std::int32_t>(total > INT32_MAX ? INT32_MAX : total < INT32_MIN ? INT32_MIN : total);
        ++m_nEntryCount;
        char line[128];
        std::snprintf(line, sizeof line, "Update File Name : %s", entry.szName);
        WriteLog(line);
        if (m_nEntryCount == static_cast<std::uint32_t>(m_nFileCount)) {
            RunReadyStep();
            return;
        }
    }
}

void LauncherWindow::RunReadyStep() {
    if (m_bReadyStepDone) return;
    m_bReadyStepDone = true;
    WriteLog("Ready Update");
    SetStatusText(MessageTable[16]);
    // Set before the worker exists, so that the worker's own clearing of the flag cannot be
    // overwritten by a late 1.
    m_bDownloading = 1;
    g_updaterLink.Stop();
    m_progress.ShowWindow(SW_SHOW);
    m_progress.SetBarRange(0, 100);
    // Created suspended because an MFC thread object deletes itself when its thread ends. A quick
    // worker could otherwise be gone before its handle is duplicated below.
    CWinThread* worker = AfxBeginThread(&LauncherWindow::UpdateWorker, this, THREAD_PRIORITY_NORMAL, 0,
                                        CREATE_SUSPENDED);
    if (worker == nullptr) {
        m_bDownloading = 0;
        ShowUpdateFailure();
        return;
    }
    // Kept so that the window object outlives the worker (StopUpdateWorker).
    ::DuplicateHandle(::GetCurrentProcess(), worker->m_hThread, ::GetCurrentProcess(), &m_hUpdateWorker, SYNCHRONIZE,
                      FALSE, 0);
    worker->ResumeThread();
}

// Cancelling before the download starts ends the worker without a message. Otherwise the flag is
// cleared before SendMessage, which blocks until the window has handled the report, so the handler
// already sees the download as over.
UINT __cdecl LauncherWindow::UpdateWorker(LPVOID parameter) {
    LauncherWindow* window = static_cast<LauncherWindow*>(parameter);
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    window->OpenHttpConnection();
    window->WriteLog("Connect To UpdaterServer");
    if (window->m_bCancel) {
        window->m_bDownloading = 0;
    } else if (!window->DownloadAndApplyAll(window)) {
        AfxMessageBox(window->MessageTable[14], MB_OK);
        window->m_bDownloading = 0;
        window->SendMessage(WM_UPDATE_FINISHED, 0, 1);
    } else {
        window->m_bDownloading = 0;
        if (!window->m_bCancel) window->SendMessage(WM_UPDATE_FINISHED, 0, 0);
    }
    // Only a successful CoInitializeEx may be balanced by CoUninitialize.
    if (SUCCEEDED(com)) ::CoUninitialize();
    return 0;
}

LRESULT LauncherWindow::OnUpdateFinished(WPARAM, LPARAM lParam) {
    if (lParam == 1) {
        ShowUpdateFailure();
    } else if (CWnd* run = GetDlgItem(IDC_RUN_BUTTON)) {
        run->EnableWindow(TRUE);
    }
    return 0;
}

LRESULT LauncherWindow::OnUpdateProgress(WPARAM wParam, LPARAM lParam) {
    const quiv::UnpackedProgress progress =
        quiv::UnpackProgress(static_cast<std::uint32_t>(wParam), static_cast<std::uint32_t>(lParam));
    const char* name = "";
    // The index comes out of a packed message, so it is checked against the list; without a
    // matching entry the text is formatted with an empty name.
    if (m_pFileList != nullptr && progress.fileIndex < m_nFileCount) name = m_pFileList[progress.fileIndex].szName;
    m_progress.SetBarPosition(progress.totalPercent);
    char text[256];
    quiv::FormatProgressText(name, progress.filePercent, progress.minutes100, text, sizeof text);
    // One message comes per chunk; repainting an unchanged line for each
    // would cost more than the transfer.
    if (GetStatusText() != CString(text)) SetStatusText(text);
    return 0;
}

// The window object must outlive the worker, which uses it throughout. The
// dialog can end while a download runs (Enter, Escape): the worker is asked
// to stop, its blocking transfer is cut by closing the session, and it is
// waited for.
void LauncherWindow::StopUpdateWorker() {
    if (m_hUpdateWorker != nullptr) {
        // A wait of zero only asks whether the thread has ended. WAIT_TIMEOUT means it is still
        // running, and just then is the cancel flag set, ahead of closing the session, so that a
        // transfer cut short finds it already set.
        if (::WaitForSingleObject(m_hUpdateWorker, 0) == WAIT_TIMEOUT) {
            m_bCancel = 1;
            m_session.Close();
            ::WaitForSingleObject(m_hUpdateWorker, INFINITE);
        }
        ::CloseHandle(m_hUpdateWorker);
        m_hUpdateWorker = nullptr;
    }
    // The file is deleted before the connection it was opened on. Clearing each pointer and the
    // handle lets a second call find nothing left to release.
    delete m_pHttpFile;
    m_pHttpFile = nullptr;
    delete m_pConnection;
    m_pConnection = nullptr;
    delete[] m_pFileList;
    m_pFileList = nullptr;
}
