// Baseline JPEG encoding of 24-bit pictures: three components (Y, Cb, Cr),
// no subsampling, fixed tables, one interleaved scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixpress {

// Top-down rows of blue, green, red bytes. `rowStep` is the distance in bytes
// from one row to the row below it (negative for a bottom-up bitmap).
struct PixelRows {
  const std::uint8_t* top = nullptr;
  std::ptrdiff_t rowStep = 0;
  int width = 0;
  int height = 0;
};

// The largest dimension the frame header can carry.
constexpr int kMaxDimension = 65535;

// Avx2Fma: AVX2 with fused multiply-adds in the approximate fast paths;
// Avx512: AVX-512 (F, BW, DQ, VL, CD, VBMI, VBMI2), two blocks at a time.
enum class SimdLevel { Auto, Sse2, Avx2, Avx2Fma, Avx512 };

class ThreadPool;

struct EncodeOptions {
  // Threads that code bands, the calling one included; 0 chooses from the
  // picture's size and the processors this process may run on. A number
  // given here is waited for: every thread takes part.
  int threads = 0;
  // Where the other threads come from; nullptr for DefaultPool().
  ThreadPool* pool = nullptr;
  // Processors the process may run on, as the caller knows them; 0 asks the
  // system.
  int processors = 0;
  // Block rows a band holds at most; 0 chooses from the picture's width.
  int bandBlockRows = 0;
  SimdLevel simd = SimdLevel::Auto;
  // Sends every coefficient through the exact summation lanes instead of
  // deciding it from the error interval (for tests of those lanes).
  bool exactEverywhere = false;
};

struct EncodeStats {
  std::uint64_t coefficients = 0;
  // Coefficients whose interval straddled a quantisation step and that were
  // computed by the exact summation.
  std::uint64_t exactSums = 0;
  int threadsUsed = 0;
  SimdLevel simdUsed = SimdLevel::Sse2;
};

enum class EncodeResult { Ok, BadDimensions, OutOfMemory, ReadFailed, WriteFailed };

// Where the encoder takes the picture's rows from, a part at a time.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // The bytes ReadRows needs in its buffer for `count` rows; 0 for a source
  // whose rows lie in memory already.
  virtual std::size_t BufferSize(int count) const = 0;
  // Makes rows [first, first + count) (top-down numbers) available in
  // `rows` (its width and height those of the part): read into `buffer`,
  // which holds BufferSize(count) bytes, or where they lie. False when the
  // rows cannot be had.
  virtual bool ReadRows(int first, int count, std::uint8_t* buffer, PixelRows& rows) = 0;
  // Whether ReadRows may run on several threads at once, for rows apart;
  // the encoder's threads then read the rows they code themselves.
  virtual bool CanReadInParallel() const { return false; }
};

// Where the encoded bytes go, in file order.
class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  virtual bool Write(const std::uint8_t* data, std::size_t size) = 0;
};

// Encodes a `width` x `height` picture band by band: the rows of a band of
// block rows are read, converted, transformed, coded and written before the
// next band is read. Memory is a fixed amount plus a small multiple of one
// band, whatever the picture's height; the buffers are kept for the next
// call (at most a few mebibytes, see ReleaseKeptBuffers). Nothing of the
// file is written before the first band has been read; on a failed read or
// write the output stops there, incomplete. Calls on several threads at
// once do not meet.
EncodeResult EncodeJpegStream(int width, int height, RowSource& source, ByteOutput& out,
                              const EncodeOptions& options = {}, EncodeStats* stats = nullptr);

// Encodes rows held in memory into `out` (replaced): a complete file from the
// start-of-image to the end-of-image marker. On failure `out` is left empty.
EncodeResult EncodeJpeg(const PixelRows& pixels, std::vector<std::uint8_t>& out,
                        const EncodeOptions& options = {}, EncodeStats* stats = nullptr);

// The plain encoder: every coefficient by the direct 64-term single-precision
// sum, every bit through the one-bit writer. It defines the output that
// EncodeJpeg must reproduce byte for byte.
EncodeResult EncodeJpegReference(const PixelRows& pixels, std::vector<std::uint8_t>& out);

// Frees the buffers kept from earlier calls (those of calls running now stay
// theirs).
void ReleaseKeptBuffers();
// The bytes of the buffers kept now.
std::size_t KeptBufferBytes();

// Whether this processor and system can run the AVX2 code, and the AVX2 code
// with fused multiply-adds (asked once).
bool CpuHasAvx2();
bool CpuHasFma();
bool CpuHasAvx512();

}  // namespace pixpress
