#include "update/WinInetFetcher.h"

#include <cstring>
#include <string>

#include "update/DownloadProgress.h"

namespace {

quiv::FetchRead ReadFailure(const WinInetFetcher& owner) {
    quiv::FetchRead result;
    result.kind = quiv::FetchRead::Kind::Error;
    result.error = owner.Aborted() ? quiv::kFetchAborted : ::GetLastError();
    if (result.error == 0) result.error = ERROR_INTERNET_INTERNAL_ERROR;
    return result;
}

class WinInetResponse : public quiv::FetchResponse {
public:
    WinInetResponse(WinInetFetcher& owner, std::unique_ptr<CHttpFile> request,
                    std::unique_ptr<WinInetFetcher::ActiveRequest> active)
        : m_owner(owner), m_pHttpFile(std::move(request)), m_active(std::move(active)) {}
    ~WinInetResponse() override {
        if (!m_owner.End(*m_active)) m_pHttpFile->Detach();
    }

    int Status() const override {
        DWORD status = 0;
        m_pHttpFile->QueryInfoStatusCode(status);
        return static_cast<int>(status);
    }

    std::string Header(const char* name) const override {
        char buffer[512];
        std::strncpy(buffer, name, sizeof buffer - 1);
        buffer[sizeof buffer - 1] = '\0';
        DWORD length = sizeof buffer;
        if (!::HttpQueryInfoA(m_pHttpFile->GetHandle(), HTTP_QUERY_CUSTOM, buffer, &length, nullptr)) return {};
        return std::string(buffer, length);
    }

    quiv::FetchRead Read(void* buffer, std::size_t capacity) override {
        quiv::FetchRead result;
        if (m_owner.Aborted()) {
            result.kind = quiv::FetchRead::Kind::Error;
            result.error = quiv::kFetchAborted;
            return result;
        }
        // What has arrived, at most capacity: a read of the whole capacity
        // would wait for all of it on a slow link.
        DWORD available = 0;
        if (!::InternetQueryDataAvailable(m_pHttpFile->GetHandle(), &available, 0, 0)) return ReadFailure(m_owner);
        if (available == 0) {
            result.kind = quiv::FetchRead::Kind::End;
            return result;
        }
        DWORD read = 0;
        const DWORD wanted = available < capacity ? available : static_cast<DWORD>(capacity);
        if (!::InternetReadFile(m_pHttpFile->GetHandle(), buffer, wanted, &read)) return ReadFailure(m_owner);
        if (read == 0) {
            result.kind = quiv::FetchRead::Kind::End;
            return result;
        }
        result.kind = quiv::FetchRead::Kind::Data;
        result.count = read;
        return result;
    }

private:
    WinInetFetcher& m_owner;
    std::unique_ptr<CHttpFile> m_pHttpFile;
    std::unique_ptr<WinInetFetcher::ActiveRequest> m_active;
};

}  // namespace

WinInetFetcher::WinInetFetcher() = default;
WinInetFetcher::~WinInetFetcher() = default;

bool WinInetFetcher::Begin(ActiveRequest& request) {
    const std::lock_guard<std::mutex> guard(m_requestLock);
    if (m_aborted) return false;
    m_pActive = &request;
    return true;
}

bool WinInetFetcher::End(ActiveRequest& request) {
    const std::lock_guard<std::mutex> guard(m_requestLock);
    if (m_pActive == &request) m_pActive = nullptr;
    return !request.closedByAbort;
}

void WinInetFetcher::Abort() {
    const std::lock_guard<std::mutex> guard(m_requestLock);
    m_aborted = true;
    if (m_pActive != nullptr && m_pActive->handle != nullptr && !m_pActive->closedByAbort) {
        ::InternetCloseHandle(m_pActive->handle);
        m_pActive->closedByAbort = true;
    }
}

bool WinInetFetcher::Connect(const char* host, std::int32_t portValue) {
    m_session.SetOption(INTERNET_OPTION_CONNECT_TIMEOUT, 10000);
    m_session.SetOption(INTERNET_OPTION_CONNECT_RETRIES, 10);
    m_session.SetOption(INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, 100000);
    m_session.SetOption(INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, 100000);
    m_pConnection.reset();
    try {
        m_pConnection.reset(m_session.GetHttpConnection(host, quiv::HttpPortFromReply(portValue), "", ""));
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
    std::unique_ptr<CHttpFile> request;
    try {
        // No cached copy: a file of the same name may change from one release
        // to the next, and a big patch would be stored twice. No redirect is
        // followed: the files come from the host the update server named.
        request.reset(m_pConnection->OpenRequest(
            "GET", path, nullptr, 1, nullptr, nullptr,
            INTERNET_FLAG_EXISTING_CONNECT | INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                INTERNET_FLAG_NO_AUTO_REDIRECT));
    } catch (const CInternetException& e) {
        result.error = e.m_dwError;
        return result;
    }
    auto active = std::make_unique<ActiveRequest>();
    active->handle = request->GetHandle();
    if (!Begin(*active)) {
        result.error = quiv::kFetchAborted;
        return result;
    }
    try {
        request->SendRequest(headers.empty() ? nullptr : headers.c_str(), static_cast<DWORD>(headers.size()));
    } catch (const CInternetException& e) {
        if (!End(*active)) request->Detach();
        result.error = m_aborted ? quiv::kFetchAborted : e.m_dwError;
        return result;
    }
    result.response = std::make_unique<WinInetResponse>(*this, std::move(request), std::move(active));
    return result;
}
