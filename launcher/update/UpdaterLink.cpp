#include "update/UpdaterLink.h"

#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>

#include "framework/Socket.h"
#include "update/Packets.h"

namespace {

// How long one poll of the socket waits. A zero-length poll in a loop would
// keep a processor core busy for as long as the link is open, which is
// indefinitely when the server refuses the launcher.
constexpr long kPollMicroseconds = 10000;

void DebugLine(const char* format, int a, int b = 0) {
    char line[96];
    std::snprintf(line, sizeof line, format, a, b);
    OutputDebugStringA(line);
}

void AppendExceptionLog(const char* text) {
    // Text mode: the line ends in a carriage return and a line feed.
    if (std::FILE* file = std::fopen("exception.log", "a")) {
        std::fprintf(file, "%s\n", text);
        std::fclose(file);
    }
}

}  // namespace

bool InitWinsock() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

CUpdaterLink::CUpdaterLink() = default;

CUpdaterLink::~CUpdaterLink() { Shutdown(); }

// A link thread still running must not touch the queues after they are gone.
// Closing the socket ends the I/O thread at its next poll.
bool CUpdaterLink::Shutdown(DWORD ms) {
    m_nStop = 1;
    const SOCKET s = m_socket.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) closesocket(s);
    const std::lock_guard<std::mutex> guard(m_threadLock);
    if (!m_thread) return true;
    if (WaitForSingleObject(m_thread, ms) != WAIT_OBJECT_0) return false;
    m_thread.Close();
    return true;
}

bool CUpdaterLink::Attach(HWND hWnd, int nLinkId) {
    if (hWnd == nullptr) return false;
    m_hWnd = hWnd;
    m_nLinkId = nLinkId;
    m_nSendSequence = 0;
    return true;
}

bool CUpdaterLink::Connect(const char* pszHost, int nPort) {
    m_nPort = nPort;
    std::memset(m_szHost, 0, sizeof m_szHost);
    if (pszHost != nullptr) std::strncpy(m_szHost, pszHost, sizeof m_szHost - 1);
    return StartThread(&CUpdaterLink::ConnectThreadProc, THREAD_PRIORITY_ABOVE_NORMAL);
}

bool CUpdaterLink::Stop() {
    if (!IsConnected()) return false;
    m_nStop = 1;
    Close();
    return true;
}

bool CUpdaterLink::Close() {
    const SOCKET s = m_socket.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) closesocket(s);
    m_nConnected = 0;
    m_nStop = 0;
    Notify(kClosedMessage, 0);
    return true;
}

bool CUpdaterLink::QueueSend(std::uint8_t* packet, std::uint32_t length) {
    return m_sendQueue.Append(packet, length, &m_nSendSequence);
}

bool CUpdaterLink::TakeReceived(PacketSlot& slot) { return m_receiveQueue.Take(slot); }

bool CUpdaterLink::StartThread(LPTHREAD_START_ROUTINE proc, int nPriority) {
    DWORD id = 0;
    CHandle thread(CreateThread(nullptr, 0, proc, this, CREATE_SUSPENDED, &id));
    if (!thread) return false;
    SetThreadPriority(thread, nPriority);
    // Published before it runs: the thread it starts in turn is published
    // after it, so the one held is always the newest.
    const std::lock_guard<std::mutex> guard(m_threadLock);
    if (ResumeThread(thread) == static_cast<DWORD>(-1)) {
        // Never ran: it must not run once this object is gone.
        TerminateThread(thread, 0);
        return false;
    }
    m_dwThreadId = id;
    m_thread = std::move(thread);  // the previous thread's handle is closed; that thread has ended or is ending
    return true;
}

void CUpdaterLink::Notify(UINT message, LPARAM lParam) {
    if (m_hWnd != nullptr) SendMessageA(m_hWnd, message, static_cast<WPARAM>(m_nLinkId & 0xFFFF), lParam);
}

DWORD WINAPI CUpdaterLink::ConnectThreadProc(LPVOID pParam) {
    static_cast<CUpdaterLink*>(pParam)->RunConnect();
    return 0;
}

