// The floating-point state the exact arithmetic of the encoder needs, set for
// the lifetime of a scope and restored after it. A library cannot trust the
// state of the thread that calls it: a host may have chosen another rounding
// mode, flushing of subnormals to zero, or a lower x87 precision.
#pragma once

#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace pixpress {

class FloatingPointScope {
 public:
#if defined(__i386__) || defined(__x86_64__)
  FloatingPointScope() : mxcsr_(_mm_getcsr()) {
    // Round to nearest, no flush-to-zero, no denormals-are-zero, every
    // exception masked; the status flags are kept as they were.
    _mm_setcsr(kDefaultMxcsr | (mxcsr_ & kStatusFlags));
#if defined(__i386__)
    // The 32-bit calling convention returns floating-point values through
    // the x87 stack; the arithmetic itself never runs there (-mfpmath=sse),
    // but conversions the runtime makes there follow the control word.
    // The whole environment (control and status word) is saved, so that no
    // flag raised here reaches an exception the host has unmasked.
    __asm__ volatile("fnstenv %0" : "=m"(x87_));
    const unsigned short wanted = kDefaultX87;
    __asm__ volatile("fldcw %0" : : "m"(wanted));
#endif
  }
  ~FloatingPointScope() {
#if defined(__i386__)
    __asm__ volatile("fldenv %0" : : "m"(x87_));
#endif
    _mm_setcsr(mxcsr_);
  }
#else
  FloatingPointScope() = default;
#endif
  FloatingPointScope(const FloatingPointScope&) = delete;
  FloatingPointScope& operator=(const FloatingPointScope&) = delete;

  static constexpr unsigned kDefaultMxcsr = 0x1F80;
  static constexpr unsigned kStatusFlags = 0x003F;
  // Round to nearest, 53-bit precision, every exception masked.
  static constexpr unsigned short kDefaultX87 = 0x027F;

 private:
#if defined(__i386__) || defined(__x86_64__)
  unsigned mxcsr_;
#endif
#if defined(__i386__)
  struct X87Environment {
    unsigned char bytes[28];
  } x87_;
#endif
};

}  // namespace pixpress
