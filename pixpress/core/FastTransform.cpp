// Why the fast transform gives the same quantised integers as the direct sum
// ===========================================================================
//
// The file carries q = trunc(trunc(F) / Q) with F = fl(K * S) / 4, where
// K = c(v) c(u) (exact in double), and S is the single-precision sum
//
//   S_0 = 0,  S_i = fl_f(fl_d(fl_d(s_i C[v][x] C[u][y]) + S_{i-1})),  i = 1..64
//
// over the samples in row order. Write x_i = s_i C[v][x] C[u][y] for the exact
// real term, T = sum x_i for the exact coefficient sum, u = 2^-24 for the unit
// roundoff of single precision and g_n = n u' / (1 - n u') as usual.
//
// 1. Error of the specified sum. s_i C[v][x] is exact in double (8 + 24 bits),
//    so the product carries one rounding: p_i = x_i (1 + e_i), |e_i| <= 2^-53.
//    Each step then rounds to double and to single: S_i = (S_{i-1} + p_i)
//    (1 + d_i) with |d_i| <= u' = 2^-24 + 2^-53 + 2^-77. Every non-zero value
//    is a multiple of 2^-52 far below 2^14, clear of underflow and overflow, so
//    these relative bounds hold. Unrolling,
//      S_64 = sum_i x_i (1 + e_i) prod_{j >= i} (1 + d_j),
//    hence the standard bound for recursive summation
//      |S_64 - T| <= ((1 + 2^-53)(1 + u')^64 - 1) sum |x_i|
//                 <= (g_64 + 2^-53 (1 + g_64)) sum |x_i|,
//    and as |C| <= 1, sum |x_i| <= A = sum |s_i|, the block's absolute sample
//    sum. The samples lie in [-128, 127], so A <= A_max = 8192.
//    For u = v = 0 every term is a whole number (C[0][x] = 1) and so is every
//    partial sum (below 2^14 in magnitude): S_64 = T exactly.
//
// 2. Error of the fast transform. The cosine table keeps the exact symmetry
//    C[k][7 - t] = (-1)^k C[k][t], so each of the two passes forms
//    e_t = a_t + a_{7-t} or o_t = a_t - a_{7-t}; an odd output sums four
//    products of the o_t with cosines; an even one uses the symmetry of the
//    even rows once more (C[0][t] = 1, C[4][t] = +-C[4][0] and
//    C[k][3 - t] = -C[k][t] for k = 2, 6) and is e_0 + e_1 + e_2 + e_3,
//    C[4][0] ((e_0 + e_3) - (e_1 + e_2)), or two products with e_0 - e_3 and
//    e_1 - e_2; all in single precision. Every output is thus the sum over
//    the inputs of C[k][t] a_t, each term through a chain of operations that
//    each round once. In the row pass the e_t, o_t and their sums are exact
//    (integers of at most 11 bits), and each result sees at most 4
//    roundings: |dR[y][v]| <= g_4 R+[y][v] with
//    R+[y][v] = sum_x |C[v][x]| |s[y][x]|. In the column pass each term sees
//    at most 5 roundings (odd: difference, product, three additions; even:
//    two sums, product, addition, or three sums), so
//      |T' - T| <= sum_y |C[u][y]| (g_4 R+[y][v] (1 + g_5) + g_5 |R[y][v]|)
//              <= (g_4 + g_5 + g_4 g_5) A < 10 u A.
//    A fused multiply-add rounds once where the two steps it replaces round
//    twice, so the bound holds for the fused kernels too. For u = v = 0 only
//    additions of whole numbers take part: T' = T, exactly.
//    The kernels take the samples before the level shift, s_i + 128. Every
//    difference of two inputs is then the same, and so is every value derived
//    from differences; the sums that carry the shift are whole numbers
//    (below 2^15), formed exactly: in the first pass only output 0 of each
//    column, 1024 larger, in the second only the sum for u = v = 0, larger by
//    64 * 128 exactly, which the kernels take off. So every rounded operation
//    sees the operands of the shifted computation, and the bounds above hold
//    as they stand.
//
// 3. The interval. So S lies in [T' - E, T' + E] with
//    E = (g_64 + 2^-53 (1 + g_64) + 10 u) A_max, a constant (E = 0 for
//    u = v = 0). The file's value is q = trunc(trunc(F) / Q) = trunc(F / Q)
//    (for a real x and an integer Q >= 1, trunc(trunc(x) / Q) = trunc(x / Q)),
//    and G(t) = fl_d(K t) / (4 Q) is monotone non-decreasing, as trunc is, so
//    q lies between trunc(G(T' - E)) and trunc(G(T' + E)). The kernels
//    evaluate, in single precision, t = fl(T' k) with k = fl(K / (4 Q)) =
//    k_e (1 + d_0), k_e = K / (4 Q), |d_0| <= u (1 + 2^-28), and the ends
//    lo = fl(t - h), hi = fl(t + h) with a constant h per coefficient. Then
//      lo <= (T' k_e (1 + d_0)(1 + d_1) - h)(1 + d_3)
//         <= T' k_e - h (1 - u) + |T'| k_e g3,    g3 = (1 + u)^2 (1 + u (1 + 2^-28)) - 1,
//    while G(T' - E) >= (T' - E) k_e - |T' - E| k_e 2^-53 (one rounding in
//    double). So lo <= G(T' - E) whenever
//      h (1 - u) >= k_e (E + |T'| g3 + |T' - E| 2^-53),
//    and the upper end alike. |T'| <= A_max (1 + 10 u) =: T_max, so the
//    constant h = k_e (E + T_max g3 + (T_max + E) 2^-53) / (1 - u), formed
//    in double and raised by a relative 2^-20 before its rounding to single
//    precision (which covers every rounding of its own evaluation), will do.
//    Where trunc gives the same integer at lo and hi, that is the
//    coefficient. Elsewhere (a step of the quantiser within h of the value,
//    about one coefficient in ten thousand) the 64-step sum is run exactly
//    as specified, several coefficients at once in the lanes of a vector
//    register, each lane in the original order of operations.
//
// The arithmetic assumes round-to-nearest without flushing of subnormals;
// the callers set the floating-point state (see FloatingPointState.h).

