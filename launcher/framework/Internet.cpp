/*
 * Carries HTTP requests over WinInet, from session to connection to request, with each step
 * handing the next a raw handle to own. Control then follows one of two paths. The blocking path
 * sends with SendRequest and takes the body through Read, which serves callers from a read-ahead
 * buffer and throws on failure. The other path uses SendRequestAsync and ReadAvailable, which
 * return error codes and put the data straight into the caller's buffer. Both advance the same
 * m_position.
 */
#include "framework/Internet.h"

#include "framework/WinApp.h"

#include <cstring>

namespace {

[[noreturn]] void ThrowLastError(DWORD_PTR context) {
    DWORD error = ::GetLastError();
    // Keeps an exception from carrying 0, which a caller would read as success.
    if (error == 0) error = ERROR_INTERNET_INTERNAL_ERROR;
    throw CInternetException(error, context);
}

void CALLBACK RouteStatusCallback(HINTERNET, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                  LPVOID lpvStatusInformation, DWORD dwStatusInformationLength) {
    // The context is a bare number cast to a sink pointer, so 0 is the only value that can mean
    // "no sink".
    if (dwContext == 0) return;
    reinterpret_cast<CInternetStatusSink*>(dwContext)->OnStatusCallback(dwInternetStatus, lpvStatusInformation,
                                                                         dwStatusInformationLength);
}

}  // namespace

void CInternetHandle::Close() {
    if (m_handle != nullptr) {
        ::InternetCloseHandle(m_handle);
        m_handle = nullptr;
    }
}

CInternetSession::CInternetSession(const char* pszAgent, DWORD_PTR dwContext, DWORD dwAccessType,
                                   const char* pszProxyName, const char* pszProxyBypass, DWORD dwFlags)
    : m_dwContext(dwContext) {
    const char* agent = pszAgent;
    // The name is looked up only while an application object is registered; a null or empty result
    // falls through to the fixed agent below.
    if (agent == nullptr) agent = AfxGetApp() != nullptr ? AfxGetAppName() : nullptr;
    if (agent == nullptr || agent[0] == '\0') agent = "QuivUpdater";
    HINTERNET session = ::InternetOpenA(agent, dwAccessType, pszProxyName, pszProxyBypass, dwFlags);
    // Kept because the constructor does not throw: GetHttpConnection reports this code later, when
    // the last error may long have changed.
    if (session == nullptr) m_dwOpenError = ::GetLastError();
    m_session.Attach(session);
}

CInternetSession::~CInternetSession() = default;

BOOL CInternetSession::SetOption(DWORD dwOption, DWORD dwValue) {
    return ::InternetSetOptionA(m_session.Get(), dwOption, &dwValue, sizeof dwValue);
}

BOOL CInternetSession::EnableStatusCallback(BOOL bEnable) {
    if (!m_session) return FALSE;
    const INTERNET_STATUS_CALLBACK previous =
        ::InternetSetStatusCallbackA(m_session.Get(), bEnable ? &RouteStatusCallback : nullptr);
    // A null previous callback is the normal result of the first call, so only the special invalid
    // value counts as failure.
    return previous != INTERNET_INVALID_STATUS_CALLBACK;
}

CHttpConnection* CInternetSession::GetHttpConnection(const char* pszServer, INTERNET_PORT nPort,
                                                     const char* pszUserName, const char* pszPassword) {
    if (!m_session)
        throw CInternetException(m_dwOpenError != 0 ? m_dwOpenError : ERROR_INTERNET_INTERNAL_ERROR, m_dwContext);
    HINTERNET connection = ::InternetConnectA(m_session.Get(), pszServer, nPort, pszUserName, pszPassword,
                                              INTERNET_SERVICE_HTTP, 0, m_dwContext);
    if (connection == nullptr) ThrowLastError(m_dwContext);
    return new CHttpConnection(connection);
}

CHttpFile* CHttpConnection::OpenRequest(const char* pszVerb, const char* pszObjectName, const char* pszReferer,
                                        DWORD_PTR dwContext, const char** ppszAcceptTypes, const char* pszVersion,
                                        DWORD dwFlags) {
    HINTERNET request = ::HttpOpenRequestA(m_connection.Get(), pszVerb, pszObjectName,
                                           pszVersion != nullptr ? pszVersion : "HTTP/1.0", pszReferer,
                                           ppszAcceptTypes, dwFlags, dwContext);
    if (request == nullptr) ThrowLastError(dwContext);
    return new CHttpFile(request, dwContext);
}

BOOL CHttpFile::SendRequest(const char* pszHeaders, DWORD dwHeadersLength, LPVOID pOptional, DWORD dwOptionalLength) {
    // Without header text the length is forced to 0, so a stray length from the caller never goes
    // with a null pointer.
    if (!::HttpSendRequestA(m_request.Get(), pszHeaders, pszHeaders ? dwHeadersLength : 0, pOptional,
                            dwOptionalLength))
        ThrowLastError(0);
    return TRUE;
}

