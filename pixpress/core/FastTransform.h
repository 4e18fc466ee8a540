// The forward transform and quantisation of one block, decided from a fast
// single-precision transform and an error bound, with the exact 64-term sum
// for the coefficients the bound cannot decide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "JpegEncoder.h"

namespace pixpress {
namespace fast {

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

 private:
  ExactLanesFn lanes_;
  ExactJob jobs_[kCapacity];
  std::size_t count_ = 0;
  std::uint64_t total_ = 0;
};

// Transforms the 8x8 samples at `samples` (row stride `stride`) into the 64
// quantised coefficients at `out`, column by column: the coefficient of
// vertical frequency u and horizontal frequency v at index 8 v + u. Coefficients that need
// the exact sum are queued and written into `out` when the queue is flushed.
using TransformFn = void (*)(const std::int16_t* samples, std::ptrdiff_t stride, int chroma,
                             std::int16_t* out, ExactQueue& queue, bool exactEverywhere);

// Converts `count` pixels of blue, green, red bytes to level-shifted Y, Cb
// and Cr samples.
using ConvertRowFn = void (*)(const std::uint8_t* bgr, int count, std::int16_t* y,
                              std::int16_t* cb, std::int16_t* cr);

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
