#pragma once
// The signed statement of the latest release ("latest-release.statement"
// under "/update/"): which release is the newest, the SHA-256 of its manifest,
// and until when the publisher vouches for that. A launcher reads it on every
// run, so that an update server that goes on answering "up to date" (or
// offering an older release) while a newer one is signed is noticed, and an
// old statement replayed is noticed once it has expired. The format is in
// docs/release-manifest.md.
//
// Plain computation over memory, like ReleaseManifest.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "update/ReleaseCrypto.h"

namespace quiv::release {

constexpr char kStatementHeader[] = "quiv-release-statement 1";
constexpr char kStatementFileName[] = "latest-release.statement";
// A larger reply is refused before it is looked at.
constexpr std::size_t kMaxStatementSize = 4096;
// The statement's times: 1970-01-01 to 9999-12-31, UTC.
constexpr std::int64_t kLatestTime = 253402300799;

struct ReleaseStatement {
    std::int32_t version = 0;
    Sha256Digest manifest{};   // SHA-256 of the whole file release-N.manifest, signature line included
    std::int64_t expires = 0;  // seconds since 1970-01-01 00:00:00 UTC
};

std::string FormatStatementBody(const ReleaseStatement& statement);
// The body against the grammar; does not look at any signature.
bool ParseStatementBody(const char* text, std::size_t size, ReleaseStatement& statement, std::string& reason);
// The signature first, then the body; nothing unsigned is parsed.
bool ReadSignedStatement(ReleaseCrypto& crypto, const PublicKey& key, const std::uint8_t* bytes, std::size_t size,
                         ReleaseStatement& statement, std::string& reason);

// Times as the statement writes them, "2025-07-01T12:00:00Z", and as
// messages show them, "2025-07-01 12:00:00 UTC". Seconds from 0 to
// kLatestTime; leap seconds are not written.
std::string FormatUtcTime(std::int64_t seconds);
std::string DescribeUtcTime(std::int64_t seconds);
bool ParseUtcTime(std::string_view text, std::int64_t& seconds);

// What a verified statement says about a run that the update server leaves at
// release `offered` (the release it installs, or the installed one when it
// says "up to date"), at time `now` of the launcher's clock: each finding is a
// text for the log line "Release Check Failed : %s". None when the statement
// is current and names no release above `offered`.
std::vector<std::string> JudgeStatement(const ReleaseStatement& statement, std::int32_t offered, std::int64_t now);

}  // namespace quiv::release
