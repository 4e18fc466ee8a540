// CUpdaterLink on real Windows Sockets under Wine, against a small server on
// loopback run by the test: the link's messages, framing of what the server
// sends, the send queue's sequence numbers, Stop and Close, failed connects.
#include "update/UpdaterLink.h"

#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "update/Packets.h"
#include "update/UpdateMessages.h"

namespace {

// wParam is the number given to Attach. lParam is 0 for a connection made or ended and 1 for a
// connect that failed.
struct Note {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// A hidden window that records the link's messages.
class Receiver {
public:
    Receiver() {
        WNDCLASSA windowClass = {};
        windowClass.lpfnWndProc = &Receiver::Proc;
        windowClass.lpszClassName = "QuivLinkTestReceiver";
        // From the second Receiver on this fails because the class is already registered, and the
        // window is created from the existing class.
        RegisterClassA(&windowClass);
        // HWND_MESSAGE makes a message-only window: it is never shown and gets no broadcasts.
        m_hWnd = CreateWindowA("QuivLinkTestReceiver", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        // Lets the static Proc find its object. The window keeps this address, so a Receiver must
        // stay where it was built.
        SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~Receiver() { DestroyWindow(m_hWnd); }
    HWND Handle() const { return m_hWnd; }

    // Pumps messages until count notes have arrived or the time is up.
    bool WaitFor(std::size_t count, DWORD milliseconds = 5000) {
        // The unsigned difference stays right even when the tick count wraps to 0 during the wait.
        const DWORD start = GetTickCount();
        while (notes.size() < count && GetTickCount() - start < milliseconds) {
            MSG message;
            while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
            // Sleeps until new input arrives or 10 ms pass, so the loop neither spins nor misses
            // its time limit.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
        return notes.size() >= count;
    }
    // The count can never be reached, so this pumps for the full time. Tests use it to show that
    // no further message comes.
    void Pump(DWORD milliseconds) { WaitFor(static_cast<std::size_t>(-1), milliseconds); }

    // Filled by Proc, which runs on the thread that created the window while that thread pumps.
    // The link's I/O thread never touches it, so it needs no lock.
    std::vector<Note> notes;

private:
    static LRESULT CALLBACK Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == CUpdaterLink::kConnectedMessage || message == CUpdaterLink::kClosedMessage) {
            // Windows calls Proc without an object. The pointer is still null for messages that
            // come during CreateWindowA.
            auto* self = reinterpret_cast<Receiver*>(GetWindowLongPtrA(hWnd, GWLP_USERDATA));
            if (self) self->notes.push_back({message, wParam, lParam});
            return 0;
        }
        return DefWindowProcA(hWnd, message, wParam, lParam);
    }
    HWND m_hWnd;
};

// One-connection server: accepts, hands what it received to the test, and
// sends what the test gives it.
class Server {
public:
    Server() {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0, so the system picks a free one, and getsockname below reads back
        // which. Tests can thus run without a fixed port being free.
        bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listen, 4);
        int length = sizeof address;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Server() {
        if (m_peer != INVALID_SOCKET) closesocket(m_peer);
        closesocket(m_listen);
    }
    // Waits up to 5 seconds, so a link that never connects fails the test instead of hanging it.
    // The first argument of select is ignored by Windows Sockets.
    bool Accept() {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_listen, &readable);
        timeval timeout = {5, 0};
        if (select(0, &readable, nullptr, nullptr, &timeout) != 1) return false;
        m_peer = accept(m_listen, nullptr, nullptr);
        return m_peer != INVALID_SOCKET;
    }
    void Send(const std::vector<std::uint8_t>& bytes) {
        send(m_peer, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
    }
    // May return fewer bytes than asked for, after a close, an error or 5 seconds of silence, and
    // may return more, since one recv takes up to 4096. Callers that need an exact count check the
    // size.
    std::vector<std::uint8_t> Receive(std::size_t count) {
        std::vector<std::uint8_t> bytes;
        while (bytes.size() < count) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(m_peer, &readable);
            timeval timeout = {5, 0};
            if (select(0, &readable, nullptr, nullptr, &timeout) != 1) break;
            char buffer[4096];
            const int n = recv(m_peer, buffer, static_cast<int>(sizeof buffer), 0);
            if (n <= 0) break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }
    // True when the peer closed its end.
    bool PeerClosed() {
        return Receive(1).empty();
    }
    void CloseConnection() {
        closesocket(m_peer);
        // Keeps the destructor from closing the same handle twice.
        m_peer = INVALID_SOCKET;
    }
    int port = 0;

private:
    SOCKET m_listen;
    SOCKET m_peer = INVALID_SOCKET;
};

// Only the file count varies, so a test can tell replies apart and check their order.
std::vector<std::uint8_t> Reply(std::int32_t fileCount) {
    quiv::VersionCheckReply reply;
    reply.serverVersion = 347;
    reply.fileCount = fileCount;
    std::uint8_t packet[quiv::kVersionCheckReplySize];
    quiv::BuildVersionCheckReply(reply, packet);
    return std::vector<std::uint8_t>(packet, packet + sizeof packet);
}

class Link : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(InitWinsock());
    }
    // Each test has a link of its own, as the launcher's window has.
    void SetUp() override { m_link = new CUpdaterLink; }
    void TearDown() override { delete m_link; }
    void Drain() {
        PacketSlot slot;
        while (m_link->TakeReceived(slot)) {
        }
    }
    CUpdaterLink* m_link = nullptr;
    Receiver m_receiver;
};

TEST_F(Link, AttachRefusesANullWindow) {
    EXPECT_FALSE(m_link->Attach(nullptr, 0));
    EXPECT_TRUE(m_link->Attach(m_receiver.Handle(), 3));
    // Stop returns false and posts nothing here; the 200 ms of pumping would bring a stray closed
    // message to light.
    EXPECT_FALSE(m_link->Stop()) << "Stop on a link that is not connected";
    m_receiver.Pump(200);
    EXPECT_TRUE(m_receiver.notes.empty());
}

TEST_F(Link, ConnectsFramesRepliesAndStampsSequenceNumbers) {
    Server server;
    ASSERT_TRUE(m_link->Attach(m_receiver.Handle(), 7));
    // True means only that the attempt has started. Its outcome arrives later as a message, so the
    // window must be attached first.
    ASSERT_TRUE(m_link->Connect("127.0.0.1", server.port));
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(m_receiver.WaitFor(1));
    EXPECT_EQ(CUpdaterLink::kConnectedMessage, m_receiver.notes[0].message);
    EXPECT_EQ(7u, m_receiver.notes[0].wParam);
    EXPECT_EQ(0, m_receiver.notes[0].lParam);
    EXPECT_TRUE(m_link->IsConnected());
    EXPECT_EQ(htonl(INADDR_LOOPBACK), m_link->LocalAddress().sin_addr.s_addr);
    // The system chooses the local port, so all that can be checked is that it is set.
    EXPECT_NE(0, m_link->LocalAddress().sin_port);

    for (std::int32_t version : {345, 346}) {
        std::uint8_t request[quiv::kVersionCheckRequestSize];
        quiv::BuildVersionCheckRequest(version, request);
        ASSERT_TRUE(m_link->QueueSend(request, sizeof request));
    }
    // Two requests of 12 bytes each. The second header therefore starts at offset 12, and the
    // numbers 0 and 1 follow the order of queueing.
    const std::vector<std::uint8_t> sent = server.Receive(24);
    ASSERT_EQ(24u, sent.size());
    EXPECT_EQ(0u, quiv::ReadPacketHeader(sent.data()).sequence);
    EXPECT_EQ(345, quiv::ReadVersionCheckRequest(sent.data()));
    EXPECT_EQ(1u, quiv::ReadPacketHeader(sent.data() + 12).sequence);

    // An 84-byte reply in two pieces, then two packets and a part of a third.
    const std::vector<std::uint8_t> reply = Reply(0);
    server.Send(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 50));
    // Gives the first 50 bytes time to be received alone. Sent back to back, the two pieces could
    // arrive as one and the split would go untested.
    Sleep(100);
    server.Send(std::vector<std::uint8_t>(reply.begin() + 50, reply.end()));
    std::vector<std::uint8_t> burst = Reply(1);
    const std::vector<std::uint8_t> second = Reply(2);
    burst.insert(burst.end(), second.begin(), second.end());
    // The burst is 84 + 84 + 3 = 171 bytes. The last 3 must stay in the carry-over and not appear
    // as a packet.
    burst.insert(burst.end(), reply.begin(), reply.begin() + 3);
    server.Send(burst);
    std::vector<std::int32_t> counts;
    // Packets come in on the link's I/O thread, so the queue is polled for about 2 seconds at
    // most. The inner loop empties it each time, and one packet too many would spoil the
    // comparison below.
    for (int tries = 0; tries < 100 && counts.size() < 3; ++tries) {
        PacketSlot slot;
        while (m_link->TakeReceived(slot)) {
            EXPECT_EQ(84u, slot.length);
            counts.push_back(quiv::ReadVersionCheckReply(slot.data).fileCount);
        }
        Sleep(20);
    }
    EXPECT_EQ((std::vector<std::int32_t>{0, 1, 2}), counts);

