#include "BitmapReader.h"

#include <algorithm>
#include <limits>
#include <new>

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
  if (fileSize < kFileHeaderSize) return BitmapStatus::BadLayout;
  if (fileSize > fileLength) return BitmapStatus::Truncated;

  const std::uint8_t* info = file + kFileHeaderSize;
  const std::size_t body = fileSize - kFileHeaderSize;
  if (body < kUsedHeaderBytes || headSize < kBitmapHeadSize) return BitmapStatus::Truncated;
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
    rows.top = pixels + layout.stride * std::uint64_t(layout.height - 1);
    rows.rowStep = -static_cast<std::ptrdiff_t>(layout.stride);
  }
  return BitmapStatus::Ok;
}

std::uint64_t BitmapRowSource::Stored(int row) const {
  return layout_.topDown ? std::uint64_t(row) : std::uint64_t(layout_.height - 1 - row);
}

std::uint64_t BitmapRowSource::StoredBytes(std::uint64_t low, int count) const {
  const bool endsTheFile = low + std::uint64_t(count) == std::uint64_t(layout_.height);
  return layout_.stride * std::uint64_t(count - 1) +
         (endsTheFile ? std::uint64_t(layout_.width) * 3 : layout_.stride);
}

bool BitmapRowSource::PlaceRows(int first, int count, PixelRows& rows) {
  placed_ = nullptr;
  if (first < 0 || count <= 0 || first + count > layout_.height) return false;
  // The band's rows lie together in the file: stored rows [low, low + count).
  const std::uint64_t low = std::min(Stored(first), Stored(first + count - 1));
  const std::uint64_t bytes = StoredBytes(low, count);
  if (bytes > std::numeric_limits<std::size_t>::max()) return false;
  Buffer& buffer = buffers_[next_];
  next_ ^= 1;
  if (buffer.size < bytes) {
    buffer.data.reset();
    buffer.data.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(bytes)]);
    buffer.size = buffer.data ? static_cast<std::size_t>(bytes) : 0;
    if (!buffer.data) return false;
  }
  placed_ = buffer.data.get();
  placedLow_ = low;
  placedFirst_ = first;
  placedCount_ = count;
  rows.width = layout_.width;
  rows.height = count;
  if (layout_.topDown) {
    rows.top = placed_;
    rows.rowStep = static_cast<std::ptrdiff_t>(layout_.stride);
  } else {
    rows.top = placed_ + layout_.stride * std::uint64_t(count - 1);
    rows.rowStep = -static_cast<std::ptrdiff_t>(layout_.stride);
  }
  return true;
}

bool BitmapRowSource::FillRows(int first, int count) {
  if (placed_ == nullptr || count <= 0 || first < placedFirst_ ||
      first + count > placedFirst_ + placedCount_) {
    return false;
  }
  const std::uint64_t low = std::min(Stored(first), Stored(first + count - 1));
  return file_.ReadAt(layout_.pixelsAt + layout_.stride * low,
                      placed_ + layout_.stride * (low - placedLow_),
                      static_cast<std::size_t>(StoredBytes(low, count)));
}

bool BitmapRowSource::ReadRows(int first, int count, PixelRows& rows) {
  return PlaceRows(first, count, rows) && FillRows(first, count);
}

}  // namespace pixpress
