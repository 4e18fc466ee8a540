#pragma once
// The internet session classes over WinInet: a session, an HTTP connection
// made from it, and a request (CHttpFile) made from the connection. Each owns
// its handle and closes it when destroyed. Failures of the WinInet calls that
// talk to the server are thrown as CInternetException, carrying the WinInet
// error code; the caller catches them once around its transfer loop.
//
// A session opened with INTERNET_FLAG_ASYNC runs every call that would wait
// on one of WinInet's own threads: the call returns ERROR_IO_PENDING and its
// end is told to the request's status sink (EnableStatusCallback). Such a
// session's requests are driven through the calls that return error codes
// (SendRequestAsync, ReadAvailable), not through those that throw.

#include <windows.h>
#include <wininet.h>

#include <memory>

class CHttpConnection;
class CHttpFile;

class CInternetException {
public:
    explicit CInternetException(DWORD dwError, DWORD_PTR dwContext = 0) : m_dwError(dwError), m_dwContext(dwContext) {}
    DWORD m_dwError;
    DWORD_PTR m_dwContext;
};

// One owner of an HINTERNET.
class CInternetHandle {
public:
    CInternetHandle() = default;
    explicit CInternetHandle(HINTERNET handle) : m_handle(handle) {}
    ~CInternetHandle() { Close(); }
    CInternetHandle(const CInternetHandle&) = delete;
    CInternetHandle& operator=(const CInternetHandle&) = delete;
    void Close();
    void Attach(HINTERNET handle) {
        Close();
        m_handle = handle;
    }
    // Gives up the handle without closing it (someone else closed it).
    HINTERNET Detach() {
        HINTERNET handle = m_handle;
        m_handle = nullptr;
        return handle;
    }
    HINTERNET Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    HINTERNET m_handle = nullptr;
};

// Receives the status callbacks of one request of a session whose status
// callback is on: the request's context value points to it. WinInet calls it
// from its own threads, the last time with INTERNET_STATUS_HANDLE_CLOSING,
// once the handle is closed and no call under way uses it any more; the sink
// must live until then.
class CInternetStatusSink {
public:
    virtual void OnStatusCallback(DWORD dwInternetStatus, LPVOID lpvStatusInformation,
                                  DWORD dwStatusInformationLength) = 0;

protected:
    ~CInternetStatusSink() = default;
};

class CInternetSession {
public:
    // No agent: the application's name. Opening cannot throw: a session that
    // could not be opened fails each connection made from it instead.
    explicit CInternetSession(const char* pszAgent = nullptr, DWORD_PTR dwContext = 1,
                              DWORD dwAccessType = INTERNET_OPEN_TYPE_PRECONFIG, const char* pszProxyName = nullptr,
                              const char* pszProxyBypass = nullptr, DWORD dwFlags = 0);
    ~CInternetSession();
    CInternetSession(const CInternetSession&) = delete;
    CInternetSession& operator=(const CInternetSession&) = delete;

    BOOL SetOption(DWORD dwOption, DWORD dwValue);
    // Routes the status callbacks of every handle made from now on to the
    // CInternetStatusSink its context value points to; handles whose context
    // is 0 get none. With it on, every context given to this session and its
    // connections must be 0 or a sink.
    BOOL EnableStatusCallback(BOOL bEnable = TRUE);
    // The caller owns (deletes) the result. Throws CInternetException.
    CHttpConnection* GetHttpConnection(const char* pszServer, INTERNET_PORT nPort = INTERNET_DEFAULT_HTTP_PORT,
                                       const char* pszUserName = nullptr, const char* pszPassword = nullptr);
    void Close() { m_session.Close(); }
    HINTERNET GetHandle() const { return m_session.Get(); }
    DWORD_PTR GetContext() const { return m_dwContext; }

private:
    CInternetHandle m_session;
    DWORD_PTR m_dwContext;
    DWORD m_dwOpenError = 0;
};

class CHttpConnection {
public:
    ~CHttpConnection() = default;
    CHttpConnection(const CHttpConnection&) = delete;
    CHttpConnection& operator=(const CHttpConnection&) = delete;

    // No version: "HTTP/1.0". The caller owns (deletes) the result. Throws
    // CInternetException.
    CHttpFile* OpenRequest(const char* pszVerb, const char* pszObjectName, const char* pszReferer = nullptr,
                           DWORD_PTR dwContext = 1, const char** ppszAcceptTypes = nullptr,
                           const char* pszVersion = nullptr, DWORD dwFlags = INTERNET_FLAG_EXISTING_CONNECT);
    void Close() { m_connection.Close(); }
    HINTERNET GetHandle() const { return m_connection.Get(); }

private:
    friend class CInternetSession;
    explicit CHttpConnection(HINTERNET handle) : m_connection(handle) {}
    CInternetHandle m_connection;
};

class CHttpFile {
public:
    enum SeekPosition { begin = 0, current = 1, end = 2 };

    ~CHttpFile() = default;
    CHttpFile(const CHttpFile&) = delete;
    CHttpFile& operator=(const CHttpFile&) = delete;

    // Throws CInternetException.
    BOOL SendRequest(const char* pszHeaders = nullptr, DWORD dwHeadersLength = 0, LPVOID pOptional = nullptr,
                     DWORD dwOptionalLength = 0);
    BOOL QueryInfoStatusCode(DWORD& dwStatusCode) const;
    BOOL SetOption(DWORD dwOption, DWORD dwValue);
    // Asynchronous session: ERROR_SUCCESS when the request was sent and its
    // headers are in, ERROR_IO_PENDING when the sink will be told
    // (INTERNET_STATUS_REQUEST_COMPLETE), else the WinInet error.
    DWORD SendRequestAsync(const char* pszHeaders = nullptr, DWORD dwHeadersLength = 0);
    // Asynchronous session: up to nCount bytes of what has arrived, without
    // waiting for more (IRF_NO_WAIT). ERROR_SUCCESS with nRead 0: the
    // response is complete. ERROR_IO_PENDING: nothing yet; the sink is told
    // when something came, and the read is to be made again then. Else the
    // WinInet error.
    DWORD ReadAvailable(void* pBuffer, DWORD nCount, DWORD& nRead);
    // nCount bytes of the response, fewer only at its end (0 there). Throws
    // CInternetException. The response is taken from WinInet in blocks of
    // kMinimumBlock to kReadAheadSize, so that small reads do not each cost a
    // WinInet call (each one is slow under Wine).
    UINT Read(void* pBuffer, UINT nCount);
    static constexpr UINT kReadAheadSize = 1 << 20;
    static constexpr UINT kMinimumBlock = 1 << 14;
    // Moves the read position forward from the current one (a response can
    // only be read forward, so the bytes in between are read and dropped);
    // returns the new position. Throws CInternetException.
    ULONGLONG Seek(LONGLONG lOffset, UINT nFrom);
    void Close() { m_request.Close(); }
    HINTERNET GetHandle() const { return m_request.Get(); }
    HINTERNET Detach() { return m_request.Detach(); }

private:
    friend class CHttpConnection;
    CHttpFile(HINTERNET handle, DWORD_PTR dwContext) : m_request(handle), m_dwContext(dwContext) {}
    UINT ReadFromWinInet(void* pBuffer, UINT nCount);
    CInternetHandle m_request;
    DWORD_PTR m_dwContext;
    ULONGLONG m_position = 0;
    std::unique_ptr<char[]> m_readAhead;
    UINT m_readAheadStart = 0;
    UINT m_readAheadEnd = 0;
    UINT m_blockSize = kMinimumBlock;
};