    // One Stop: one closed message from Stop, one from the ending I/O thread;
    // a third when the I/O thread saw the stop flag before Stop's own close
    // cleared it (the receiver accepts repeats).
    EXPECT_TRUE(m_link->Stop());
    EXPECT_FALSE(m_link->IsConnected());
    // The connected message and two closed ones make 3. The extra pumping gives a possible fourth
    // time to arrive before the count is checked.
    ASSERT_TRUE(m_receiver.WaitFor(3));
    m_receiver.Pump(200);
    ASSERT_GE(m_receiver.notes.size(), 3u);
    ASSERT_LE(m_receiver.notes.size(), 4u);
    // Starts at 1 because note 0 is the connected message.
    for (std::size_t i = 1; i < m_receiver.notes.size(); ++i) {
        EXPECT_EQ(CUpdaterLink::kClosedMessage, m_receiver.notes[i].message);
        EXPECT_EQ(0, m_receiver.notes[i].lParam);
    }
    EXPECT_TRUE(server.PeerClosed());
}

TEST_F(Link, ServerClosingEndsTheLink) {
    Server server;
    ASSERT_TRUE(m_link->Attach(m_receiver.Handle(), 0));
    ASSERT_TRUE(m_link->Connect("127.0.0.1", server.port));
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(m_receiver.WaitFor(1));
    server.CloseConnection();
    ASSERT_TRUE(m_receiver.WaitFor(2));
    EXPECT_EQ(CUpdaterLink::kClosedMessage, m_receiver.notes[1].message);
    // The server hanging up is an ordinary end, so lParam is 0 as after Stop, not the 1 of a
    // failed connect.
    EXPECT_EQ(0, m_receiver.notes[1].lParam);
    EXPECT_FALSE(m_link->IsConnected());
}

