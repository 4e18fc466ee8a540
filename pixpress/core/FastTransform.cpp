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
//    and as |C| <= 1, sum |x_i| <= A = sum |s_i|, the block's absolute sample sum.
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
//
// 3. The interval. With E = (g_64 + 2^-53 (1 + g_64) + 10 u) A + 2^-20 the
//    float S lies in [T' - E, T' + E]. The file's value is
//    q = trunc(trunc(F) / Q) = trunc(F / Q) (for a real x and an integer
//    Q >= 1, trunc(trunc(x) / Q) = trunc(x / Q)), and t -> fl_d(K t) / (4 Q)
//    and trunc are monotone non-decreasing, so q lies between the values of
//    trunc(fl_d(K t) / (4 Q)) at t = T' - E and t = T' + E. The ends are
//    evaluated in single precision as X = fl(fl(T' -+ E') * k) with
//    k = fl(K / (4 Q)): three roundings of relative size u (the end itself,
//    the constant, the product) on values below A + 2 in magnitude, against
//    the one rounding of relative 2^-53 inside F, so widening E by 4 u (A + 2)
//    to E' keeps each evaluated end outside the exact one: for the lower end,
//    X <= (T' - E') (1 + u)^3 K / (4 Q) <= (T' - E) (1 - 2^-53) K / (4 Q)
//    <= fl_d(K (T' - E)) / (4 Q) when T' - E' >= 0, and with (1 - u)^3 when
//    it is negative; the upper end alike. Where trunc gives the same integer
//    at both ends, that is the coefficient. Elsewhere (a step of the
//    quantiser inside the interval, a small fraction of a per cent of the
//    coefficients) the 64-step sum is run exactly as specified, several
//    coefficients at once in the lanes of a vector register, each lane in the
//    original order of operations.
//
// 4. The bound itself is formed in single precision from the sample sum A
//    (an integer below 2^14, exact): fl(fl(A c1) + c2) with c1 and c2 the
//    constants of E' rounded up by a relative 2^-20, so the two roundings of
//    relative u cannot bring it below E'.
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
// Per unit of A: the specified sum's error, the fast transform's error and
// the widening for the single-precision evaluation of the ends, each bound
// rounded up by a relative 2^-20.
constexpr double kErrorPerUnit =
    (kGamma64 + 0x1p-53 * (1 + kGamma64) + 10 * kUnit + 4 * kUnit) * (1 + 0x1p-20);
constexpr double kErrorConstant = (0x1p-20 + 8 * kUnit) * (1 + 0x1p-20);
// The two constants of the bound in single precision, rounded up.
constexpr float kBoundPerUnit = static_cast<float>(kErrorPerUnit * (1 + 0x1p-20));
constexpr float kBoundConstant = static_cast<float>(kErrorConstant * (1 + 0x1p-20));
// Two roundings of relative 2^-24 must leave the bound above E'.
static_assert(double{kBoundPerUnit} >= kErrorPerUnit * (1 + 0x1p-22) &&
                  double{kBoundConstant} >= kErrorConstant * (1 + 0x1p-22),
              "the bound's constants must keep their margin");

struct Constants {
  // k = fl(K / (4 Q)) with K = c(v) c(u), at index 8 v + u (the order the
  // transform writes), for the luminance and the chrominance table.
  alignas(32) float scale[2][64];
};

Constants MakeConstants() {
  Constants k;
  for (int n = 0; n < 64; ++n) {
    const int v = n / 8, u = n % 8, zz = kNaturalToZigzag[u * 8 + v];
    const double K = double{kNormFactor[v]} * double{kNormFactor[u]};
    k.scale[0][n] = static_cast<float>(K / (4.0 * LumaQuantTable[zz]));
    k.scale[1][n] = static_cast<float>(K / (4.0 * ChromaQuantTable[zz]));
  }
  return k;
}

