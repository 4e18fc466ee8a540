// Reading an uncompressed 24-bit bitmap file held in memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "JpegEncoder.h"

namespace pixpress {

constexpr std::size_t kFileHeaderSize = 14;

enum class BitmapStatus {
  Ok,
  NotBitmap,      // no "BM" at the start, or fewer than 14 bytes
  Truncated,      // the file holds less than its size field or its rows need
  NotTrueColour,  // bits per pixel other than 24
  BadLayout,      // header size, width or height that cannot describe a picture
  TooLarge,       // wider or taller than the frame header can carry
};

// The 32-bit file size field of a bitmap file header (bytes 2 to 5).
std::uint32_t BitmapFileSizeField(const std::uint8_t* fileHeader);

// Checks the file and describes its pixels as top-down rows pointing into
// `file`. `size` is the number of bytes available; only the first "file
// size" bytes are used. Rows are taken to start right after the information
// header; a negative height marks a top-down bitmap.
BitmapStatus ParseBitmap(const std::uint8_t* file, std::size_t size, PixelRows& rows);

}  // namespace pixpress
