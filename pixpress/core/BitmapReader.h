// Reading uncompressed 24-bit bitmap files: the headers, and the pixel rows
// band by band from the file or from memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "JpegEncoder.h"

namespace pixpress {

constexpr std::size_t kFileHeaderSize = 14;
// The bytes the header check reads: the file header and the used fields of
// the information header.
constexpr std::size_t kBitmapHeadSize = kFileHeaderSize + 16;

enum class BitmapStatus {
  Ok,
  NotBitmap,      // no "BM" at the start, or fewer than 14 bytes
  Truncated,      // the file holds less than its size field or its rows need
  NotTrueColour,  // bits per pixel other than 24
  BadLayout,      // header size, width or height that cannot describe a picture
  TooLarge,       // wider or taller than the frame header can carry
};

// Where a bitmap's rows lie in its file.
struct BitmapLayout {
  int width = 0;
  int height = 0;
  bool topDown = false;
  std::uint64_t stride = 0;    // bytes from one stored row to the next
  std::uint64_t pixelsAt = 0;  // file offset of the first stored row
};

// The 32-bit file size field of a bitmap file header (bytes 2 to 5).
std::uint32_t BitmapFileSizeField(const std::uint8_t* fileHeader);

// Checks the headers of a file of `fileLength` bytes whose first `headSize`
// bytes are at `head` (all of them, or at least kBitmapHeadSize). Only the
// first "file size" bytes count; rows are taken to start right after the
// information header; a negative height marks a top-down bitmap. Every row
// the layout describes lies inside the file (the last row's padding may be
// missing), so nothing is allocated for a picture the file does not hold.
BitmapStatus ParseBitmapHeader(const std::uint8_t* head, std::size_t headSize,
                               std::uint64_t fileLength, BitmapLayout& layout);

// The same check on a whole file held in memory, describing its pixels as
// top-down rows pointing into `file`.
BitmapStatus ParseBitmap(const std::uint8_t* file, std::size_t size, PixelRows& rows);

// Where rows [first, first + count) (top-down numbers) of a checked bitmap
// lie in its file: `size` bytes from `offset` (the stored rows lie together;
// the last row of the file may lack its padding), the top row `top` bytes
// into them, and `rowStep` bytes from one row to the row below it.
struct RowSpan {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t top = 0;
  std::ptrdiff_t rowStep = 0;
};
RowSpan LocateRows(const BitmapLayout& layout, int first, int count);

// Reads at a position of a file.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Exactly `size` bytes from `offset` into `data`, or false.
  virtual bool ReadAt(std::uint64_t offset, std::uint8_t* data, std::size_t size) = 0;
  // Whether ReadAt may run on several threads at once.
  virtual bool ConcurrentReads() const { return false; }
};

// The rows of a checked bitmap file, read a part at a time into the
// caller's buffer: a bottom-up file from its end backwards, a top-down file
// from its start.
class BitmapRowSource : public RowSource {
 public:
  BitmapRowSource(RandomAccessFile& file, const BitmapLayout& layout)
      : file_(file), layout_(layout) {}
  std::size_t BufferSize(int count) const override;
  bool ReadRows(int first, int count, std::uint8_t* buffer, PixelRows& rows) override;
  bool CanReadInParallel() const override { return file_.ConcurrentReads(); }

 private:
  RandomAccessFile& file_;
  BitmapLayout layout_;
};

}  // namespace pixpress