const Constants& Tables() {
  static const Constants constants = MakeConstants();
  return constants;
}


// Y, Cb and Cr of every byte value of each channel. The three products of a
// pixel and their sums are exact in double (at most 36 significant bits), so
// adding table entries, or vector products, in any order gives the value the
// formula defines; it is then rounded once to single precision.
struct ColourTables {
  double y[3][256], cb[3][256], cr[3][256];  // [channel: blue, green, red][value]
};

ColourTables MakeColourTables() {
  ColourTables t;
  for (int v = 0; v < 256; ++v) {
    const double d = v;
    t.y[0][v] = double{0.114f} * d;
    t.y[1][v] = double{0.587f} * d;
    t.y[2][v] = double{0.299f} * d;
    t.cb[0][v] = double{0.5f} * d + 128.0;
    t.cb[1][v] = -(double{0.3313f} * d);
    t.cb[2][v] = double{-0.1687f} * d;
    t.cr[0][v] = -(double{0.0813f} * d) + 128.0;
    t.cr[1][v] = -(double{0.4187f} * d);
    t.cr[2][v] = double{0.5f} * d;
  }
  return t;
}

const ColourTables& Colours() {
  static const ColourTables tables = MakeColourTables();
  return tables;
}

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
// evaluation does.
struct ColourSplit {
  // [component: Y, Cb, Cr][channel: blue, green, red, then the constant]
  float high[3][4];
  float low[3][3];
};

ColourSplit MakeColourSplit() {
  const float c[3][3] = {{0.114f, 0.587f, 0.299f},
                         {0.5f, -0.3313f, -0.1687f},
                         {-0.0813f, -0.4187f, 0.5f}};
  ColourSplit k{};
  for (int comp = 0; comp < 3; ++comp) {
    for (int ch = 0; ch < 3; ++ch) {
      const float high = static_cast<float>(static_cast<int>(c[comp][ch] * 16384.0f)) / 16384.0f;
      k.high[comp][ch] = high;
      k.low[comp][ch] = c[comp][ch] - high;  // exact: both multiples of 2^-27
    }
    k.high[comp][3] = comp == 0 ? 0.0f : 128.0f;
  }
  return k;
}

const ColourSplit& Split() {
  static const ColourSplit split = MakeColourSplit();
  return split;
}

inline int LevelShifted(double v) {
  float f = static_cast<float>(v);
  if (f > 255.0f) f = 255.0f;
  if (f < 0.0f) f = 0.0f;
  return static_cast<int>(f) - 128;
}

void ConvertRowScalar(const std::uint8_t* p, int count, std::int16_t* y, std::int16_t* cb,
                      std::int16_t* cr) {
  const ColourTables& t = Colours();
  for (int c = 0; c < count; ++c, p += 3) {
    const int b = p[0], g = p[1], r = p[2];
    y[c] = static_cast<std::int16_t>(LevelShifted(t.y[2][r] + t.y[1][g] + t.y[0][b]));
    cb[c] = static_cast<std::int16_t>(LevelShifted(t.cb[2][r] + t.cb[1][g] + t.cb[0][b]));
    cr[c] = static_cast<std::int16_t>(LevelShifted(t.cr[2][r] + t.cr[1][g] + t.cr[0][b]));
  }
}

void Enqueue(ExactQueue& queue, const std::int16_t* s, std::ptrdiff_t stride, int chroma,
             std::int16_t* out, int u, int v) {
  ExactJob& job = queue.Add();
  for (int y = 0; y < 8; ++y) std::memcpy(job.samples + 8 * y, s + y * stride, 16);
  job.dest = out + v * 8 + u;
  job.u = static_cast<std::uint8_t>(u);
  job.v = static_cast<std::uint8_t>(v);
  job.chroma = static_cast<std::uint8_t>(chroma ? 1 : 0);
}

}  // namespace