// An id the table does not know blocks the framing for good; the link closes
// before the carry-over could overflow its buffer.
TEST_F(Link, UnknownPacketClosesTheLink) {
    Server server;
    ASSERT_TRUE(m_link->Attach(m_receiver.Handle(), 0));
    ASSERT_TRUE(m_link->Connect("127.0.0.1", server.port));
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(m_receiver.WaitFor(1));
    // 0x4242 is 16962, far above the 512 ids the table covers, so it can never have a size.
    std::vector<std::uint8_t> junk(3000, 0x42);  // id 0x4242
    for (int i = 0; i < 4; ++i) server.Send(junk);
    ASSERT_TRUE(m_receiver.WaitFor(2));
    EXPECT_EQ(CUpdaterLink::kClosedMessage, m_receiver.notes[1].message);
    PacketSlot slot;
    // Nothing was cut from the 12000 bytes sent, so nothing may have reached the receive queue.
    EXPECT_FALSE(m_link->TakeReceived(slot));
    EXPECT_TRUE(server.PeerClosed());
}

TEST_F(Link, FailedConnectsReportLparamOne) {
    ASSERT_TRUE(m_link->Attach(m_receiver.Handle(), 0));
    int unused;
    {
        // The block destroys the server at once, which closes its socket and leaves a port where
        // nobody listens.
        Server closed;  // a port that was just free
        unused = closed.port;
    }
    // Removes an old log, so that what is read below comes from this attempt alone.
    std::remove("exception.log");
    ASSERT_TRUE(m_link->Connect("127.0.0.1", unused));
    // Longer than the default 5 seconds, as a connect can take a while to fail. The log is read
    // only after this message, so the link has to write it before posting.
    ASSERT_TRUE(m_receiver.WaitFor(1, 15000));
    EXPECT_EQ(CUpdaterLink::kClosedMessage, m_receiver.notes[0].message);
    EXPECT_EQ(1, m_receiver.notes[0].lParam);
    char line[64] = {};
    std::FILE* log = std::fopen("exception.log", "rb");
    ASSERT_NE(nullptr, log);
    // Reads at most 63 bytes into the zeroed array, so the text is always terminated. Binary mode
    // keeps the \r\n, and a second log line would make the comparison fail.
    std::fread(line, 1, sizeof line - 1, log);
    std::fclose(log);
    EXPECT_STREQ("Connect Failed1\r\n", line);

    // The .invalid domain is reserved and never resolves. Connect still returns true, the failure
    // comes as the same message, and the link can be used again after the first failed attempt.
    ASSERT_TRUE(m_link->Connect("no-such-host.invalid", 3115));
    ASSERT_TRUE(m_receiver.WaitFor(2, 30000));
    EXPECT_EQ(1, m_receiver.notes[1].lParam);
    std::remove("exception.log");
}

TEST_F(Link, HostNameEndingInALineFeedIsResolvedWithoutIt) {
    Server server;
    ASSERT_TRUE(m_link->Attach(m_receiver.Handle(), 0));
    // The name would not resolve with the line feed in it, so the accepted connection shows that
    // it was removed.
    ASSERT_TRUE(m_link->Connect("localhost\n", server.port));
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(m_receiver.WaitFor(1));
    EXPECT_EQ(CUpdaterLink::kConnectedMessage, m_receiver.notes[0].message);
    m_link->Stop();
    // Takes in the closed messages while the window and the link still exist.
    m_receiver.Pump(100);
}

}  // namespace
