#pragma once
// Arithmetic of the skinned progress bar: the filled width and the percentage.
// Both work on the fraction (position - lower) / (upper - lower) in double
// precision, so that the shown percentage is the truncated product of that
// fraction and 100 (position 29 of 0..100 reads 28%).

#include <cstdint>
#include <string>

namespace quiv::ui {

// (position - lower) / (upper - lower); 0 for an empty range (lower not below
// upper), which would otherwise divide by zero.
double BarFraction(std::int32_t position, std::int32_t lower, std::int32_t upper);

// clientWidth * fraction truncated toward zero, kept within the 32-bit range
// for positions far outside the range.
std::int32_t BarFilledWidth(std::int32_t position, std::int32_t lower, std::int32_t upper,
                            std::int32_t clientWidth);

// "%d%%" of fraction * 100 truncated toward zero ("37%", "150%").
std::string BarPercentText(std::int32_t position, std::int32_t lower, std::int32_t upper);

// The bar's answer to a text request: copies at most bufferSize - 1 bytes of
// text and a terminating NUL into buffer (nothing when bufferSize is 0) and
// returns the number of text bytes copied.
std::size_t CopyBarText(const std::string& text, char* buffer, std::size_t bufferSize);

}  // namespace quiv::ui
