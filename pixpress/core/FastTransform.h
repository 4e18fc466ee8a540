// The colour conversion, forward transform and quantisation of the encoder's
// units, decided from a fast single-precision transform and an error bound,
// with the exact 64-term sum for the coefficients the bound cannot decide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "JpegEncoder.h"

namespace pixpress {
namespace fast {

// Where a block's quantised coefficient of vertical frequency u and
// horizontal frequency v lies among its 64 values: the order in which the
// vector kernels store them. The horizontal frequencies go in pairs (0, 4),
// (2, 6), (1, 3), (5, 7), 16 places a pair: the first four vertical
// frequencies of the pair's first, of its second, then the last four of each.
constexpr int kPairOf[8] = {0, 2, 1, 2, 0, 3, 1, 3};
constexpr int kSlotOf[8] = {0, 0, 0, 1, 1, 0, 1, 1};
constexpr int CoefficientPlace(int u, int v) {
  return 16 * kPairOf[v] + 8 * (u / 4) + 4 * kSlotOf[v] + u % 4;
}

// A coefficient left for the exact sum: a copy of its block's samples, its
// frequencies and where its quantised value goes.
struct ExactJob {
  std::int16_t samples[64];
  std::int16_t* dest;
  std::uint8_t u, v, chroma;
};

using ExactLanesFn = void (*)(ExactJob* jobs, std::size_t count);

// Jobs wait here until a full set of lanes can be summed at once.
class ExactQueue {
 public:
  static constexpr std::size_t kCapacity = 64;
  explicit ExactQueue(ExactLanesFn lanes) : lanes_(lanes) {}
  ExactJob& Add() {
    if (count_ == kCapacity) Flush();
    ++total_;
    return jobs_[count_++];
  }
  void Flush() {
    if (count_ != 0) lanes_(jobs_, count_);
    count_ = 0;
  }
  std::uint64_t total() const { return total_; }
  // A new call: its own lanes and count.
  void Restart(ExactLanesFn lanes) {
    lanes_ = lanes;
    count_ = 0;
    total_ = 0;
  }

 private:
  ExactLanesFn lanes_;
  ExactJob jobs_[kCapacity];
  std::size_t count_ = 0;
  std::uint64_t total_ = 0;
};

// Converts `count` pixels of blue, green, red bytes to Y, Cb and Cr samples
// (whole numbers from 0 to 255, as floats; the transform takes off the level
// shift of 128).
using ConvertRowFn = void (*)(const std::uint8_t* bgr, int count, float* y, float* cb, float* cr);

// Transforms `units` units whose samples lie in three planes of eight rows
// each (Y rows 0 to 7, Cb rows 8 to 15, Cr rows 16 to 23, `stride` floats
// from one row to the next, 32-byte aligned), unit i in columns 8 i to
// 8 i + 7, into 192 quantised coefficients a unit at `out` (Y, Cb, Cr, each
// in the order of CoefficientPlace). Coefficients that need the exact sum are
// queued and written into `out` when the queue is flushed.
using TransformFn = void (*)(const float* planes, std::ptrdiff_t stride, std::size_t units,
                             std::int16_t* out, ExactQueue& queue, bool exactEverywhere);

struct Kernels {
  ConvertRowFn convertRow;
  TransformFn transform;
  ExactLanesFn exactLanes;
  SimdLevel level;
};

// The kernels for `requested` (Auto: AVX2 when the processor has it). A
// request for AVX2 on a processor without it gets SSE2.
Kernels SelectKernels(SimdLevel requested);

}  // namespace fast
}  // namespace pixpress
