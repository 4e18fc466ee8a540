#include "update/DownloadProgress.h"

#include <cstdio>

#include "update/ListedNames.h"

namespace quiv {
namespace {

int TruncatedPercent(float fraction) {
    const float percent = fraction * 100.0f;
    // The negated test also sends NaN to 0; the upper clamp keeps the result within the 16 bits it
    // gets in the message.
    if (!(percent > 0.0f)) return 0;
    if (percent >= 65535.0f) return 65535;
    return static_cast<int>(percent);
}

int Cap100(int percent) { return percent > 100 ? 100 : percent; }

}  // namespace

void CountReceived(RateWindow& rate, std::uint32_t n, std::uint32_t now) {
    rate.windowBytes += n;
    if (now - rate.windowStart > kRateWindowMs) {
        if (rate.windowBytes > 0) rate.rateBytes = rate.windowBytes;
        rate.windowBytes = 0;
        rate.windowStart = now;
    }
}

ProgressReport MeasureProgress(std::int64_t doneBytes, std::int64_t totalBytes, std::int64_t position,
                               std::int32_t listedSize, std::uint32_t rateBytes) {
    ProgressReport report;
    if (totalBytes > 0) report.totalFraction = static_cast<float>(static_cast<double>(doneBytes) / totalBytes);
    if (listedSize > 0) report.fileFraction = static_cast<float>(static_cast<double>(position) / listedSize);
    if (rateBytes > 0) {
        const float bytesLeft = static_cast<float>(totalBytes - doneBytes);
        report.minutesLeft = bytesLeft / (static_cast<float>(rateBytes) * 0.125f) * 0.016666668f;
    }
    return report;
}

ProgressValues ShownProgress(const ProgressReport& report) {
    ProgressValues values;
    values.totalPercent = TruncatedPercent(report.totalFraction);
    values.filePercent = TruncatedPercent(report.fileFraction);
    const float scaled = report.minutesLeft * 100.0f;
    // Only the low 16 bits travel; a value out of the integer range has no
    // meaningful low bits, so it is clamped first.
    const std::int64_t whole =
        !(scaled > 0.0f) ? 0 : scaled >= 2147483647.0f ? 2147483647 : static_cast<std::int64_t>(scaled);
    values.minutes100 = static_cast<int>(whole & 0xFFFF);
    return values;
}

ProgressValues ComputeProgress(std::int64_t doneBytes, std::int64_t totalBytes, std::int64_t position,
                               std::int32_t listedSize, std::uint32_t rateBytes) {
    return ShownProgress(MeasureProgress(doneBytes, totalBytes, position, listedSize, rateBytes));
}

PackedProgress PackProgress(const ProgressValues& values, int fileIndex) {
    PackedProgress packed;
    // File 3 at 45% gives 0x002D0003.
    packed.wparam = (static_cast<std::uint32_t>(values.filePercent & 0xFFFF) << 16) |
                    (static_cast<std::uint32_t>(fileIndex) & 0xFFFF);
    packed.lparam = (static_cast<std::uint32_t>(values.totalPercent & 0xFFFF) << 16) |
                    (static_cast<std::uint32_t>(values.minutes100) & 0xFFFF);
    return packed;
}

UnpackedProgress UnpackProgress(std::uint32_t wparam, std::uint32_t lparam) {
    return UnpackedProgress{Cap100(static_cast<int>(wparam >> 16)), static_cast<int>(wparam & 0xFFFF),
                            Cap100(static_cast<int>(lparam >> 16)), static_cast<int>(lparam & 0xFFFF)};
}

void FormatProgressText(const char* listedName, int filePercent, int minutes100, char* out, std::size_t outSize) {
    char name[16];
    DisplayName(listedName, name);
    // A zero also stands for less than a hundredth of a minute left, and then the time is left out
    // too.
    if (minutes100 != 0)
        std::snprintf(out, outSize, "%s (%d%%) - Total %.2f min left...", name, filePercent, minutes100 * 0.01);
    else
        std::snprintf(out, outSize, "%s (%d%%)", name, filePercent);
}

std::uint16_t HttpPortFromReply(std::int32_t portValue) {
    if (portValue >= 1 && portValue <= 65535) return static_cast<std::uint16_t>(portValue);
    return 80;
}

}  // namespace quiv
