#pragma once

#include <cstdint>

namespace pixpress {

// One pixel from blue, green, red to Y, Cb, Cr bytes: single-precision
// coefficients, sums formed in double, each result rounded to single
// precision, clamped to 0..255 and truncated.
struct Ycc {
  std::uint8_t y, cb, cr;
};
Ycc ConvertPixel(std::uint8_t b, std::uint8_t g, std::uint8_t r);

}  // namespace pixpress
