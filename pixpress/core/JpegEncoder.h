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

// Avx2Fma: AVX2 with fused multiply-adds in the approximate fast paths.
enum class SimdLevel { Auto, Sse2, Avx2, Avx2Fma };

// Starts the encoder's threads in place of std::thread, for a host whose own
// threads start sooner. The encoder does not join them: it waits until each
// thread it started has returned from `run` and touches nothing of the
// encoder's after that; the starter keeps whatever runs after `run` (its own
// code) alive until the thread has ended.
class ThreadStarter {
 public:
  virtual ~ThreadStarter() = default;
  // Runs run(context) on a new thread; false when no thread could be started.
  virtual bool Start(void (*run)(void*), void* context) = 0;
};

struct EncodeOptions {
  // Threads that code bands; 0 chooses from the picture's size and the
  // processors this process may run on.
  int threads = 0;
  // Starts the threads; nullptr for std::thread.
  ThreadStarter* starter = nullptr;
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

// Where the encoder takes the picture's rows from, one band at a time.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Makes the `count` rows from top-down row `first` on available in `rows`
  // (its width and height are the band's). Bands are asked for from the top
  // down, each once. The rows of the bands before stay valid while this runs
  // and until the next call, as many as KeepBands asked for (one unless it
  // was called), so that the encoder can still work on them. False when the
  // rows cannot be had.
  virtual bool ReadRows(int first, int count, PixelRows& rows) = 0;

  // Asks the source to keep the rows of the last `bands` bands valid, each
  // read included (1 to 8); called before the first read.
  virtual void KeepBands(int bands) {}

  // A source that can read rows on several threads at once says so here;
  // the encoder's threads then read the rows they code themselves, each into
  // a buffer of its own: ReadPart reads rows [first, first + count) into
  // `buffer`, which holds PartSize(count) bytes, and describes them in
  // `rows`. Called at once from several threads for disjoint rows.
  virtual bool CanReadInParallel() const { return false; }
  virtual std::size_t PartSize(int count) const { return 0; }
  virtual bool ReadPart(int first, int count, std::uint8_t* buffer, PixelRows& rows) { return false; }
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
// band, whatever the picture's height. Nothing of the file is written before
// the first band has been read; on a failed read or write the output stops
// there, incomplete.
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

// Whether this processor and system can run the AVX2 code, and the AVX2 code
// with fused multiply-adds.
bool CpuHasAvx2();
bool CpuHasFma();

}  // namespace pixpress
