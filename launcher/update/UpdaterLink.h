#pragma once
// The one TCP link to the update server. A connect thread opens it and
// reports with WM_LINK_CONNECTED or WM_LINK_CLOSED; then an I/O thread moves
// whole packets between the socket and the two queues. The main window talks
// to it only through the queues and the messages.

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "framework/Handle.h"
#include "update/PacketQueue.h"
#include "update/UpdateLink.h"

// Starts Windows Sockets 2.0; true on success.
bool InitWinsock();

class CUpdaterLink {
public:
    // The messages the link sends to its window (WM_LINK_CONNECTED and
    // WM_LINK_CLOSED of the main window). wparam: link id.
    // Connected: lparam 0. Closed: lparam 1 when the connect attempt failed,
    // 0 when an open link closed; one Stop gives two of these (Stop itself,
    // then the I/O thread as it ends).
    static constexpr UINT kConnectedMessage = WM_USER + 1;
    static constexpr UINT kClosedMessage = WM_USER + 2;

    CUpdaterLink();
    ~CUpdaterLink();
    CUpdaterLink(const CUpdaterLink&) = delete;
    CUpdaterLink& operator=(const CUpdaterLink&) = delete;

    // False for a null window. Resets the send sequence to 0.
    bool Attach(HWND hWnd, int nLinkId);
    // Starts a connect thread (above-normal priority); the outcome arrives as
    // one of the two messages. False when no thread was created.
    bool Connect(const char* pszHost, int nPort);
    // False, doing nothing, when the link is not connected.
    bool Stop();
    // The link's end: closes the socket and waits up to ms for the link's
    // thread. False when the thread still runs (a connect under way): the
    // object must then not go away. The destructor does this too.
    bool Shutdown(DWORD ms = 2000);
    // Closes the socket (if open) and sends WM_LINK_CLOSED with lparam 0.
    bool Close();
    // Stamps the next sequence number into packet and queues a copy; false
    // when the send queue is full.
    bool QueueSend(std::uint8_t* packet, std::uint32_t length);
    // The oldest received packet; false when there is none.
    bool TakeReceived(PacketSlot& slot);

    bool IsConnected() const { return m_nConnected.load() != 0; }
    // The local end of the socket, filled on a successful connect.
    const sockaddr_in& LocalAddress() const { return m_localAddress; }

private:
    static DWORD WINAPI ConnectThreadProc(LPVOID pParam);
    static DWORD WINAPI IoThreadProc(LPVOID pParam);
    void RunConnect();
    void RunIo();
    bool StartThread(LPTHREAD_START_ROUTINE proc, int nPriority);
    void Notify(UINT message, LPARAM lParam);

    // Written by the connect thread and Close; read by every thread.
    std::atomic<int> m_nConnected{0};
    // The thread created last (connect, then I/O thread), replaced by the UI
    // thread (Connect) and the connect thread (the I/O thread's start), waited
    // for by the destructor; under m_threadLock.
    std::mutex m_threadLock;
    DWORD m_dwThreadId = 0;
    CHandle m_thread;
    // Set by Stop (UI thread), cleared by Close; read by the I/O thread.
    std::atomic<int> m_nStop{0};
    // Set by Attach (UI thread) before Connect; read by the link threads.
    HWND m_hWnd = nullptr;
    // Opened by the connect thread; Close takes it out with one exchange, so
    // the socket is closed exactly once whichever thread gets there first.
    std::atomic<SOCKET> m_socket{INVALID_SOCKET};
    // Written by Connect before the connect thread starts, read by it.
    char m_szHost[128] = {};
    int m_nPort = 0;
    int m_nLinkId = 0;
    // Advanced under the send queue's lock.
    std::uint32_t m_nSendSequence = 0;
    // Written by the connect thread before WM_LINK_CONNECTED.
    sockaddr_in m_localAddress = {};
    CPacketQueue m_receiveQueue;
    CPacketQueue m_sendQueue;
    // The I/O thread's own receive buffer: carry-over, then one receive.
    std::uint8_t m_abReceive[8192];
};

// The link as the update run sees it.
class UpdaterLinkPort : public quiv::UpdateLink {
public:
    explicit UpdaterLinkPort(CUpdaterLink& link) : m_link(link) {}
    bool QueueSend(std::uint8_t* packet, std::uint32_t length) override { return m_link.QueueSend(packet, length); }
    bool TakeReceived(PacketSlot& slot) override { return m_link.TakeReceived(slot); }
    bool Stop() override { return m_link.Stop(); }

private:
    CUpdaterLink& m_link;
};
