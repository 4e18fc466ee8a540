#include "BitmapReader.h"

#include <limits>

namespace pixpress {
namespace {

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Fields read from the information header: header size, width, height,
// bits per pixel.
constexpr std::size_t kUsedHeaderBytes = 16;

}  // namespace

std::uint32_t BitmapFileSizeField(const std::uint8_t* fileHeader) { return Le32(fileHeader + 2); }

BitmapStatus ParseBitmap(const std::uint8_t* file, std::size_t size, PixelRows& rows) {
  rows = PixelRows{};
  if (size < kFileHeaderSize || file[0] != 'B' || file[1] != 'M') return BitmapStatus::NotBitmap;
  const std::uint32_t fileSize = BitmapFileSizeField(file);
  if (fileSize < kFileHeaderSize) return BitmapStatus::BadLayout;
  if (fileSize > size) return BitmapStatus::Truncated;

  const std::uint8_t* info = file + kFileHeaderSize;
  const std::size_t body = fileSize - kFileHeaderSize;
  if (body < kUsedHeaderBytes) return BitmapStatus::Truncated;
  if (Le16(info + 14) != 24) return BitmapStatus::NotTrueColour;

  const std::uint32_t headerSize = Le32(info);
  const std::int32_t width = static_cast<std::int32_t>(Le32(info + 4));
  const std::int32_t height = static_cast<std::int32_t>(Le32(info + 8));
  if (headerSize < kUsedHeaderBytes || headerSize > body) return BitmapStatus::BadLayout;
  if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min()) {
    return BitmapStatus::BadLayout;
  }
  const bool topDown = height < 0;
  const std::int32_t rowsCount = topDown ? -height : height;
  if (width > kMaxDimension || rowsCount > kMaxDimension) return BitmapStatus::TooLarge;

  const std::uint64_t stride = (std::uint64_t(width) * 3 + 3) / 4 * 4;
  // The last row's padding is never read, so it may be missing.
  const std::uint64_t needed = stride * std::uint64_t(rowsCount - 1) + std::uint64_t(width) * 3;
  if (needed > body - headerSize) return BitmapStatus::Truncated;

  const std::uint8_t* pixels = info + headerSize;
  rows.width = width;
  rows.height = rowsCount;
  if (topDown) {
    rows.top = pixels;
    rows.rowStep = static_cast<std::ptrdiff_t>(stride);
  } else {
    rows.top = pixels + stride * std::uint64_t(rowsCount - 1);
    rows.rowStep = -static_cast<std::ptrdiff_t>(stride);
  }
  return BitmapStatus::Ok;
}

}  // namespace pixpress
