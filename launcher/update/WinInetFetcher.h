#pragma once
// The update files over WinInet: the launcher's internet session, the HTTP
// connection to the host the update server named, and one request at a time.
//
// The session is asynchronous (INTERNET_FLAG_ASYNC), and no call here waits
// inside WinInet. Under Wine a blocking WinInet call on a server that stops
// sending waits for ever: the session's receive time-out is not applied to the
// request, a request's own time-out breaks the request for good, and closing
// the handle from another thread does not end the call. So every call that
// would wait runs on WinInet's threads, and the caller waits on the request's
// completion and on the fetcher's abort event with a limit of its own: a Read
// for at most the slice, a Get for the connect time-out until the request is
// out and for the receive time-out after.
//
// Closing a request handle does not end its connection under Wine: a read
// still pending on WinInet's thread keeps it open until the server sends
// again (or the request's time-out), and the close itself then reads the rest
// of the body for as long as the server keeps up, on the closing thread (a
// 10 GB body for a minute and more). A request's own socket is therefore
// shut down before its handle is closed when its response is let go early;
// that fails the pending read and the drain at once.

#include <windows.h>

#include <atomic>
#include <memory>

#include "framework/Handle.h"
#include "framework/Internet.h"
#include "update/Fetcher.h"

class WinInetFetcher : public quiv::Fetcher {
public:
    struct TimeOuts {
        DWORD connectMs = 10000;
        // Nothing from the server for this long: the call fails with
        // kFetchTimeout, as a lost connection.
        DWORD receiveMs = 100000;
        // The longest a Read waits for data before it returns Pending.
        DWORD sliceMs = quiv::kReadSliceMs;
    };

    WinInetFetcher();
    explicit WinInetFetcher(TimeOuts timeOuts);
    ~WinInetFetcher() override;
    WinInetFetcher(const WinInetFetcher&) = delete;
    WinInetFetcher& operator=(const WinInetFetcher&) = delete;

    // Sets the session's time-outs and retries, then opens the connection.
    bool Connect(const char* host, std::int32_t portValue) override;
    quiv::FetchResult Get(const char* path, const std::string& headers) override;
    void Abort() override;
    bool Pause(std::uint32_t ms) override;

    // ---- for the responses ------------------------------------------------
    enum class Wait { Done, TimedOut, Aborted };
    // Waits until the event is set, Abort is called or ms have passed.
    Wait WaitFor(HANDLE completion, DWORD ms) const;
    bool Aborted() const { return m_aborted.load(); }
    const TimeOuts& GetTimeOuts() const { return m_timeOuts; }

private:
    TimeOuts m_timeOuts;
    // Lives as long as the fetcher; the connection from a successful Connect
    // on. Both belong to the thread that calls Connect and Get.
    CInternetSession m_session;
    std::unique_ptr<CHttpConnection> m_pConnection;
    INTERNET_PORT m_port = 0;  // of the connection, for finding its sockets
    // Set by Abort, from any thread; never cleared.
    std::atomic<bool> m_aborted{false};
    CHandle m_abortEvent;  // manual reset, set with m_aborted
    bool m_socketsStarted = false;  // Windows Sockets, for shutting a request's socket down
};
