// Windows Sockets before the header's windows.h, as winsock2.h must come first.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "update/WinInetFetcher.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "update/DownloadProgress.h"

namespace {

constexpr DWORD kBackstopMarginMs = 5000;
// Socket handles are kernel handles, multiples of 4; the launcher holds a few
// hundred handles at most, all of them below this value.
constexpr UINT_PTR kHandleScanLimit = 0x10000;

// What the callers see of a failure: WinInet's codes. WinInet under Wine
// passes some socket errors on as they are.
DWORD AsWinInetError(DWORD error) {
    switch (error) {
        case WSAETIMEDOUT: return quiv::kFetchTimeout;
        case WSAECONNRESET: return quiv::kFetchConnectionReset;
        case WSAECONNABORTED: return ERROR_INTERNET_CONNECTION_ABORTED;
        case WSAECONNREFUSED: return quiv::kFetchCannotConnect;
        case 0: return ERROR_INTERNET_INTERNAL_ERROR;
        default: return error;
    }
}

// One request's completion: WinInet's threads report the end of a call that
// went pending, the worker waits for it. It has two owners, the response and
// WinInet (until the handle's INTERNET_STATUS_HANDLE_CLOSING, which comes
// only once no call of WinInet's uses the handle any more), and goes with the
// last of them.
class RequestCompletion final : public CInternetStatusSink {
public:
    RequestCompletion() : m_event(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    RequestCompletion(const RequestCompletion&) = delete;
    RequestCompletion& operator=(const RequestCompletion&) = delete;

    void OnStatusCallback(DWORD status, LPVOID info, DWORD length) override {
        if (status == INTERNET_STATUS_REQUEST_COMPLETE) {
            DWORD error = ERROR_INTERNET_INTERNAL_ERROR;
            if (info != nullptr && length >= sizeof(INTERNET_ASYNC_RESULT)) {
                const auto* result = static_cast<const INTERNET_ASYNC_RESULT*>(info);
                error = result->dwResult != 0 ? 0 : AsWinInetError(result->dwError);
            }
            m_error = error;
            ::SetEvent(m_event);
        } else if (status == INTERNET_STATUS_HANDLE_CLOSING) {
            Release();
        } else if (status == INTERNET_STATUS_CONNECTED_TO_SERVER || status == INTERNET_STATUS_SENDING_REQUEST ||
                   status == INTERNET_STATUS_REQUEST_SENT) {
            // A connection taken from the pool is never reported as made; the
            // request going out on it is.
            m_connected = true;
        }
    }

    bool Usable() const { return static_cast<bool>(m_event); }
    // Before each call that may go pending.
    void Arm() {
        m_error = 0;
        ::ResetEvent(m_event);
    }
    HANDLE Event() const { return m_event.Get(); }
    DWORD Error() const { return m_error.load(); }
    // The request reached the server (WinInet's threads set it).
    bool Connected() const { return m_connected.load(); }
    void Release() {
        if (--m_owners == 0) delete this;
    }

private:
    ~RequestCompletion() = default;
    std::atomic<int> m_owners{2};
    std::atomic<DWORD> m_error{0};
    std::atomic<bool> m_connected{false};
    CHandle m_event;
};

quiv::FetchRead Failure(DWORD error) {
    quiv::FetchRead result;
    result.kind = quiv::FetchRead::Kind::Error;
    result.error = error;
    return result;
}

// A TCP connection of this process, by its two ends.
struct SocketEnds {
    SOCKET socket = INVALID_SOCKET;
    sockaddr_storage local = {};
    sockaddr_storage peer = {};
    int localLength = 0;
    int peerLength = 0;