DWORD WINAPI CUpdaterLink::IoThreadProc(LPVOID pParam) {
    static_cast<CUpdaterLink*>(pParam)->RunIo();
    return 0;
}

void CUpdaterLink::RunConnect() {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(m_nPort & 0xFFFF));
    const bool dotted = InetPtonA(AF_INET, m_szHost, &address.sin_addr) == 1;

    // The connect thread's own until it is published in m_socket below.
    CSocketHandle s(socket(AF_INET, SOCK_STREAM, 0));
    if (!s) {
        Notify(kClosedMessage, 1);
        return;
    }
    bool resolved = dotted;
    if (!dotted) {
        char name[sizeof m_szHost];
        std::memcpy(name, m_szHost, sizeof name);
        if (char* lineFeed = std::strchr(name, '\n')) *lineFeed = '\0';
        addrinfo hints = {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        if (getaddrinfo(name, nullptr, &hints, &result) == 0 && result != nullptr) {
            address.sin_addr = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
            resolved = true;
        }
        if (result != nullptr) freeaddrinfo(result);
    }
    if (!resolved || connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        AppendExceptionLog("Connect Failed1");
        s.Close();
        Notify(kClosedMessage, 1);
        return;
    }
    const int receiveBuffer = 4096;
    const BOOL on = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer) ==
            SOCKET_ERROR ||
        setsockopt(s, SOL_SOCKET, SO_OOBINLINE, reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR ||
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR) {
        s.Close();
        Notify(kClosedMessage, 1);
        return;
    }
    int length = sizeof m_localAddress;
    getsockname(s, reinterpret_cast<sockaddr*>(&m_localAddress), &length);
    m_socket = s.Detach();
    m_nConnected = 1;
    Notify(kConnectedMessage, 0);
    if (!StartThread(&CUpdaterLink::IoThreadProc, THREAD_PRIORITY_NORMAL)) Close();
}

void CUpdaterLink::RunIo() {
    // The socket this thread serves; once Close has taken it out of the link,
    // the thread must not pick up a socket of a later connection.
    const SOCKET s = m_socket.load();
    std::size_t carryOver = 0;
    PacketSlot outgoing;
    for (;;) {
        if (m_nStop.load() != 0) Close();
        if (m_socket.load() != s) break;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval timeout = {0, kPollMicroseconds};
        const int ready = select(0, &readable, nullptr, nullptr, &timeout);
        if (ready == SOCKET_ERROR) break;
        if (ready > 0) {
            const int received =
                recv(s, reinterpret_cast<char*>(m_abReceive + carryOver), static_cast<int>(quiv::kReceiveChunk), 0);
            if (received <= 0) break;
            DebugLine("\r\nReceived : %d ,Total : %d", received, static_cast<int>(carryOver) + received);
            carryOver = quiv::CutPackets(m_abReceive, carryOver + static_cast<std::size_t>(received),
                                         quiv::LauncherPacketSizes(),
                                         [this](const std::uint8_t* packet, std::size_t size) {
                                             m_receiveQueue.Append(packet, size);
                                         });
            // Only an id of unknown size leaves this much behind, and the
            // framing can never get past it: close before the next receive
            // could run over the end of the buffer.
            if (!quiv::CarryOverLeavesRoom(carryOver)) {
                OutputDebugStringA("\r\nUnknown packet blocks the link");
                break;
            }
        }
        while (m_sendQueue.Take(outgoing)) {
            const int sent = send(s, reinterpret_cast<const char*>(outgoing.data), static_cast<int>(outgoing.length), 0);
            if (sent == static_cast<int>(outgoing.length)) DebugLine("\r\n suc : %d bytes", sent);
        }
    }
    WSAGetLastError();
    // Only the thread's own socket is closed: a later connection's stays.
    SOCKET expected = s;
    if (m_socket.compare_exchange_strong(expected, INVALID_SOCKET)) closesocket(s);
    if (m_socket.load() == INVALID_SOCKET) {
        m_nConnected = 0;
        m_nStop = 0;
    }
    Notify(kClosedMessage, 0);
}
