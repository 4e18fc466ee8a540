#include "update/TransferRetry.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "update/Fetcher.h"

namespace quiv {
namespace {

int MonthOf(const char* name) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(name, kMonths[i]) == 0) return i + 1;
    return 0;
}

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

bool IsTransientInternetError(std::uint32_t code) {
    switch (code) {
        case kFetchTimeout:
        case kFetchNameNotResolved:
        case kFetchCannotConnect:
        case kFetchConnectionAborted:
        case kFetchConnectionReset:
        case kFetchInvalidResponse: return true;
        default: return false;
    }
}

bool IsTransientStatus(int status) {
    switch (status) {
        case 408:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504: return true;
        default: return false;
    }
}

bool IsRetried(TryEnd end, std::uint32_t code) {
    if (end == TryEnd::ConnectFailed || end == TryEnd::BrokenOff) return IsTransientInternetError(code);
    return TryEndRowOf(end).retried;
}

std::uint32_t RetryWaitMs(int tries, std::int64_t retryAfterMs) {
    std::uint32_t wait = kFirstRetryWaitMs;
    for (int i = 1; i < tries && wait < kMaxRetryAfterMs; ++i) wait *= 2;
    if (retryAfterMs > static_cast<std::int64_t>(wait))
        wait = retryAfterMs > static_cast<std::int64_t>(kMaxRetryAfterMs) ? kMaxRetryAfterMs
                                                                           : static_cast<std::uint32_t>(retryAfterMs);
    return wait;
}

std::int64_t ParseRetryAfterMs(const std::string& value, const std::string& date) {
    if (AllDigits(value)) {
        if (value.size() > 9) return kMaxRetryAfterMs;  // far beyond any bound
        return std::stoll(value) * 1000;
    }
    std::int64_t when = 0;
    std::int64_t now = 0;
    if (!ParseHttpDate(value, when) || !ParseHttpDate(date, now)) return -1;
    return when > now ? (when - now) * 1000 : 0;
}

bool ParseHttpDate(const std::string& text, std::int64_t& seconds) {
    char weekday[16] = {};
    char month[4] = {};
    char zone[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    int used = 0;
    const char* s = text.c_str();
    bool parsed = false;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (std::sscanf(s, "%15[A-Za-z], %2d %3s %4d %2d:%2d:%2d %3s%n", weekday, &day, month, &year, &hour, &minute,
                    &second, zone, &used) == 8 &&
        std::strlen(weekday) == 3) {
        parsed = true;
    } else if (std::sscanf(s, "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", weekday, &day, month, &year, &hour,
                           &minute, &second, zone, &used) == 8) {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year that
        // looks more than 50 years ahead is in the past century.
        year += year < 70 ? 2000 : 1900;
        parsed = true;
    } else if (std::sscanf(s, "%3s %3s %2d %2d:%2d:%2d %4d%n", weekday, month, &day, &hour, &minute, &second, &year,
                           &used) == 7) {
        // asctime: "Sun Nov  6 08:49:37 1994"
        std::strcpy(zone, "GMT");
        parsed = true;
    }
    if (!parsed || s[used] != '\0' || std::strcmp(zone, "GMT") != 0) return false;
    const int m = MonthOf(month);
    if (m == 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970) return false;
    seconds = DaysFromCivil(year, m, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

bool IsStrongLastModified(const std::string& lastModified, const std::string& date) {
    std::int64_t modified = 0;
    std::int64_t sent = 0;
    return ParseHttpDate(lastModified, modified) && ParseHttpDate(date, sent) && sent - modified >= 60;
}

}  // namespace quiv