    bool SameEnds(const SocketEnds& other) const {
        return localLength == other.localLength && peerLength == other.peerLength &&
               std::memcmp(&local, &other.local, static_cast<std::size_t>(localLength)) == 0 &&
               std::memcmp(&peer, &other.peer, static_cast<std::size_t>(peerLength)) == 0;
    }
};

int PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// The process's connected TCP sockets to a server port. WinInet gives no way
// to its sockets, so they are looked for among the handle values: a value
// that is no socket fails the first call at once.
std::vector<SocketEnds> ConnectedSockets(INTERNET_PORT peerPort) {
    std::vector<SocketEnds> found;
    for (UINT_PTR value = 4; value < kHandleScanLimit; value += 4) {
        const SOCKET candidate = static_cast<SOCKET>(value);
        int type = 0;
        int typeLength = sizeof type;
        if (::getsockopt(candidate, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &typeLength) != 0 ||
            type != SOCK_STREAM)
            continue;
        SocketEnds ends;
        ends.socket = candidate;
        ends.peerLength = sizeof ends.peer;
        ends.localLength = sizeof ends.local;
        if (::getpeername(candidate, reinterpret_cast<sockaddr*>(&ends.peer), &ends.peerLength) != 0 ||
            ::getsockname(candidate, reinterpret_cast<sockaddr*>(&ends.local), &ends.localLength) != 0 ||
            PortOf(ends.peer) != peerPort)
            continue;
        found.push_back(ends);
    }
    return found;
}

// The request and its completion, on the worker thread. Closing the handle
// with a call pending is allowed: WinInet ends the call on its own thread
// and then lets the completion go. A request let go before its response
// ended first has its connection shut down (see the header), so that the
// call ends at once and the close reads nothing more.
class PendingRequest {
public:
    PendingRequest(std::unique_ptr<CHttpFile> request, RequestCompletion* completion, INTERNET_PORT port,
                   bool socketsStarted)
        : m_pHttpFile(std::move(request)), m_completion(completion), m_port(port), m_socketsStarted(socketsStarted) {
        if (m_socketsStarted) m_before = ConnectedSockets(m_port);
    }
    ~PendingRequest() {
        if (!m_ended) EndConnection();
        m_pHttpFile.reset();
        m_completion->Release();
    }
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;
    CHttpFile& File() const { return *m_pHttpFile; }
    RequestCompletion& Completion() const { return *m_completion; }

    // The headers are in: the connection made for the request since it was
    // opened is its own.
    void NoteOwnConnection() {
        if (m_socketsStarted) m_own = NewSince(m_before);
    }
    // The response was read to its end: the connection may be closed (or
    // kept) by WinInet as it is.
    void NoteEnded() { m_ended = true; }

private:
    std::vector<SocketEnds> NewSince(const std::vector<SocketEnds>& before) const {
        std::vector<SocketEnds> fresh;
        for (const SocketEnds& now : ConnectedSockets(m_port)) {
            const bool old = std::any_of(before.begin(), before.end(),
                                         [&](const SocketEnds& earlier) { return earlier.SameEnds(now); });
            if (!old) fresh.push_back(now);
        }
        return fresh;
    }

    // Shuts the request's own socket down, found by both its ends (a handle
    // value WinInet has closed may hold another socket by now). Before the
    // headers came it is whatever connection to the port is new since the
    // request was opened.
    void EndConnection() {
        if (!m_socketsStarted) return;
        const std::vector<SocketEnds> candidates = m_own.empty() ? NewSince(m_before) : ConnectedSockets(m_port);
        for (const SocketEnds& now : candidates) {
            const bool own = m_own.empty() || std::any_of(m_own.begin(), m_own.end(),
                                                          [&](const SocketEnds& mine) { return mine.SameEnds(now); });
            if (own) ::shutdown(now.socket, SD_BOTH);
        }
    }

