#pragma once
// The arithmetic of a download run: the progress the worker measures, the
// percentages shown of it, the transfer-rate window, the status text, the
// main window's packing of the shown values into its progress message, and
// the HTTP port taken from the server's reply.

#include <cstddef>
#include <cstdint>

namespace quiv {

constexpr std::uint32_t kRateWindowMs = 8000;

// Bytes per window and the window's start, as the worker keeps them.
struct RateWindow {
    std::uint32_t rateBytes = 0;    // bytes of the last closed window with bytes in it
    std::uint32_t windowBytes = 0;  // bytes since windowStart
    std::uint32_t windowStart = 0;  // tick count in ms
};

// Counts n received bytes at tick now; closes the window when more than
// kRateWindowMs have passed (tick counts wrap around, so the difference is
// taken modulo 2^32). A window without bytes keeps the previous rate.
void CountReceived(RateWindow& rate, std::uint32_t n, std::uint32_t now);

// Where a transfer stands, as the worker measures it after every block.
struct ProgressReport {
    int fileIndex = 0;          // the file's place in the list
    const char* fileName = "";  // its listed name, valid during the report only
    float fileFraction = 0;     // bytes of the file here / its listed size; 0 for no size, above 1 when overlong
    float totalFraction = 0;    // bytes of the run done / all listed; 0 for nothing listed
    float minutesLeft = 0;      // at the last window's rate; 0 while no rate is known
};

ProgressReport MeasureProgress(std::int64_t doneBytes, std::int64_t totalBytes, std::int64_t position,
                               std::int32_t listedSize, std::uint32_t rateBytes);

// The progress as the window shows it: whole percentages, truncated.
struct ProgressValues {
    int filePercent = 0;
    int totalPercent = 0;
    int minutes100 = 0;  // minutes left times 100, 0 while no rate is known
};

// minutes100 keeps only its low 16 bits, as the window's message carries it.
ProgressValues ShownProgress(const ProgressReport& report);

// ShownProgress of MeasureProgress. The byte counts are 64-bit: a run may
// move more than 2 GiB in all.
ProgressValues ComputeProgress(std::int64_t doneBytes, std::int64_t totalBytes, std::int64_t position,
                               std::int32_t listedSize, std::uint32_t rateBytes);

// The main window's progress message.
// wparam: file percentage in bits 16-31, file index in bits 0-15;
// lparam: total percentage in bits 16-31, minutes x 100 in bits 0-15.
struct PackedProgress {
    std::uint32_t wparam;
    std::uint32_t lparam;
};
PackedProgress PackProgress(const ProgressValues& values, int fileIndex);

struct UnpackedProgress {
    int filePercent;  // capped at 100
    int fileIndex;
    int totalPercent;  // capped at 100
    int minutes100;
};
UnpackedProgress UnpackProgress(std::uint32_t wparam, std::uint32_t lparam);

// "name (45%) - Total 12.34 min left..." or, while no rate is known,
// "name (45%)"; name is the display name of the listed file.
void FormatProgressText(const char* listedName, int filePercent, int minutes100, char* out, std::size_t outSize);

// The port of the HTTP connection: the reply's value when it is a port
// number, else the default HTTP port.
std::uint16_t HttpPortFromReply(std::int32_t portValue);

}  // namespace quiv
