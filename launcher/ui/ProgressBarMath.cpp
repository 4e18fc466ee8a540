/*
 * Turns a bar position into a width or a percentage text through one shared fraction, which is not
 * limited to 0..1, and copies the text into caller buffers.
 */
#include "ui/ProgressBarMath.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace quiv::ui {

namespace {
std::int32_t TruncateToInt32(double v) {
    if (std::isnan(v)) return 0;
    // Limits come before the cast, since converting a double outside the integer's range is
    // undefined.
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(v);
}
}  // namespace

double BarFraction(std::int32_t position, std::int32_t lower, std::int32_t upper) {
    if (lower >= upper) return 0.0;
    // Widened before subtracting, so that extreme bounds cannot overflow 32 bits.
    return (double(position) - double(lower)) / (double(upper) - double(lower));
}

std::int32_t BarFilledWidth(std::int32_t position, std::int32_t lower, std::int32_t upper,
                            std::int32_t clientWidth) {
    return TruncateToInt32(BarFraction(position, lower, upper) * double(clientWidth));
}

std::string BarPercentText(std::int32_t position, std::int32_t lower, std::int32_t upper) {
    char text[16];
    std::snprintf(text, sizeof text, "%d%%", TruncateToInt32(BarFraction(position, lower, upper) * 100.0));
    return text;
}

std::size_t CopyBarText(const std::string& text, char* buffer, std::size_t bufferSize) {
    if (bufferSize == 0 || buffer == nullptr) return 0;
    // One byte is kept for the NUL: "abcd" into 4 bytes copies "abc" and returns 3.
    std::size_t n = text.size() < bufferSize - 1 ? text.size() : bufferSize - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n;
}

}  // namespace quiv::ui