    std::unique_ptr<CHttpFile> m_pHttpFile;
    RequestCompletion* m_completion;
    INTERNET_PORT m_port;
    bool m_socketsStarted;
    bool m_ended = false;
    std::vector<SocketEnds> m_before;  // connections to the port before the request was sent
    std::vector<SocketEnds> m_own;     // the request's, once its headers are in
};

class WinInetResponse : public quiv::FetchResponse {
public:
    WinInetResponse(const WinInetFetcher& owner, std::unique_ptr<PendingRequest> request)
        : m_owner(owner), m_request(std::move(request)), m_lastData(::GetTickCount()) {
        const std::string length = Header("Content-Length");
        char* end = nullptr;
        const unsigned long long value = std::strtoull(length.c_str(), &end, 10);
        if (!length.empty() && end != nullptr && *end == '\0' && length[0] >= '0' && length[0] <= '9')
            m_left = value;
    }

    int Status() const override {
        DWORD status = 0;
        m_request->File().QueryInfoStatusCode(status);
        return static_cast<int>(status);
    }

    std::string Header(const char* name) const override {
        char buffer[512];
        std::strncpy(buffer, name, sizeof buffer - 1);
        buffer[sizeof buffer - 1] = '\0';
        DWORD length = sizeof buffer;
        if (!::HttpQueryInfoA(m_request->File().GetHandle(), HTTP_QUERY_CUSTOM, buffer, &length, nullptr)) return {};
        return std::string(buffer, length);
    }

    // What has arrived, from the block taken from WinInet last or from a new
    // one; when nothing has, waits for WinInet to report more for what is
    // left of the slice.
    quiv::FetchRead Read(void* buffer, std::size_t capacity) override {
        if (m_owner.Aborted()) return Failure(quiv::kFetchAborted);
        if (capacity == 0 || m_bufferStart < m_bufferEnd) return TakeBuffered(buffer, capacity);
        if (capacity >= kReadAheadSize) return Fill(buffer, capacity);
        if (!m_readAhead) m_readAhead.reset(new char[kReadAheadSize]);
        const quiv::FetchRead fill = Fill(m_readAhead.get(), kReadAheadSize);
        if (fill.kind != quiv::FetchRead::Kind::Data) return fill;
        m_bufferStart = 0;
        m_bufferEnd = fill.count;
        return TakeBuffered(buffer, capacity);
    }

private:
    // Each WinInet call costs a round of calls to the Wine server: the
    // response is taken in blocks of this size, and handed out from there.
    static constexpr std::size_t kReadAheadSize = 1 << 20;

    quiv::FetchRead TakeBuffered(void* buffer, std::size_t capacity) {
        const std::size_t count = std::min(capacity, m_bufferEnd - m_bufferStart);
        if (count > 0) std::memcpy(buffer, m_readAhead.get() + m_bufferStart, count);
        m_bufferStart += count;
        quiv::FetchRead result;
        result.kind = count > 0 ? quiv::FetchRead::Kind::Data : quiv::FetchRead::Kind::Pending;
        result.count = count;
        return result;
    }

    // Up to size bytes from WinInet into target. A server that sends more
    // than its Content-Length is not believed past it: the response ends
    // there.
    quiv::FetchRead Fill(void* target, std::size_t size) {
        const WinInetFetcher::TimeOuts& timeOuts = m_owner.GetTimeOuts();
        const DWORD started = ::GetTickCount();
        DWORD wanted = size < 0x40000000u ? static_cast<DWORD>(size) : 0x40000000u;
        if (m_left < wanted) wanted = static_cast<DWORD>(m_left);
        quiv::FetchRead result;
        if (wanted == 0) {
            // All the Content-Length announced is here; anything the server
            // sends beyond it is not read.
            result.kind = quiv::FetchRead::Kind::End;
            return result;
        }
        RequestCompletion& completion = m_request->Completion();
        for (;;) {
            if (m_owner.Aborted()) return Failure(quiv::kFetchAborted);
            if (m_pending) {
                const DWORD spent = ::GetTickCount() - started;
                const DWORD left = spent < timeOuts.sliceMs ? timeOuts.sliceMs - spent : 0;
                const WinInetFetcher::Wait wait = m_owner.WaitFor(completion.Event(), left);
                if (wait == WinInetFetcher::Wait::Aborted) return Failure(quiv::kFetchAborted);
                if (wait == WinInetFetcher::Wait::TimedOut) {
                    if (::GetTickCount() - m_lastData >= timeOuts.receiveMs) return Failure(quiv::kFetchTimeout);
                    result.kind = quiv::FetchRead::Kind::Pending;
                    return result;
                }
                m_pending = false;
                if (const DWORD error = completion.Error()) return Failure(error);
            }
            completion.Arm();
            DWORD read = 0;
            const DWORD error = m_request->File().ReadAvailable(target, wanted, read);
            if (error == ERROR_IO_PENDING) {
                m_pending = true;
                continue;
            }
            if (error != ERROR_SUCCESS) return Failure(AsWinInetError(error));
            if (read == 0) {
                m_request->NoteEnded();
                result.kind = quiv::FetchRead::Kind::End;
                return result;
            }
            m_lastData = ::GetTickCount();
            m_left -= read;
            result.kind = quiv::FetchRead::Kind::Data;
            result.count = read;
            return result;
        }
    }

