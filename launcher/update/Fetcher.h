#pragma once
// The HTTP seam of the update run: one connection to the host of the update
// files and GET requests on it. The Windows build fetches through WinInet
// (WinInetFetcher); tests script the responses.
//
// A read returns within about kReadSliceMs whatever the server does, so that
// the caller sees Cancel and shows progress at that pace; any call ends at
// once when Abort is called, failing with kFetchAborted. A server that sends
// nothing for the receive time-out fails the call with kFetchTimeout.
//
// A response let go before its end (refused, cancelled, or the caller gone)
// ends its connection: nothing more of it is read, and the server sees the
// connection close at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quiv {

constexpr std::uint32_t kReadSliceMs = 250;

// WinInet's error codes, which the run shows in its internet-error message.
constexpr std::uint32_t kFetchTimeout = 12002;           // ERROR_INTERNET_TIMEOUT
constexpr std::uint32_t kFetchAborted = 12017;           // ERROR_INTERNET_OPERATION_CANCELLED
constexpr std::uint32_t kFetchConnectionReset = 12031;   // ERROR_INTERNET_CONNECTION_RESET
constexpr std::uint32_t kFetchConnectionAborted = 12030; // ERROR_INTERNET_CONNECTION_ABORTED
constexpr std::uint32_t kFetchCannotConnect = 12029;     // ERROR_INTERNET_CANNOT_CONNECT
constexpr std::uint32_t kFetchNameNotResolved = 12007;   // ERROR_INTERNET_NAME_NOT_RESOLVED
constexpr std::uint32_t kFetchInvalidResponse = 12152;   // ERROR_HTTP_INVALID_SERVER_RESPONSE

struct FetchRead {
    enum class Kind {
        Data,     // count bytes arrived
        Pending,  // nothing within the slice; the response goes on
        End,      // the response is complete
        Error,    // the transfer broke; error holds the code
    };
    Kind kind = Kind::End;
    std::size_t count = 0;
    std::uint32_t error = 0;
};

class FetchResponse {
public:
    virtual ~FetchResponse() = default;
    virtual int Status() const = 0;
    // A response header's value, empty when the response has none.
    virtual std::string Header(const char* name) const = 0;
    // Up to capacity bytes of the body, as soon as some are there.
    virtual FetchRead Read(void* buffer, std::size_t capacity) = 0;
};

struct FetchResult {
    std::unique_ptr<FetchResponse> response;  // null when the request failed
    std::uint32_t error = 0;                  // then: why
};

class Fetcher {
public:
    virtual ~Fetcher() = default;
    // Opens the connection to host, with the port value the update server
    // named. False: no connection, and every Get fails.
    virtual bool Connect(const char* host, std::int32_t portValue) = 0;
    // Sends "GET path" with the extra request header lines (each ending in
    // CR LF, may be empty) and waits for the status line and headers.
    // Redirects are not followed: a 3xx is a response like any other.
    virtual FetchResult Get(const char* path, const std::string& headers) = 0;
    // Any thread: the call under way and every later one end at once with
    // kFetchAborted.
    virtual void Abort() = 0;
    // Waits ms milliseconds, or less when Abort comes first: then false.
    virtual bool Pause(std::uint32_t ms) = 0;
};

}  // namespace quiv
