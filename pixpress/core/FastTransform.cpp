// Why the fast transform gives the same quantised integers as the direct sum
// ===========================================================================
//
// The file carries q = trunc(trunc(F) / Q) with F = fl(K * S) / 4, where
// K = c(v) c(u) (exact in double), and S is the single-precision sum
//
//   S_0 = 0,  S_i = fl_f(fl_d(fl_d(s_i C[v][x] C[u][y]) + S_{i-1})),  i = 1..64
//
// over the samples in row order. Write x_i = s_i C[v][x] C[u][y] for the exact
// real term and T = sum x_i for the exact real coefficient sum.
//
// 1. Error of the specified sum. s_i C[v][x] is exact in double (8 + 24 bits),
//    so the product carries one rounding: p_i = x_i (1 + e_i), |e_i| <= 2^-53.
//    Each step then rounds to double and to single: S_i = (S_{i-1} + p_i)
//    (1 + d_i) with |d_i| <= u = 2^-24 + 2^-53 + 2^-77. The values stay far
//    from the underflow range (every non-zero term exceeds 2^-60), so these
//    relative bounds hold. Unrolling,
//      S_64 = sum_i x_i (1 + e_i) prod_{j >= i} (1 + d_j),
//    hence the standard bound for recursive summation
//      |S_64 - T| <= ((1 + 2^-53)(1 + u)^64 - 1) sum |x_i|
//                 <= (g_64 + 2^-53 (1 + g_64)) sum |x_i|,  g_n = n u / (1 - n u),
//    and as |C| <= 1, sum |x_i| <= A = sum |s_i|, the block's absolute sample sum.
//
// 2. Error of the fast transform. The cosine table keeps the exact symmetry
//    C[k][7 - t] = (-1)^k C[k][t], so the row pass sums e = s[t] + s[7 - t] or
//    o = s[t] - s[7 - t] against four cosines. Those products and sums are
//    multiples of 2^-26 below 2^11: they need at most 37 bits and are exact in
//    double, and so are the sums and differences of rows that start the column
//    pass. Only its four products and three additions round, each by at most
//    2^-53 relative, on terms bounded by 4 * 2048: the fast value T' is within
//    2^-36 of T.
//
// 3. The interval. With E = (g_64 + 2^-53 (1 + g_64)) A + 2^-20 (the constant
//    also absorbs step 2 and the rounding of T' - E and T' + E), the float S
//    lies in [lo, hi] = [T' - E, T' + E]. fl(K * t) / 4, truncation and the
//    truncating integer division by Q are each monotone non-decreasing, so q
//    lies between q(lo) and q(hi); where they agree, that is q. Elsewhere (a
//    step of the quantiser inside the interval, a fraction of a per cent of
//    the coefficients) the 64-step sum is run exactly as specified, several
//    coefficients at once in the lanes of a vector register, each lane in the
//    original order of operations.
//
// 4. Division by Q. For an integer 0 <= n <= 2^12 and Q <= 128,
//    trunc(fl(fl(n * fl(1/Q)) + 2^-20)) = trunc(n / Q): the products are within
//    2^-39 of n / Q, and n / Q is either an integer k (the bias lifts it just
//    above k) or at least 1/128 below the next integer (the bias cannot reach
//    it).

#include "FastTransform.h"

#include <cmath>
#include <cstring>

#include "JpegTables.h"
#include "ReferenceEncoder.h"

