#pragma once
// Checking a whole archive: every listing from the root is walked once and its
// structure checked, and every file is inflated with zlib's streaming
// interface, so that stored sizes, stream ends, Adler-32 trailers and
// unpacked sizes are checked exactly, and everything unusual is reported.
// Used by cvftool verify. A downloaded patch is checked with CheckPatch
// (ArchivePatchCheck.h), which refuses only what would harm a merge.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "archive/ResourceArchive.h"

namespace quiv::archive {

// What a fault of the archive object means, for messages.
const char* DescribeFault(ArchiveFault fault);
// The same, with the offset of the record at fault when there is one.
std::string DescribeLastFault(const ResourceArchive& archive);

struct VerifySummary {
    int problems = 0;
    unsigned directories = 0;
    unsigned files = 0;
    unsigned long long liveBytes = 0;  // signature, reachable records and stored bytes
};

// Called for each problem found: where (an archive path) and what.
using ProblemSink = std::function<void(const std::string& where, const std::string& what)>;

// What inflating stored bytes as one zlib stream shows: `damage` empty when
// the stream ends whole (with its Adler-32 trailer checked); `consumed`
// bytes make up the stream (fewer than given when bytes follow its end);
// `inflated` is the number of bytes it gave.
struct StreamCheck {
    std::string damage;
    std::size_t consumed = 0;
    std::uint64_t inflated = 0;
};
StreamCheck CheckZlibStream(const std::uint8_t* bytes, std::size_t count);

// Called after each file was checked, with its record's and stored bytes:
// for a progress report.
using ProgressSink = std::function<void(std::uint64_t bytes)>;

// Checks an open archive whole. A listing reached twice is a problem and is
// not walked again, so a damaged tree costs time linear in the file.
VerifySummary VerifyArchive(ResourceArchive& archive, const ProblemSink& onProblem,
                            const ProgressSink& onProgress = {});

}  // namespace quiv::archive
