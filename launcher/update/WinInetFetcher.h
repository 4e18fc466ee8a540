#pragma once
// The update files over WinInet: the launcher's internet session, the HTTP
// connection to the host the update server named, and one request at a time.

#include <atomic>
#include <memory>
#include <mutex>

#include "framework/Internet.h"
#include "update/Fetcher.h"

class WinInetFetcher : public quiv::Fetcher {
public:
    WinInetFetcher();
    ~WinInetFetcher() override;

    // Sets the session's time-outs and retries, then opens the connection.
    bool Connect(const char* host, std::int32_t portValue) override;
    quiv::FetchResult Get(const char* path, const std::string& headers) override;
    void Abort() override;

    // The session lives as long as the fetcher; the connection from a
    // successful Connect on.
    CInternetSession m_session;
    std::unique_ptr<CHttpConnection> m_pConnection;

    // The request under way. Abort closes its handle from another thread to
    // cut a call that waits on it; its owner then must not close it again.
    struct ActiveRequest {
        HINTERNET handle = nullptr;
        bool closedByAbort = false;
    };
    // Registers and unregisters a request; false from Begin when aborted.
    bool Begin(ActiveRequest& request);
    // True when the owner still has to close the handle.
    bool End(ActiveRequest& request);
    bool Aborted() const { return m_aborted.load(); }

private:
    std::atomic<bool> m_aborted{false};
    std::mutex m_requestLock;
    ActiveRequest* m_pActive = nullptr;  // guarded by m_requestLock
};