namespace pixpress {
namespace fast {
namespace {

typedef double d4 __attribute__((vector_size(32)));
typedef float f4 __attribute__((vector_size(16)));
typedef std::int32_t i4 __attribute__((vector_size(16)));
typedef std::int64_t l4 __attribute__((vector_size(32)));

constexpr double kUnit = 0x1p-24 + 0x1p-53 + 0x1p-77;
constexpr double kGamma64 = 64 * kUnit / (1 - 64 * kUnit);
// Rounded up by a relative 2^-30 so that its own rounding is covered.
constexpr double kSumErrorPerUnit = (kGamma64 + 0x1p-53 * (1 + kGamma64)) * (1 + 0x1p-30);
constexpr double kSlack = 0x1p-20;
constexpr double kDivisionBias = 0x1p-20;

struct Constants {
  // Row pass: cosines of the even frequencies 0, 2, 4, 6 and of the odd
  // frequencies 1, 3, 5, 7 for the first four sample columns.
  d4 evenCos[4];
  d4 oddCos[4];
  // Column pass: cos[u][y] for y < 4.
  double colCos[8][4];
  // Per result vector j = 2u + (v odd): K/4 for its four (u, v), the
  // reciprocals of their quantisers and their zig-zag positions.
  d4 scale[16];
  d4 reciprocal[2][16];
  int quant[2][16][4];
  int zigzag[16][4];
};

Constants MakeConstants() {
  Constants k;
  for (int t = 0; t < 4; ++t) {
    for (int l = 0; l < 4; ++l) {
      k.evenCos[t][l] = CosineTable[2 * l][t];
      k.oddCos[t][l] = CosineTable[2 * l + 1][t];
    }
  }
  for (int u = 0; u < 8; ++u) {
    for (int y = 0; y < 4; ++y) k.colCos[u][y] = CosineTable[u][y];
  }
  for (int j = 0; j < 16; ++j) {
    const int u = j / 2;
    for (int l = 0; l < 4; ++l) {
      const int v = 2 * l + (j % 2);
      const int zz = kNaturalToZigzag[u * 8 + v];
      k.scale[j][l] = double{kNormFactor[v]} * double{kNormFactor[u]} * 0.25;
      k.zigzag[j][l] = zz;
      k.quant[0][j][l] = LumaQuantTable[zz];
      k.quant[1][j][l] = ChromaQuantTable[zz];
      k.reciprocal[0][j][l] = 1.0 / LumaQuantTable[zz];
      k.reciprocal[1][j][l] = 1.0 / ChromaQuantTable[zz];
    }
  }
  return k;
}

const Constants& Tables() {
  static const Constants constants = MakeConstants();
  return constants;
}

inline __attribute__((always_inline)) d4 Splat(double x) { return d4{x, x, x, x}; }

// trunc(t) / Q for integer-valued t, by the reciprocal (point 4 above).
inline __attribute__((always_inline)) i4 Quantise(d4 t, d4 reciprocal) {
  const l4 negative = t < 0;
  const d4 magnitude = negative ? -t : t;
  const d4 quotient = magnitude * reciprocal + kDivisionBias;
  const i4 q = __builtin_convertvector(quotient, i4);
  const i4 negative32 = __builtin_convertvector(negative, i4);
  return negative32 ? -q : q;
}

inline __attribute__((always_inline)) void TransformBody(const std::int16_t* s,
                                                         std::ptrdiff_t stride, int chroma,
                                                         std::int16_t* out, ExactQueue& queue,
                                                         bool exactEverywhere) {
  const Constants& k = Tables();

  int absoluteSum = 0;
  d4 rowEven[8], rowOdd[8];
  for (int y = 0; y < 8; ++y) {
    const std::int16_t* row = s + y * stride;
    d4 even = Splat(0), odd = Splat(0);
    for (int t = 0; t < 4; ++t) {
      const int a = row[t], b = row[7 - t];
      absoluteSum += (a < 0 ? -a : a) + (b < 0 ? -b : b);
      even += Splat(double(a + b)) * k.evenCos[t];
      odd += Splat(double(a - b)) * k.oddCos[t];
    }
    rowEven[y] = even;
    rowOdd[y] = odd;
  }

  d4 sumEven[4], sumOdd[4], diffEven[4], diffOdd[4];
  for (int y = 0; y < 4; ++y) {
    sumEven[y] = rowEven[y] + rowEven[7 - y];
    sumOdd[y] = rowOdd[y] + rowOdd[7 - y];
    diffEven[y] = rowEven[y] - rowEven[7 - y];
    diffOdd[y] = rowOdd[y] - rowOdd[7 - y];
  }

  const double bound = kSumErrorPerUnit * absoluteSum + kSlack;
  const d4* reciprocal = k.reciprocal[chroma ? 1 : 0];
  for (int u = 0; u < 8; ++u) {
    const d4* ve = (u % 2 == 0) ? sumEven : diffEven;
    const d4* vo = (u % 2 == 0) ? sumOdd : diffOdd;
    d4 te = Splat(0), to = Splat(0);
    for (int y = 0; y < 4; ++y) {
      const d4 c = Splat(k.colCos[u][y]);
      te += c * ve[y];
      to += c * vo[y];
    }
    for (int half = 0; half < 2; ++half) {
      const int j = 2 * u + half;
      const d4 t = half ? to : te;
      const d4 lo = (t - bound) * k.scale[j];
      const d4 hi = (t + bound) * k.scale[j];
      const d4 truncLo = __builtin_convertvector(__builtin_convertvector(lo, i4), d4);
      const d4 truncHi = __builtin_convertvector(__builtin_convertvector(hi, i4), d4);
      const i4 qLo = Quantise(truncLo, reciprocal[j]);
      const i4 qHi = Quantise(truncHi, reciprocal[j]);
      const i4 undecided = qLo != qHi;
      for (int l = 0; l < 4; ++l) {
        const int zz = k.zigzag[j][l];
        out[zz] = static_cast<std::int16_t>(qLo[l]);
        if (undecided[l] || exactEverywhere) {
          ExactJob& job = queue.Add();
          for (int y = 0; y < 8; ++y) std::memcpy(job.samples + 8 * y, s + y * stride, 16);
          job.dest = out + zz;
          job.u = static_cast<std::uint8_t>(u);
          job.v = static_cast<std::uint8_t>(2 * l + half);
          job.chroma = static_cast<std::uint8_t>(chroma ? 1 : 0);
        }
      }
    }
  }
}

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
    d4 sum = Splat(0);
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

void TransformSse2(const std::int16_t* s, std::ptrdiff_t stride, int chroma, std::int16_t* out,
                   ExactQueue& queue, bool exactEverywhere) {
  TransformBody(s, stride, chroma, out, queue, exactEverywhere);
}

void ExactLanesSse2(ExactJob* jobs, std::size_t count) { ExactLanesBody(jobs, count); }

#if defined(__i386__) || defined(__x86_64__)
#define PIXPRESS_HAVE_AVX2_KERNELS 1
__attribute__((target("avx2"))) void TransformAvx2(const std::int16_t* s, std::ptrdiff_t stride,
                                                   int chroma, std::int16_t* out,
                                                   ExactQueue& queue, bool exactEverywhere) {
  TransformBody(s, stride, chroma, out, queue, exactEverywhere);
}

__attribute__((target("avx2"))) void ExactLanesAvx2(ExactJob* jobs, std::size_t count) {
  ExactLanesBody(jobs, count);
}
#endif

}  // namespace

Kernels SelectKernels(SimdLevel requested) {
  Tables();
#ifdef PIXPRESS_HAVE_AVX2_KERNELS
  if (requested != SimdLevel::Sse2 && CpuHasAvx2()) {
    return {TransformAvx2, ExactLanesAvx2, SimdLevel::Avx2};
  }
#endif
  return {TransformSse2, ExactLanesSse2, SimdLevel::Sse2};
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

}  // namespace pixpress