#if defined(__SSE2__)
// Eight single-precision lanes as two SSE2 registers.
namespace sse2 {
namespace {

struct V {
  __m128 lo, hi;
};
struct VI {
  __m128i lo, hi;
};

inline V operator+(V a, V b) { return {_mm_add_ps(a.lo, b.lo), _mm_add_ps(a.hi, b.hi)}; }
inline V operator-(V a, V b) { return {_mm_sub_ps(a.lo, b.lo), _mm_sub_ps(a.hi, b.hi)}; }
inline V operator*(V a, V b) { return {_mm_mul_ps(a.lo, b.lo), _mm_mul_ps(a.hi, b.hi)}; }
inline V MulAdd(V a, V b, V c) { return a * b + c; }
inline V Splat(float x) { return {_mm_set1_ps(x), _mm_set1_ps(x)}; }
inline V Load(const float* p) { return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4)}; }
inline V LoadSamples(const std::int16_t* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return {_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16)),
          _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16))};
}
inline V Abs(V a) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  return {_mm_andnot_ps(sign, a.lo), _mm_andnot_ps(sign, a.hi)};
}
// The sum of all eight lanes, in every lane.
inline V SumToAll(V a) {
  __m128 s = _mm_add_ps(a.lo, a.hi);
  s = _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
  return {s, s};
}
inline VI Truncate(V a) { return {_mm_cvttps_epi32(a.lo), _mm_cvttps_epi32(a.hi)}; }
// Bit l set where lane l differs.
inline int DifferentLanes(VI a, VI b) {
  const int lo = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a.lo, b.lo)));
  const int hi = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a.hi, b.hi)));
  return ~(lo | hi << 4) & 0xFF;
}
inline void Store16(VI a, std::int16_t* p) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(a.lo, a.hi));
}
inline void Transpose(V (&r)[8]) {
  __m128 a0 = r[0].lo, a1 = r[1].lo, a2 = r[2].lo, a3 = r[3].lo;
  __m128 b0 = r[0].hi, b1 = r[1].hi, b2 = r[2].hi, b3 = r[3].hi;
  __m128 c0 = r[4].lo, c1 = r[5].lo, c2 = r[6].lo, c3 = r[7].lo;
  __m128 d0 = r[4].hi, d1 = r[5].hi, d2 = r[6].hi, d3 = r[7].hi;
  _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
  _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
  _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
  _MM_TRANSPOSE4_PS(d0, d1, d2, d3);
  r[0] = {a0, c0};
  r[1] = {a1, c1};
  r[2] = {a2, c2};
  r[3] = {a3, c3};
  r[4] = {b0, d0};
  r[5] = {b1, d1};
  r[6] = {b2, d2};
  r[7] = {b3, d3};
}

#include "FastTransformKernel.inc"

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
void TransformPortable(const std::int16_t* s, std::ptrdiff_t stride, int chroma,
                       std::int16_t* out, ExactQueue& queue, bool) {
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) Enqueue(queue, s, stride, chroma, out, u, v);
  }
}
#endif

}  // namespace

Kernels SelectKernels(SimdLevel requested) {
  Tables();
  Colours();
  Split();
#if defined(__SSE2__)
  if (requested != SimdLevel::Sse2 && CpuHasAvx2()) {
    if (requested != SimdLevel::Avx2 && CpuHasFma()) {
      return {avx2fma::ConvertRow, avx2fma::Transform, ExactLanesAvx2, SimdLevel::Avx2Fma};
    }
    return {avx2::ConvertRow, avx2::Transform, ExactLanesAvx2, SimdLevel::Avx2};
  }
  return {ConvertRowScalar, sse2::Transform, ExactLanesSse2, SimdLevel::Sse2};
#else
  return {ConvertRowScalar, TransformPortable, ExactLanesSse2, SimdLevel::Sse2};
#endif
}

}  // namespace fast

bool CpuHasAvx2() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool CpuHasFma() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

}  // namespace pixpress
