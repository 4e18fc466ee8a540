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

enum class SimdLevel { Auto, Sse2, Avx2 };

struct EncodeOptions {
  // Worker threads for the transform; 0 chooses one per processor.
  int threads = 0;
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

enum class EncodeResult { Ok, BadDimensions, OutOfMemory };

// Encodes the picture into `out` (replaced): a complete file from the
// start-of-image to the end-of-image marker. On failure `out` is left empty.
EncodeResult EncodeJpeg(const PixelRows& pixels, std::vector<std::uint8_t>& out,
                        const EncodeOptions& options = {}, EncodeStats* stats = nullptr);

// The plain encoder: every coefficient by the direct 64-term single-precision
// sum, every bit through the one-bit writer. It defines the output that
// EncodeJpeg must reproduce byte for byte.
EncodeResult EncodeJpegReference(const PixelRows& pixels, std::vector<std::uint8_t>& out);

// Whether this processor and system can run the AVX2 code.
bool CpuHasAvx2();

}  // namespace pixpress