#include "FastTransform.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

#include "JpegTables.h"

namespace pixpress {
namespace fast {
namespace {

constexpr double kUnit = 0x1p-24;
constexpr double kStepUnit = 0x1p-24 + 0x1p-53 + 0x1p-77;
constexpr double kGamma64 = 64 * kStepUnit / (1 - 64 * kStepUnit);
constexpr double kMaxAbsoluteSum = 64 * 128;
constexpr double kMaxFast = kMaxAbsoluteSum * (1 + 10 * kUnit);
constexpr double kGamma3 = (1 + kUnit) * (1 + kUnit) * (1 + kUnit * (1 + 0x1p-28)) - 1;
// E of the derivation for the coefficients other than u = v = 0.
constexpr double kSumError = (kGamma64 + 0x1p-53 * (1 + kGamma64) + 10 * kUnit) * kMaxAbsoluteSum;

constexpr double Margin(double k, double e) {
  return k * (e + kMaxFast * kGamma3 + (kMaxFast + e) * 0x1p-53) / (1 - kUnit) * (1 + 0x1p-20);
}

// Every table of the kernels, in the order the kernels read them.
struct Constants {
  // k = fl(K / (4 Q)) and the margin h, at index 8 v + u (v the pass, u
  // the lane), for the luminance and the chrominance table.
  alignas(32) float scale[2][64];
  alignas(32) float margin[2][64];
  // The cosines of each pass, each in eight lanes (see Pass): a table of
  // its own per pass, so that the compiler reads each where it is used.
  alignas(32) float pass[2][21][8];
};

constexpr int kC4 = 0, kC20 = 1, kC21 = 2, kC60 = 3, kC61 = 4;
// The level shift of the sum for u = v = 0 (lane 0 of output 0 of the
// second pass), in eight lanes.
alignas(32) constexpr float kDcShift[8] = {64 * 128, 0, 0, 0, 0, 0, 0, 0};
// The cosine C[k][t] of odd output k = 2 j + 1 at kOdd + 4 j + t.
constexpr int kOdd = 5;

constexpr Constants MakeConstants() {
  Constants c{};
  for (int n = 0; n < 64; ++n) {
    const int v = n / 8, u = n % 8, zz = kNaturalToZigzag[u * 8 + v];
    const double K = double{kNormFactor[v]} * double{kNormFactor[u]};
    for (int chroma = 0; chroma < 2; ++chroma) {
      const double ke = K / (4.0 * (chroma ? ChromaQuantTable : LumaQuantTable)[zz]);
      c.scale[chroma][n] = static_cast<float>(ke);
      c.margin[chroma][n] = static_cast<float>(Margin(ke, n == 0 ? 0.0 : kSumError));
    }
  }
  for (int p = 0; p < 2; ++p) {
    auto set = [&](int i, float x) {
      for (int l = 0; l < 8; ++l) c.pass[p][i][l] = x;
    };
    set(kC4, CosineTable[4][0]);
    set(kC20, CosineTable[2][0]);
    set(kC21, CosineTable[2][1]);
    set(kC60, CosineTable[6][0]);
    set(kC61, CosineTable[6][1]);
    for (int j = 0; j < 4; ++j) {
      for (int t = 0; t < 4; ++t) set(kOdd + 4 * j + t, CosineTable[2 * j + 1][t]);
    }
  }
  return c;
}

constexpr Constants kConstants = MakeConstants();

// The colour conversion in single precision, exactly. Every coefficient c
// is a float, hence a multiple of 2^-27 (the finest is 0.0813f, in
// [2^-4, 2^-3)). Split it as c = h + l, h = c truncated to a multiple of
// 2^-14 (at most 14 bits), l a multiple of 2^-27 below 2^-14 in magnitude
// (at most 13 bits). For a byte x: h x is a multiple of 2^-14 below 2^8 in
// magnitude, and the sum H of the three such terms and 128 is a multiple of
// 2^-14 below 2^9: exact in single precision (23 bits), whatever the order;
// l x is a multiple of 2^-27 below 2^-6, and their sum L below 2^-4.4: exact
// too (23 bits). So v = H + L exactly, and the one rounded addition H + L
// gives fl(v), the value rounded once to single precision, as the double
// evaluation does. The coefficient 0.5 has no low part; its term is left out.
struct ColourSplit {
  // [component: Y, Cb, Cr][channel: blue, green, red, then the constant]
  float high[3][4];
  float low[3][3];
};

constexpr float kColourCoefficients[3][3] = {
    {0.114f, 0.587f, 0.299f}, {0.5f, -0.3313f, -0.1687f}, {-0.0813f, -0.4187f, 0.5f}};

constexpr ColourSplit MakeColourSplit() {
  ColourSplit k{};
  for (int comp = 0; comp < 3; ++comp) {
    for (int ch = 0; ch < 3; ++ch) {
      const float c = kColourCoefficients[comp][ch];
      const float high = static_cast<float>(static_cast<int>(c * 16384.0f)) / 16384.0f;
      k.high[comp][ch] = high;
      k.low[comp][ch] = c - high;  // exact: both multiples of 2^-27
    }
    k.high[comp][3] = comp == 0 ? 0.0f : 128.0f;
  }
  return k;
}

constexpr ColourSplit kSplit = MakeColourSplit();
static_assert(kSplit.low[1][0] == 0.0f && kSplit.low[2][2] == 0.0f,
              "the coefficients 0.5 have no low part");

// Every sum lies above 0: Y has positive coefficients only, and Cb and Cr
// lose at most 255 times their two negative coefficients from 128. Only the
// top of the range needs clamping.
constexpr bool AboveZero(int comp) {
  double lowest = comp == 0 ? 0.0 : 128.0;
  for (int ch = 0; ch < 3; ++ch) {
    if (kColourCoefficients[comp][ch] < 0) lowest += 255.0 * double{kColourCoefficients[comp][ch]};
  }
  return lowest >= 0.0;
}
static_assert(AboveZero(0) && AboveZero(1) && AboveZero(2), "no colour needs clamping at 0");

inline float Sample(float v) {
  if (v > 255.0f) v = 255.0f;
  return static_cast<float>(static_cast<int>(v));
}

void ConvertRowScalar(const std::uint8_t* p, int count, float* y, float* cb, float* cr) {
  const ColourSplit& k = kSplit;
  for (int c = 0; c < count; ++c, p += 3) {
    const float b = p[0], g = p[1], r = p[2];
    y[c] = Sample((k.high[0][0] * b + k.high[0][1] * g + k.high[0][2] * r) +
                  (k.low[0][0] * b + k.low[0][1] * g + k.low[0][2] * r));
    cb[c] = Sample((k.high[1][0] * b + k.high[1][1] * g + k.high[1][2] * r + k.high[1][3]) +
                   (k.low[1][1] * g + k.low[1][2] * r));
    cr[c] = Sample((k.high[2][0] * b + k.high[2][1] * g + k.high[2][2] * r + k.high[2][3]) +
                   (k.low[2][0] * b + k.low[2][1] * g));
  }
}

// Queues coefficient (u, v) of the block whose samples are at `s`.
void Enqueue(ExactQueue& queue, const float* s, std::ptrdiff_t stride, int chroma,
             std::int16_t* out, int u, int v) {
  ExactJob& job = queue.Add();
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      job.samples[8 * y + x] = static_cast<std::int16_t>(static_cast<int>(s[y * stride + x]) - 128);
    }
  }
  job.dest = out + CoefficientPlace(u, v);
  job.u = static_cast<std::uint8_t>(u);
  job.v = static_cast<std::uint8_t>(v);
  job.chroma = static_cast<std::uint8_t>(chroma ? 1 : 0);
}

}  // namespace