BOOL CHttpFile::QueryInfoStatusCode(DWORD& dwStatusCode) const {
    DWORD length = sizeof dwStatusCode;
    // The number flag makes WinInet write a DWORD into dwStatusCode instead of the digits as text.
    return ::HttpQueryInfoA(m_request.Get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &dwStatusCode, &length,
                            nullptr);
}

BOOL CHttpFile::SetOption(DWORD dwOption, DWORD dwValue) {
    return ::InternetSetOptionA(m_request.Get(), dwOption, &dwValue, sizeof dwValue);
}

DWORD CHttpFile::SendRequestAsync(const char* pszHeaders, DWORD dwHeadersLength) {
    if (::HttpSendRequestA(m_request.Get(), pszHeaders, pszHeaders ? dwHeadersLength : 0, nullptr, 0))
        return ERROR_SUCCESS;
    // A pending request also arrives here, as ERROR_IO_PENDING, so a nonzero result is not always
    // a failure. A last error of 0 is replaced, since 0 would pass for a finished send.
    const DWORD error = ::GetLastError();
    return error != 0 ? error : static_cast<DWORD>(ERROR_INTERNET_INTERNAL_ERROR);
}

DWORD CHttpFile::ReadAvailable(void* pBuffer, DWORD nCount, DWORD& nRead) {
    INTERNET_BUFFERSA buffers = {};
    buffers.dwStructSize = sizeof buffers;
    buffers.lpvBuffer = pBuffer;
    // Going in, this is the room in the buffer; after a successful call it holds the number of
    // bytes delivered, which is what nRead takes.
    buffers.dwBufferLength = nCount;
    nRead = 0;
    if (!::InternetReadFileExA(m_request.Get(), &buffers, IRF_NO_WAIT, m_dwContext)) {
        const DWORD error = ::GetLastError();
        return error != 0 ? error : static_cast<DWORD>(ERROR_INTERNET_INTERNAL_ERROR);
    }
    nRead = buffers.dwBufferLength;
    m_position += nRead;
    return ERROR_SUCCESS;
}

UINT CHttpFile::ReadFromWinInet(void* pBuffer, UINT nCount) {
    DWORD read = 0;
    if (!::InternetReadFile(m_request.Get(), pBuffer, nCount, &read)) ThrowLastError(0);
    return read;
}

// Loops until nCount bytes are copied or the response ends, refilling the buffer whenever it is
// used up. With 100 bytes left in the buffer and 300 wanted, it copies 100, fetches a block, then
// copies 200 more.
UINT CHttpFile::Read(void* pBuffer, UINT nCount) {
    char* out = static_cast<char*>(pBuffer);
    UINT copied = 0;
    while (copied < nCount) {
        // Equal indexes mean that every fetched byte has been handed out. The buffer is allocated
        // on the first read and at full size, so m_blockSize can grow later without a new
        // allocation.
        if (m_readAheadStart == m_readAheadEnd) {
            if (!m_readAhead) m_readAhead.reset(new char[kReadAheadSize]);
            // The block grows while whole blocks come fast and shrinks when
            // one is slow: a big block costs few WinInet calls, a small one
            // keeps the caller's progress and cancel checks going on a slow
            // link (a read waits for its whole block).
            const DWORD started = ::GetTickCount();
            m_readAheadStart = 0;
            m_readAheadEnd = ReadFromWinInet(m_readAhead.get(), m_blockSize);
            // Unsigned subtraction gives the right duration even when the tick count wraps to 0
            // between the two calls.
            const DWORD took = ::GetTickCount() - started;
            // Only a full block may double the size, as a short one says little about speed. From
            // 16384 bytes, six fast full blocks reach the limit of 1048576; times from 50 to 250
            // ms change nothing.
            if (m_readAheadEnd == m_blockSize && took < 50 && m_blockSize < kReadAheadSize) m_blockSize *= 2;
            else if (took > 250 && m_blockSize > kMinimumBlock) m_blockSize /= 2;
            // Zero bytes mean the end of the response; what was copied so far is still returned.
            if (m_readAheadEnd == 0) break;
        }
        const UINT available = m_readAheadEnd - m_readAheadStart;
        const UINT count = nCount - copied < available ? nCount - copied : available;
        std::memcpy(out + copied, m_readAhead.get() + m_readAheadStart, count);
        m_readAheadStart += count;
        copied += count;
    }
    m_position += copied;
    return copied;
}

// Accepts only a forward move from the current position. Skipping 40000 bytes reads and drops
// 16384, 16384 and 7232. It goes through Read, so bytes already buffered are skipped first and
// m_position stays right.
ULONGLONG CHttpFile::Seek(LONGLONG lOffset, UINT nFrom) {
    if (nFrom != current || lOffset < 0) throw CInternetException(ERROR_INTERNET_INVALID_OPERATION);
    char discard[16384];
    ULONGLONG left = static_cast<ULONGLONG>(lOffset);
    while (left > 0) {
        const UINT chunk = left < sizeof discard ? static_cast<UINT>(left) : static_cast<UINT>(sizeof discard);
        const UINT got = Read(discard, chunk);
        // The response ended before the target, so the returned position falls short of the one
        // asked for.
        if (got == 0) break;
        left -= got;
    }
    return m_position;
}
