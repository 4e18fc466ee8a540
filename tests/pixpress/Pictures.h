// Test pictures made on the spot, and bitmap files built from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/JpegEncoder.h"

namespace pixpress_test {

// Top-down rows of blue, green, red bytes, packed.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgr;

  pixpress::PixelRows Rows() const {
    return {bgr.data(), static_cast<std::ptrdiff_t>(width) * 3, width, height};
  }
  std::uint8_t* At(int x, int y) { return &bgr[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

enum class Kind { Random, Smooth, Flat, HighContrast, Photo, Primaries };
const char* KindName(Kind kind);

Picture MakePicture(Kind kind, int width, int height, std::uint32_t seed);
Picture Filled(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r);

struct BitmapLayout {
  bool topDown = false;
  std::uint16_t bitsPerPixel = 24;
  std::uint32_t headerSize = 40;
  // Bytes between the information header and the pixel rows that the pixel
  // data offset claims (readers take the rows from right after the header).
  std::uint32_t gap = 0;
};
std::vector<std::uint8_t> MakeBitmapFile(const Picture& picture, const BitmapLayout& layout = {});

void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value);
void PutLe16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value);

// Offset of the entropy-coded data in every file the encoder writes.
constexpr std::size_t kScanStart = 593;

// The entropy-coded bytes (between the scan header and the end marker).
std::vector<std::uint8_t> ScanData(const std::vector<std::uint8_t>& jpeg);

std::string Hex(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count);

}  // namespace pixpress_test