#if defined(__SSE2__)
// Four single-precision lanes in one SSE2 register: every pass runs over
// four columns at a time.
namespace sse2 {
namespace {

constexpr int kLanes = 4;
struct V {
  __m128 v;
};
struct VI {
  __m128i v;
};

inline V operator+(V a, V b) { return {_mm_add_ps(a.v, b.v)}; }
inline V operator-(V a, V b) { return {_mm_sub_ps(a.v, b.v)}; }
inline V operator*(V a, V b) { return {_mm_mul_ps(a.v, b.v)}; }
inline V MulAdd(V a, V b, V c) { return a * b + c; }
inline V Load(const float* p) { return {_mm_load_ps(p)}; }
inline void Store(float* p, V a) { _mm_store_ps(p, a.v); }
inline VI Truncate(V a) { return {_mm_cvttps_epi32(a.v)}; }
inline VI operator^(VI a, VI b) { return {_mm_xor_si128(a.v, b.v)}; }
inline VI operator|(VI a, VI b) { return {_mm_or_si128(a.v, b.v)}; }
inline VI Zero() { return {_mm_setzero_si128()}; }
inline bool AllZero(VI a) { return _mm_movemask_epi8(_mm_cmpeq_epi8(a.v, _mm_setzero_si128())) == 0xFFFF; }
// Bit l set where lane l differs.
inline int DifferentLanes(VI a, VI b) {
  return ~_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a.v, b.v))) & 0xF;
}
// The lanes of a, then those of b, as 16-bit values.
inline void StorePair(VI a, VI b, std::int16_t* p) {
  _mm_store_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(a.v, b.v));
}

