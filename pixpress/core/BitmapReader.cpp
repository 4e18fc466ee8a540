#include "BitmapReader.h"

#include <algorithm>
#include <limits>
#include <new>

namespace pixpress {
namespace {

std::uint32_t Le32(const std::uint8_t* p) {
  // Widened to unsigned before shifting: as an int, a top byte of 128 or more would be shifted
  // into the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Fields read from the information header: header size, width, height,
// bits per pixel.
constexpr std::size_t kUsedHeaderBytes = kBitmapHeadSize - kFileHeaderSize;

}  // namespace

std::uint32_t BitmapFileSizeField(const std::uint8_t* fileHeader) { return Le32(fileHeader + 2); }

BitmapStatus ParseBitmapHeader(const std::uint8_t* file, std::size_t headSize,
                               std::uint64_t fileLength, BitmapLayout& layout) {
  layout = BitmapLayout{};
  if (headSize < kFileHeaderSize || fileLength < kFileHeaderSize || file[0] != 'B' ||
      file[1] != 'M') {
    return BitmapStatus::NotBitmap;
  }
  const std::uint32_t fileSize = BitmapFileSizeField(file);
  // Keeps the subtraction for `body` from wrapping.
  if (fileSize < kFileHeaderSize) return BitmapStatus::BadLayout;
  if (fileSize > fileLength) return BitmapStatus::Truncated;

  const std::uint8_t* info = file + kFileHeaderSize;
  const std::size_t body = fileSize - kFileHeaderSize;
  if (body < kUsedHeaderBytes || headSize < kBitmapHeadSize) return BitmapStatus::Truncated;
  if (Le16(info + 14) != 24) return BitmapStatus::NotTrueColour;

  const std::uint32_t headerSize = Le32(info);
  const std::int32_t width = static_cast<std::int32_t>(Le32(info + 4));
  const std::int32_t height = static_cast<std::int32_t>(Le32(info + 8));
  // The upper limit also keeps `body - headerSize` below from wrapping.
  if (headerSize < kUsedHeaderBytes || headerSize > body) return BitmapStatus::BadLayout;
  // The smallest 32-bit value has no positive counterpart, so negating it would overflow.
  if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min()) {
    return BitmapStatus::BadLayout;
  }
  const bool topDown = height < 0;
  const std::int32_t rowsCount = topDown ? -height : height;
  if (width > kMaxDimension || rowsCount > kMaxDimension) return BitmapStatus::TooLarge;

  // Rows are padded to a multiple of 4 bytes: width 5 has 15 pixel bytes and a stride of 16, so
  // two rows need 16 + 15 = 31 bytes.
  const std::uint64_t stride = (std::uint64_t(width) * 3 + 3) / 4 * 4;
  // The last row's padding is never read, so it may be missing.
  const std::uint64_t needed = stride * std::uint64_t(rowsCount - 1) + std::uint64_t(width) * 3;
  if (needed > body - headerSize) return BitmapStatus::Truncated;

  layout.width = width;
  layout.height = rowsCount;
  layout.topDown = topDown;
  layout.stride = stride;
  layout.pixelsAt = kFileHeaderSize + std::uint64_t{headerSize};
  return BitmapStatus::Ok;
}

BitmapStatus ParseBitmap(const std::uint8_t* file, std::size_t size, PixelRows& rows) {
  rows = PixelRows{};
  BitmapLayout layout;
  const BitmapStatus status = ParseBitmapHeader(file, size, size, layout);
  if (status != BitmapStatus::Ok) return status;
  const std::uint8_t* pixels = file + layout.pixelsAt;
  rows.width = layout.width;
  rows.height = layout.height;
  if (layout.topDown) {
    rows.top = pixels;
    rows.rowStep = static_cast<std::ptrdiff_t>(layout.stride);
  } else {
    // The top row is stored last, so the rows below it are reached by stepping backwards.
    rows.top = pixels + layout.stride * std::uint64_t(layout.height - 1);
    rows.rowStep = -static_cast<std::ptrdiff_t>(layout.stride);
  }
  return BitmapStatus::Ok;
}

// Needs a count of at least 1. In a bottom-up file of 10 rows, rows 2 to 4 are stored rows 7 to 5:
// the span starts at stored row 5 and the top row lies two strides into it.
RowSpan LocateRows(const BitmapLayout& layout, int first, int count) {
  auto stored = [&](int row) {
    return layout.topDown ? std::uint64_t(row) : std::uint64_t(layout.height - 1 - row);
  };
  const std::uint64_t low = std::min(stored(first), stored(first + count - 1));
  const bool endsTheFile = low + std::uint64_t(count) == std::uint64_t(layout.height);
  RowSpan span;
  span.offset = layout.pixelsAt + layout.stride * low;
  span.size = layout.stride * std::uint64_t(count - 1) +
              (endsTheFile ? std::uint64_t(layout.width) * 3 : layout.stride);
  span.top = layout.topDown ? 0 : layout.stride * std::uint64_t(count - 1);
  span.rowStep = layout.topDown ? static_cast<std::ptrdiff_t>(layout.stride)
                                : -static_cast<std::ptrdiff_t>(layout.stride);
  return span;
}

std::size_t BitmapRowSource::BufferSize(int count) const {
  const std::uint64_t size = layout_.stride * std::uint64_t(count);
  // Too large to hold: the allocation fails.
  return size > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                        : static_cast<std::size_t>(size);
}

bool BitmapRowSource::ReadRows(int first, int count, std::uint8_t* buffer, PixelRows& rows) {
  if (first < 0 || count <= 0 || first + count > layout_.height) return false;
  const RowSpan span = LocateRows(layout_, first, count);
  if (span.size > std::numeric_limits<std::size_t>::max() ||
      !file_.ReadAt(span.offset, buffer, static_cast<std::size_t>(span.size))) {
    return false;
  }
  rows.width = layout_.width;
  rows.height = count;
  rows.top = buffer + span.top;
  rows.rowStep = span.rowStep;
  return true;
}

}  // namespace pixpress