    const WinInetFetcher& m_owner;
    std::unique_ptr<PendingRequest> m_request;
    std::unique_ptr<char[]> m_readAhead;  // bytes taken from WinInet, not handed out yet
    std::size_t m_bufferStart = 0;
    std::size_t m_bufferEnd = 0;
    bool m_pending = false;  // a read went pending and has not been reported yet
    // Bytes still to come by the Content-Length; without one, any number.
    unsigned long long m_left = ~0ull;
    DWORD m_lastData;        // tick count of the last bytes (or of the headers)
};

// The end of a request sent asynchronously: its status line and headers, or
// why not. A server that never completes the connection fails it after the
// connect time-out, as one that cannot be reached; one that takes the request
// and sends no status line fails it after the receive time-out, as a lost
// connection. Under Wine, WinInet's own connect time-out is not kept.
DWORD AwaitHeaders(const WinInetFetcher& fetcher, const RequestCompletion& completion) {
    const WinInetFetcher::TimeOuts& timeOuts = fetcher.GetTimeOuts();
    const DWORD started = ::GetTickCount();
    bool connected = false;
    DWORD connectedAt = 0;
    for (;;) {
        switch (fetcher.WaitFor(completion.Event(), timeOuts.sliceMs)) {
            case WinInetFetcher::Wait::Aborted: return quiv::kFetchAborted;
            case WinInetFetcher::Wait::Done: return completion.Error();
            case WinInetFetcher::Wait::TimedOut: break;
        }
        const DWORD now = ::GetTickCount();
        if (!completion.Connected()) {
            if (now - started >= timeOuts.connectMs) return quiv::kFetchCannotConnect;
            continue;
        }
        if (!connected) {
            connected = true;
            connectedAt = now;
        }
        if (now - connectedAt >= timeOuts.receiveMs) return quiv::kFetchTimeout;
    }
}

}  // namespace

WinInetFetcher::WinInetFetcher() : WinInetFetcher(TimeOuts{}) {}

// No context for the connections: only requests, whose context is their
// completion, get status callbacks.
WinInetFetcher::WinInetFetcher(TimeOuts timeOuts)
    : m_timeOuts(timeOuts),
      m_session(nullptr, 0, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, INTERNET_FLAG_ASYNC),
      m_abortEvent(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    WSADATA data;
    m_socketsStarted = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

WinInetFetcher::~WinInetFetcher() {
    m_pConnection.reset();
    m_session.Close();
    if (m_socketsStarted) ::WSACleanup();
}

void WinInetFetcher::Abort() {
    m_aborted = true;
    if (m_abortEvent) ::SetEvent(m_abortEvent);
}

bool WinInetFetcher::Pause(std::uint32_t ms) {
    if (m_aborted) return false;
    if (!m_abortEvent || ::WaitForSingleObject(m_abortEvent, ms) == WAIT_FAILED) ::Sleep(ms);
    return !m_aborted;
}

WinInetFetcher::Wait WinInetFetcher::WaitFor(HANDLE completion, DWORD ms) const {
    if (m_aborted) return Wait::Aborted;
    const HANDLE events[2] = {m_abortEvent.Get(), completion};
    const DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, ms);
    if (m_aborted || woke == WAIT_OBJECT_0) return Wait::Aborted;
    if (woke == WAIT_OBJECT_0 + 1) return Wait::Done;
    return Wait::TimedOut;
}

bool WinInetFetcher::Connect(const char* host, std::int32_t portValue) {
    m_session.SetOption(INTERNET_OPTION_CONNECT_TIMEOUT, m_timeOuts.connectMs);
    m_session.SetOption(INTERNET_OPTION_CONNECT_RETRIES, 10);
    m_session.SetOption(INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, m_timeOuts.receiveMs);
    m_session.SetOption(INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, m_timeOuts.receiveMs);
    m_pConnection.reset();
    if (!m_abortEvent || !m_session.EnableStatusCallback()) return false;
    m_port = quiv::HttpPortFromReply(portValue);
    try {
        m_pConnection.reset(m_session.GetHttpConnection(host, m_port, "", ""));
    } catch (const CInternetException&) {
        return false;
    }
    return true;
}

quiv::FetchResult WinInetFetcher::Get(const char* path, const std::string& headers) {
    quiv::FetchResult result;
    if (!m_pConnection || m_aborted) {
        result.error = m_aborted ? quiv::kFetchAborted : quiv::kFetchCannotConnect;
        return result;
    }
    auto* completion = new RequestCompletion;
    if (!completion->Usable()) {
        completion->Release();
        completion->Release();
        result.error = ERROR_NOT_ENOUGH_MEMORY;
        return result;
    }
    std::unique_ptr<CHttpFile> file;
    try {
        // No cached copy: a file of the same name may change from one release
        // to the next, and a big patch would be stored twice. No redirect is
        // followed: the files come from the host the update server named.
        file.reset(m_pConnection->OpenRequest(
            "GET", path, nullptr, reinterpret_cast<DWORD_PTR>(completion), nullptr, nullptr,
            INTERNET_FLAG_EXISTING_CONNECT | INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                INTERNET_FLAG_NO_AUTO_REDIRECT));
    } catch (const CInternetException& e) {
        // WinInet may still report the half-made handle's closing to the
        // completion, so only the response's share is let go.
        completion->Release();
        result.error = AsWinInetError(e.m_dwError);
        return result;
    }
    auto request = std::make_unique<PendingRequest>(std::move(file), completion, m_port, m_socketsStarted);
    // The time-outs of the request itself: the session's do not reach it
    // under Wine, and without them WinInet's own thread would wait for ever.
    // They are longer than the fetcher's own, which come first and fail the
    // call as a lost connection whatever WinInet would have called it.
    const DWORD backstopMs = m_timeOuts.connectMs + m_timeOuts.receiveMs + kBackstopMarginMs;
    request->File().SetOption(INTERNET_OPTION_CONNECT_TIMEOUT, m_timeOuts.connectMs);
    request->File().SetOption(INTERNET_OPTION_RECEIVE_TIMEOUT, backstopMs);
    request->File().SetOption(INTERNET_OPTION_SEND_TIMEOUT, backstopMs);

    completion->Arm();
    DWORD error = request->File().SendRequestAsync(headers.empty() ? nullptr : headers.c_str(),
                                                   static_cast<DWORD>(headers.size()));
    if (error == ERROR_IO_PENDING) error = AwaitHeaders(*this, *completion);
    else if (error != ERROR_SUCCESS) {
        error = AsWinInetError(error);
    }
    if (m_aborted) error = quiv::kFetchAborted;
    if (error != ERROR_SUCCESS) {
        result.error = error;
        return result;
    }
    request->NoteOwnConnection();
    result.response = std::make_unique<WinInetResponse>(*this, std::move(request));
    return result;
}