// t[x][u] = m[u][x], a quarter at a time.
inline void Transpose(const float* m, float* t) {
  for (int i = 0; i < 8; i += 4) {
    for (int j = 0; j < 8; j += 4) {
      __m128 r0 = _mm_load_ps(m + 8 * i + j), r1 = _mm_load_ps(m + 8 * (i + 1) + j);
      __m128 r2 = _mm_load_ps(m + 8 * (i + 2) + j), r3 = _mm_load_ps(m + 8 * (i + 3) + j);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_store_ps(t + 8 * j + i, r0);
      _mm_store_ps(t + 8 * (j + 1) + i, r1);
      _mm_store_ps(t + 8 * (j + 2) + i, r2);
      _mm_store_ps(t + 8 * (j + 3) + i, r3);
    }
  }
}

#include "FastTransformKernel.inc"

void ConvertRow(const std::uint8_t* p, int count, float* y, float* cb, float* cr) {
  ConvertRowScalar(p, count, y, cb, cr);
}

}  // namespace
}  // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
namespace {
#define PIXPRESS_FMA 0
#include "Avx2Kernels.inc"
#undef PIXPRESS_FMA
}  // namespace
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2fma {
namespace {
#define PIXPRESS_FMA 1
#include "Avx2Kernels.inc"
#undef PIXPRESS_FMA
}  // namespace
}  // namespace avx2fma
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx2,fma")
// GCC 12 takes the intrinsics' own undefined starting values for
// uninitialised ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace avx512 {
namespace {
#include "Avx512Kernels.inc"
}  // namespace
}  // namespace avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif  // __SSE2__

