/*
 * Forms each of the three components as a weighted sum of the pixel's channels, and ToByte makes a
 * byte of each.
 */
#include "ColourConversion.h"

namespace pixpress {
namespace {

std::uint8_t ToByte(float v) {
  if (v > 255.0f) v = 255.0f;
  if (v < 0.0f) v = 0.0f;
  return static_cast<std::uint8_t>(static_cast<int>(v));
}

}  // namespace

Ycc ConvertPixel(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  const double R = r, G = g, B = b;
  const float y = static_cast<float>(double{0.299f} * R + double{0.587f} * G + double{0.114f} * B);
  // Pure blue gives 127.5 + 128 = 255.5 here, which the clamp brings down to 255.
  const float cb = static_cast<float>(double{-0.1687f} * R - double{0.3313f} * G +
                                      double{0.5f} * B + 128.0);
  const float cr = static_cast<float>(double{0.5f} * R - double{0.4187f} * G -
                                      double{0.0813f} * B + 128.0);
  return {ToByte(y), ToByte(cb), ToByte(cr)};
}

}  // namespace pixpress
