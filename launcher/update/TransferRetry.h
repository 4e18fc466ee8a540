#pragma once
// How a try of a transfer can end, which of those ends another try may get
// past (and after how long), and what the run shows when it gives up; the
// HTTP dates and validators the resume relies on.
//
// A transfer is tried again after a failure another try may get past: the
// connection could not be made or broke off, the server said nothing for the
// receive time-out, the body stopped short, or the server was busy (408,
// 429, 500, 502, 503, 504). The waits grow (1, 2, 4, 8 s), a server's
// Retry-After is honoured up to a bound, and the run gives up after
// kMaxTriesWithoutProgress tries in a row that brought no new byte. What a
// try cannot change is not tried again.

#include <cstdint>
#include <string>

#include "update/UpdateFailures.h"

namespace quiv {

constexpr int kMaxTriesWithoutProgress = 5;
constexpr std::uint32_t kFirstRetryWaitMs = 1000;
constexpr std::uint32_t kMaxRetryAfterMs = 30000;
// A resumed request also asks for this much of what is already here, to
// compare before anything is appended.
constexpr std::int64_t kResumeOverlap = 64 * 1024;

enum class TryEnd {
    Done,           // the file is whole
    Restart,        // the copy here is not the server's file: afresh, now
    ConnectFailed,  // no response (the code says why)
    BrokenOff,      // the connection broke in the body (the code says why)
    Stalled,        // nothing came for the receive time-out
    CutShort,       // the body ended before the file did
    Busy,           // a status that says "later" (408, 429, 5xx)
    NotServed,      // any other status but 200 and 206
    WrongLength,    // a Content-Length that is not the file's: refused at the header
    BadRange,       // a range other than the one asked for
    TooLong,        // more bytes than the file has
    LocalFile,      // the game folder refused a write
    Cancelled,
};

struct TryEndRow {
    TryEnd end;
    bool retried;     // another try may get past it (for the two with a code: if the code says so)
    Failure shown;    // what the run shows when it ends the transfer
    const char* why;  // for the log
};

constexpr TryEndRow kTryEnds[] = {
    {TryEnd::Done, false, Failure::DownloadFailed, "done"},
    {TryEnd::Restart, true, Failure::DownloadFailed, "another file"},
    {TryEnd::ConnectFailed, true, Failure::InternetError, "no connection"},
    {TryEnd::BrokenOff, true, Failure::InternetError, "connection lost"},
    {TryEnd::Stalled, true, Failure::InternetError, "nothing received"},
    {TryEnd::CutShort, true, Failure::DownloadFailed, "body cut short"},
    {TryEnd::Busy, true, Failure::FileNotServed, "server busy"},
    {TryEnd::NotServed, false, Failure::FileNotServed, "not served"},
    {TryEnd::WrongLength, false, Failure::DownloadFailed, "wrong length"},
    {TryEnd::BadRange, false, Failure::DownloadFailed, "wrong range"},
    {TryEnd::TooLong, false, Failure::DownloadFailed, "longer than listed"},
    {TryEnd::LocalFile, false, Failure::DownloadFailed, "local file"},
    {TryEnd::Cancelled, false, Failure::DownloadFailed, "cancelled"},
};

constexpr const TryEndRow& TryEndRowOf(TryEnd end) {
    for (const TryEndRow& row : kTryEnds)
        if (row.end == end) return row;
    return kTryEnds[0];
}

// The internet errors a connection that is down for a while gives: a time-out,
// a refused or reset connection, a name that cannot be looked up now, a
// response cut inside its headers.
bool IsTransientInternetError(std::uint32_t code);
bool IsTransientStatus(int status);
// Whether a try that ended so is tried again (the code of the two ends that
// have one decides for them).
bool IsRetried(TryEnd end, std::uint32_t code);

// The wait before the try after `tries` tries in a row without a new byte:
// 1 s doubling; a server's Retry-After (ms, -1 for none) makes it longer, up
// to kMaxRetryAfterMs.
std::uint32_t RetryWaitMs(int tries, std::int64_t retryAfterMs);
// A Retry-After value (seconds, or a date against the response's Date) in
// milliseconds; -1 when there is none or it cannot be read.
std::int64_t ParseRetryAfterMs(const std::string& value, const std::string& date);

// An HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime forms) in
// seconds since 1970; false when it is none of them.
bool ParseHttpDate(const std::string& text, std::int64_t& seconds);
// A Last-Modified date serves as a validator only when it is strong: at
// least 60 s before the Date of the response that carried it, so the file
// cannot have changed twice within its second.
bool IsStrongLastModified(const std::string& lastModified, const std::string& date);

}  // namespace quiv
