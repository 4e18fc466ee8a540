#include "update/ReleaseStatement.h"

#include <cstdio>

#include "update/ReleaseManifest.h"
#include "update/SignedText.h"

namespace quiv::release {
namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back (the civil-from-days algorithm; eras of 400 years).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

bool IsLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(std::int64_t year, unsigned month) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

std::string Format(std::int64_t seconds, const char* pattern) {
    if (seconds < 0) seconds = 0;
    if (seconds > kLatestTime) seconds = kLatestTime;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(seconds / 86400, year, month, day);
    const std::int64_t inDay = seconds % 86400;
    char text[40];
    std::snprintf(text, sizeof text, pattern, static_cast<int>(year), month, day, static_cast<int>(inDay / 3600),
                  static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60));
    return text;
}

struct StatementParser {
    ReleaseStatement& statement;
    std::string& reason;

    bool Fail(int line, const std::string& what) {
        reason = "statement line " + std::to_string(line) + ": " + what;
        return false;
    }

    bool Line(std::string_view line, int number) {
        LineReader reader(line);
        std::int64_t value = 0;
        switch (number) {
            case 1:
                if (line != kStatementHeader)
                    return Fail(number, std::string("not a release statement (first line must be \"") +
                                            kStatementHeader + "\")");
                return true;
            case 2:
                if (!reader.Keyword("version ") || !reader.Number(kMaxReleaseNumber, value) || !reader.AtEnd())
                    return Fail(number, "expected \"version N\" (N from 0 to 999999999)");
                statement.version = static_cast<std::int32_t>(value);
                return true;
            case 3:
                if (!reader.Keyword("manifest ") || !reader.Digest(statement.manifest) || !reader.AtEnd())
                    return Fail(number, "expected \"manifest\" and 64 lower-case hexadecimal digits");
                return true;
            case 4:
                if (!reader.Keyword("expires ") || !ParseUtcTime(reader.Rest(), statement.expires))
                    return Fail(number, "expected \"expires YYYY-MM-DDTHH:MM:SSZ\"");
                return true;
            default:
                return Fail(number, "nothing may follow the expires line but the signature");
        }
    }
};

}  // namespace

std::string FormatUtcTime(std::int64_t seconds) { return Format(seconds, "%04d-%02u-%02uT%02d:%02d:%02dZ"); }

std::string DescribeUtcTime(std::int64_t seconds) { return Format(seconds, "%04d-%02u-%02u %02d:%02d:%02d UTC"); }

bool ParseUtcTime(std::string_view text, std::int64_t& seconds) {
    // Exactly "YYYY-MM-DDTHH:MM:SSZ": every digit where it belongs.
    static constexpr char kPattern[] = "0000-00-00T00:00:00Z";
    if (text.size() != sizeof kPattern - 1) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (kPattern[i] == '0' ? !IsDigit(text[i]) : text[i] != kPattern[i]) return false;
    auto number = [&](std::size_t at, std::size_t length) {
        std::int64_t value = 0;
        for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const std::int64_t year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const std::int64_t hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (year < 1970 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 || second > 59)
        return false;
    seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
              minute * 60 + second;
    return true;
}

std::string FormatStatementBody(const ReleaseStatement& statement) {
    return std::string(kStatementHeader) + "\n" + "version " + std::to_string(statement.version) + "\n" +
           "manifest " + DigestHex(statement.manifest) + "\n" + "expires " + FormatUtcTime(statement.expires) + "\n";
}

bool ParseStatementBody(const char* text, std::size_t size, ReleaseStatement& statement, std::string& reason) {
    statement = ReleaseStatement();
    StatementParser parser{statement, reason};
    int lines = 0;
    if (!ForEachLine(text, size, "statement", reason, [&](std::string_view line, int number) {
            lines = number;
            return parser.Line(line, number);
        }))
        return false;
    if (lines < 4) {
        reason = "statement ends before its expires line";
        return false;
    }
    return true;
}

bool ReadSignedStatement(ReleaseCrypto& crypto, const PublicKey& key, const std::uint8_t* bytes, std::size_t size,
                         ReleaseStatement& statement, std::string& reason) {
    std::size_t bodySize = 0;
    if (!VerifySignedText(crypto, key, "statement", kMaxStatementSize, bytes, size, bodySize, reason)) return false;
    return ParseStatementBody(reinterpret_cast<const char*>(bytes), bodySize, statement, reason);
}

std::vector<std::string> JudgeStatement(const ReleaseStatement& statement, std::int32_t offered, std::int64_t now) {
    std::vector<std::string> findings;
    if (now >= statement.expires)
        findings.push_back("the signed statement of release " + std::to_string(statement.version) + " expired on " +
                           DescribeUtcTime(statement.expires));
    if (statement.version > offered)
        findings.push_back("release " + std::to_string(statement.version) + " is signed, the update server offers " +
                           std::to_string(offered));
    return findings;
}

}  // namespace quiv::release