namespace {

typedef double d4 __attribute__((vector_size(32)));
typedef float f4 __attribute__((vector_size(16)));

inline __attribute__((always_inline)) d4 Splat4(double x) { return d4{x, x, x, x}; }

// The direct sum for four coefficients at once; lane l follows job l's
// order of operations exactly (double products and sum, single-precision
// result after every addition).
inline __attribute__((always_inline)) void ExactLanesBody(ExactJob* jobs, std::size_t count) {
  for (std::size_t first = 0; first < count; first += 4) {
    ExactJob* lane[4];
    for (int l = 0; l < 4; ++l) lane[l] = &jobs[first + l < count ? first + l : first];
    d4 cv[8], cu[8];
    for (int i = 0; i < 8; ++i) {
      for (int l = 0; l < 4; ++l) {
        cv[i][l] = CosineTable[lane[l]->v][i];
        cu[i][l] = CosineTable[lane[l]->u][i];
      }
    }
    d4 sum = Splat4(0);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        const int i = y * 8 + x;
        const d4 sample = {double(lane[0]->samples[i]), double(lane[1]->samples[i]),
                           double(lane[2]->samples[i]), double(lane[3]->samples[i])};
        const d4 t = sample * cv[x] * cu[y] + sum;
        sum = __builtin_convertvector(__builtin_convertvector(t, f4), d4);
      }
    }
    for (std::size_t l = 0; l < 4 && first + l < count; ++l) {
      const ExactJob& job = *lane[l];
      const double f = double{kNormFactor[job.v]} * double{kNormFactor[job.u]} * sum[l] / 4.0;
      const int zz = kNaturalToZigzag[job.u * 8 + job.v];
      const int q = (job.chroma ? ChromaQuantTable : LumaQuantTable)[zz];
      *job.dest = static_cast<std::int16_t>(static_cast<int>(f) / q);
    }
  }
}

void ExactLanesSse2(ExactJob* jobs, std::size_t count) { ExactLanesBody(jobs, count); }

#if defined(__SSE2__)
__attribute__((target("avx2"))) void ExactLanesAvx2(ExactJob* jobs, std::size_t count) {
  ExactLanesBody(jobs, count);
}
#else
// Without vector units: every coefficient by the direct sum.
void TransformPortable(const float* planes, std::ptrdiff_t stride, std::size_t units,
                       std::int16_t* out, ExactQueue& queue, bool) {
  for (std::size_t i = 0; i < units; ++i) {
    for (int k = 0; k < 3; ++k, out += 64) {
      for (int u = 0; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) {
          Enqueue(queue, planes + 8 * k * stride + 8 * i, stride, k, out, u, v);
        }
      }
    }
  }
}
#endif

}  // namespace

Kernels SelectKernels(SimdLevel requested) {
#if defined(__SSE2__)
  if ((requested == SimdLevel::Auto || requested == SimdLevel::Avx512) && CpuHasAvx512()) {
    return {avx512::ConvertRow, avx512::Transform, ExactLanesAvx2, SimdLevel::Avx512};
  }
  if (requested != SimdLevel::Sse2 && CpuHasAvx2()) {
    if (requested != SimdLevel::Avx2 && CpuHasFma()) {
      return {avx2fma::ConvertRow, avx2fma::Transform, ExactLanesAvx2, SimdLevel::Avx2Fma};
    }
    return {avx2::ConvertRow, avx2::Transform, ExactLanesAvx2, SimdLevel::Avx2};
  }
  return {sse2::ConvertRow, sse2::Transform, ExactLanesSse2, SimdLevel::Sse2};
#else
  return {ConvertRowScalar, TransformPortable, ExactLanesSse2, SimdLevel::Sse2};
#endif
}

}  // namespace fast

// The processor's features are asked for once.
bool CpuHasAvx2() {
#if defined(__i386__) || defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

bool CpuHasFma() {
#if defined(__i386__) || defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
#else
  return false;
#endif
}

// The runtime's check includes the system's: that it saves the registers.
bool CpuHasAvx512() {
#if defined(__i386__) || defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return CpuHasFma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
           __builtin_cpu_supports("avx512cd") &&
           __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("abm");
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace pixpress
