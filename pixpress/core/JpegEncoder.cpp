#include "JpegEncoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "EntropyCoder.h"
#include "FastTransform.h"
#include "FloatingPointState.h"
#include "JpegStreamWriter.h"
#include "JpegTables.h"
#include "ThreadPool.h"

#if defined(__i386__) && defined(_WIN32)
// Hosts and thread starts on 32-bit Windows promise only 4-byte stack
// alignment; the vector code spills to 16-byte slots.
#define PIXPRESS_ALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define PIXPRESS_ALIGN_STACK
#endif

namespace pixpress {

void GrowingBytes::Reserve(std::size_t more) {
  if (capacity_ - size_ >= more) return;
  if (more > std::numeric_limits<std::size_t>::max() / 2 - size_) throw std::bad_alloc();
  const std::size_t capacity = std::max(size_ + more, capacity_ + capacity_ / 2);
  std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
  if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = capacity;
}

EntropyTables MakeEntropyTables(const HuffmanTableStore& store) {
  EntropyTables t{};
  for (int c = 0; c < 2; ++c) {
    const HuffmanTable& dc = store.slots[0x00 + c];
    for (int s = 0; s < 12 && s < dc.count; ++s) {
      t.dcCode[c][s] = dc.codes[s];
      t.dcLength[c][s] = dc.lengths[s];
    }
    const SymbolCodes ac = CodesBySymbol(store.slots[0x10 + c]);
    for (int s = 0; s < 256; ++s) {
      const int category = s & 15;
      t.acCode[c][s] = std::uint32_t{ac.code[s]} << category;
      t.acLength[c][s] = static_cast<std::uint8_t>(ac.length[s] + category);
    }
    t.eobCode[c] = ac.code[0x00];
    t.eobLength[c] = ac.length[0x00];
    t.zrlCode[c] = ac.code[0xF0];
    t.zrlLength[c] = ac.length[0xF0];
  }
  PackCodes(t);
  return t;
}

namespace {

// Built at compile time, as are the transform's tables: nothing to set up
// at the first call.
constexpr ZigzagMasks MakeZigzagMasks() {
  ZigzagMasks m{};
  // The natural index 8 u + v of the coefficient at each place.
  std::uint8_t placed[64] = {};
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) placed[fast::CoefficientPlace(u, v)] = static_cast<std::uint8_t>(8 * u + v);
  }
  auto natural = [&](int n) { return placed[n]; };
  for (int b = 0; b < 8; ++b) {
    for (int value = 0; value < 256; ++value) {
      for (int bit = 0; bit < 8; ++bit) {
        if (value & (1 << bit)) {
          m.byByte[b][value] |= std::uint64_t{1} << kNaturalToZigzag[natural(8 * b + bit)];
        }
      }
    }
  }
  for (int n = 0; n < 64; ++n) m.index[kNaturalToZigzag[natural(n)]] = static_cast<std::uint8_t>(n);
  return m;
}

}  // namespace

constexpr ZigzagMasks kZigzagMasks = MakeZigzagMasks();

const ZigzagMasks& Zigzag() { return kZigzagMasks; }

namespace {

constexpr int kCoefficientsPerUnit = 3 * 64;
// Units converted and transformed together before they are coded: their
// samples (12 KiB) and coefficients (6 KiB) stay in the first-level cache.
constexpr std::size_t kChunkUnits = 16;
constexpr std::size_t kPlaneStride = kChunkUnits * 8;
// Coded bytes gathered before they are handed to the output.
constexpr std::size_t kOutputBlock = 256 * 1024;

template <bool kStuff>
using UnitCoder = void (*)(ScanWriter<kStuff>& writer, const std::int16_t* z, std::size_t units,
                           int (&dc)[3], const EntropyTables& t, const ZigzagMasks& masks);

namespace portable {

inline void NonZeroMask(const std::int16_t* z, std::uint32_t (&half)[2]) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int h = 0; h < 2; ++h) {
    const std::int16_t* p = z + 32 * h;
    const __m128i a = _mm_packs_epi16(
        _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero),
        _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), zero));
    const __m128i b = _mm_packs_epi16(
        _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zero),
        _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24)), zero));
    half[h] = ~(static_cast<std::uint32_t>(_mm_movemask_epi8(a)) |
                static_cast<std::uint32_t>(_mm_movemask_epi8(b)) << 16);
  }
#else
  half[0] = half[1] = 0;
  for (int i = 0; i < 64; ++i) half[i / 32] |= std::uint32_t(z[i] != 0) << (i % 32);
#endif
}

#include "EntropyCoderKernel.inc"

}  // namespace portable

#if defined(__SSE2__)
// The coder for processors with AVX2, which all have BMI2 and LZCNT: shifts
// by a count in any register (the 32-bit build has seven), and the mask of
// a block in four comparisons.
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,lzcnt")
namespace avx2 {

inline void NonZeroMask(const std::int16_t* z, std::uint32_t (&half)[2]) {
  const __m256i zero = _mm256_setzero_si256();
  auto zeros = [&](int i) {
    return _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + 16 * i)), zero);
  };
  // The packing works within 128-bit lanes; the permutation restores the
  // order of the values.
  const __m256i a = _mm256_permute4x64_epi64(_mm256_packs_epi16(zeros(0), zeros(1)), 0xD8);
  const __m256i b = _mm256_permute4x64_epi64(_mm256_packs_epi16(zeros(2), zeros(3)), 0xD8);
  half[0] = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(a));
  half[1] = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(b));
}

#include "EntropyCoderKernel.inc"

}  // namespace avx2
#pragma GCC pop_options

// The coder for processors with AVX-512: the block's values put in zig-zag
// order by two permutations, its symbols made in vector lanes, and the
// codes packed into the bits sixteen at a time.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx512cd,avx512vbmi2,avx2,bmi,bmi2,lzcnt")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace avx512 {

// The place of each zig-zag position, as the permutations take it.
struct ZigzagPlaces {
  alignas(64) std::int16_t index[64];
};
constexpr ZigzagPlaces MakeZigzagPlaces() {
  ZigzagPlaces p{};
  for (int k = 0; k < 64; ++k) p.index[k] = kZigzagMasks.index[k];
  return p;
}
constexpr ZigzagPlaces kZigzagPlaces = MakeZigzagPlaces();

// Permutations of 16-bit lanes: the lanes' numbers, each lane's previous
// one (lane 0 takes the first of the second vector), and the words of two
// vectors interleaved (the first's as low halves).
struct SixteenBit {
  alignas(64) std::int16_t lanes[32];
  alignas(64) std::int16_t previous[32];
  alignas(64) std::int16_t interleave[64];
};
constexpr SixteenBit MakeSixteenBit() {
  SixteenBit s{};
  for (int i = 0; i < 32; ++i) {
    s.lanes[i] = static_cast<std::int16_t>(i);
    s.previous[i] = static_cast<std::int16_t>(i == 0 ? 32 : i - 1);
  }
  for (int i = 0; i < 32; ++i) {
    s.interleave[2 * i] = static_cast<std::int16_t>(i);
    s.interleave[2 * i + 1] = static_cast<std::int16_t>(32 + i);
  }
  return s;
}
constexpr SixteenBit kSixteenBit = MakeSixteenBit();

// The bytes of each 32-bit lane in the other order (within 128-bit lanes,
// as the byte shuffle takes them).
struct ByteSwap {
  alignas(64) std::uint8_t index[64];
};
constexpr ByteSwap MakeByteSwap() {
  ByteSwap s{};
  for (int i = 0; i < 64; ++i) s.index[i] = static_cast<std::uint8_t>((i % 16) / 4 * 4 + 3 - i % 4);
  return s;
}
constexpr ByteSwap kByteSwap = MakeByteSwap();

#define PIXPRESS_VECTOR_BLOCKS
#include "EntropyCoderKernel.inc"
#undef PIXPRESS_VECTOR_BLOCKS

}  // namespace avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

bool CpuHasBmi2() {
#if defined(__i386__) || defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("abm");
  }();
  return has;
#else
  return false;
#endif
}

struct Job {
  int width = 0, height = 0;
  std::size_t unitsPerRow = 0, unitRows = 0;
  fast::Kernels kernels{};
  bool exactEverywhere = false;
  const EntropyTables* tables = &kStandardEntropyTables;
  const ZigzagMasks* masks = &kZigzagMasks;
  UnitCoder<true> codeScan = portable::EncodeUnits<true>;
  UnitCoder<false> codeRaw = portable::EncodeUnits<false>;
  template <bool kStuff>
  UnitCoder<kStuff> Coder() const {
    if constexpr (kStuff) {
      return codeScan;
    } else {
      return codeRaw;
    }
  }
};

// Bytes that grow and are kept: the pixel rows of a band or a piece.
struct RowBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::uint8_t* Get(std::size_t needed) {
    if (size < needed) {
      data.reset();
      size = 0;
      data.reset(new std::uint8_t[needed]);
      size = needed;
    }
    return data.get();
  }
};

// One thread's tools: three sample planes of eight pixel rows of a chunk, the
// chunk's coefficients (192 a unit: Y, Cb, Cr, each in natural order), the
// queue of coefficients for the exact sum, and the pixel rows it reads.
struct Worker {
  explicit Worker(fast::ExactLanesFn lanes)
      : planes(new Planes), coefficients(new Coefficients), queue(new fast::ExactQueue(lanes)) {}
  RowBuffer rows;
  // Aligned for the vector kernels' loads and stores.
  struct alignas(32) Planes {
    float samples[3 * 8 * kPlaneStride];
  };
  struct alignas(32) Coefficients {
    std::int16_t values[kChunkUnits * kCoefficientsPerUnit];
  };
  std::unique_ptr<Planes> planes;
  std::unique_ptr<Coefficients> coefficients;
  std::unique_ptr<fast::ExactQueue> queue;
  std::size_t Bytes() const {
    return rows.size + sizeof(Planes) + sizeof(Coefficients) + sizeof(fast::ExactQueue);
  }
};

// The rows of one band as the source gave them: block rows
// [firstRow, endRow), pixel row 0 of `rows` being the first of firstRow.
struct BandRows {
  PixelRows rows;
  std::size_t firstRow = 0, endRow = 0;
};

// Converts and transforms units [unit, unit + count) of block row `row`.
// Samples outside the picture are grey (128, before the level shift); only
// they are filled.
void TransformChunk(const Job& job, const BandRows& band, std::size_t row, std::size_t unit,
                    std::size_t count, Worker& worker) {
  float* planes = worker.planes->samples;
  const std::size_t firstPixelRow = (row - band.firstRow) * 8;
  const int rows = static_cast<int>(
      std::min<std::size_t>(8, static_cast<std::size_t>(band.rows.height) - firstPixelRow));
  const std::size_t x0 = unit * 8, samples = count * 8;
  const int pixels =
      static_cast<int>(std::min<std::size_t>(samples, static_cast<std::size_t>(job.width) - x0));
  const std::size_t padding = samples - static_cast<std::size_t>(pixels);
  for (int r = 0; r < 8; ++r) {
    float* y = planes + r * kPlaneStride;
    float* cb = y + 8 * kPlaneStride;
    float* cr = y + 16 * kPlaneStride;
    if (r < rows) {
      const std::uint8_t* src = band.rows.top +
                                static_cast<std::ptrdiff_t>(firstPixelRow + r) * band.rows.rowStep +
                                x0 * 3;
      job.kernels.convertRow(src, pixels, y, cb, cr);
      if (padding != 0) {
        std::fill(y + pixels, y + samples, 128.0f);
        std::fill(cb + pixels, cb + samples, 128.0f);
        std::fill(cr + pixels, cr + samples, 128.0f);
      }
    } else {
      std::fill(y, y + samples, 128.0f);
      std::fill(cb, cb + samples, 128.0f);
      std::fill(cr, cr + samples, 128.0f);
    }
  }
  job.kernels.transform(planes, static_cast<std::ptrdiff_t>(kPlaneStride), count,
                        worker.coefficients->values, *worker.queue, job.exactEverywhere);
  worker.queue->Flush();
}

// Codes block rows [first, end) of the band, continuing the DC predictors.
// With `firstUnit`, the first unit is not coded but kept there (its 192
// coefficients), its DC values becoming the predictors: a piece coded before
// the one above it is known leaves its first unit to the join.
template <class Writer>
void CodeRows(const Job& job, const BandRows& band, std::size_t first, std::size_t end,
              Worker& worker, Writer& writer, int (&dc)[3], std::int16_t* firstUnit = nullptr) {
  for (std::size_t row = first; row < end; ++row) {
    for (std::size_t unit = 0; unit < job.unitsPerRow; unit += kChunkUnits) {
      const std::size_t count = std::min(kChunkUnits, job.unitsPerRow - unit);
      TransformChunk(job, band, row, unit, count, worker);
      const std::int16_t* z = worker.coefficients->values;
      std::size_t u = 0;
      if (firstUnit != nullptr) {
        std::memcpy(firstUnit, z, kCoefficientsPerUnit * sizeof(std::int16_t));
        for (int k = 0; k < 3; ++k) dc[k] = z[64 * k];
        firstUnit = nullptr;
        ++u;
        z += kCoefficientsPerUnit;
      }
      job.Coder<Writer::kStuffed>()(writer, z, count - u, dc, *job.tables, *job.masks);
    }
  }
}

// Processors this process may run on.
unsigned AvailableProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// The pool's threads are running between calls, so a thread costs little:
// waking it and the pieces that go through its hands (measured under Wine:
// about 40 microseconds each, as much as about 250 units take to encode).
// Work W spread over n threads at a cost c each is done soonest near
// n = sqrt(W / c), with W in proportion to the units.
constexpr double kUnitsPerThreadCost = 250;

int ChooseThreads(const EncodeOptions& options, unsigned processors, std::size_t unitRows,
                  std::size_t units) {
  std::size_t n = static_cast<std::size_t>(std::max(0, options.threads));
  if (n == 0) {
    n = std::min<std::size_t>(
        processors, static_cast<std::size_t>(std::sqrt(static_cast<double>(units) / kUnitsPerThreadCost)));
  }
  n = std::min({n, unitRows, std::size_t{64}});
  return static_cast<int>(std::max<std::size_t>(1, n));
}

// Block rows a band holds: at least kBandBytes of pixels, and with threads
// two block rows a thread in the bands in flight (kSlots); at most eight
// mebibytes. A band of 64 KiB stays in the second-level cache from its read
// to its conversion.
constexpr std::size_t kBandBytes = 64 * 1024;

// Bands in flight at once with threads: read ahead, being coded, waiting for
// the join.
constexpr std::size_t kSlots = 4;

// What a thread that reads its own rows reads at once: large enough that the
// cost of a read is small beside the copy, small enough to stay in the
// thread's second-level cache until it is converted.
constexpr std::size_t kPieceBytes = 96 * 1024;

std::size_t RowBytes(const Job& job) { return job.unitsPerRow * 8 * 3 * 8; }

std::size_t ChooseBandRows(const EncodeOptions& options, const Job& job, int threads,
                           std::size_t pieceRows) {
  if (options.bandBlockRows > 0) return static_cast<std::size_t>(options.bandBlockRows);
  const std::size_t rowBytes = RowBytes(job);
  std::size_t rows = std::max<std::size_t>(1, kBandBytes / rowBytes);
  if (threads > 1) {
    // Two pieces a thread in the bands in flight, whole pieces a band.
    const std::size_t pieces = (2 * static_cast<std::size_t>(threads) + kSlots - 1) / kSlots;
    rows = std::max(rows, pieces * pieceRows);
    rows = (rows + pieceRows - 1) / pieceRows * pieceRows;
  }
  rows = std::min(rows, std::max<std::size_t>(1, (8u << 20) / rowBytes));
  return std::min(rows, job.unitRows);
}

// Block rows a piece of a band holds when the threads read their own rows.
std::size_t ChoosePieceRows(const Job& job, bool ownReads) {
  if (!ownReads) return 1;
  return std::max<std::size_t>(1, std::min(job.unitRows, kPieceBytes / RowBytes(job)));
}

bool Placed(const Job& job, const BandRows& band, int count) {
  return band.rows.top != nullptr && band.rows.height == count && band.rows.width == job.width;
}

// Reads block rows [firstRow, endRow) into `buffer` (unless the source holds
// them in memory).
bool ReadBlockRows(const Job& job, RowSource& source, std::size_t firstRow, std::size_t endRow,
                   RowBuffer& buffer, BandRows& band) {
  band.firstRow = firstRow;
  band.endRow = endRow;
  const int first = static_cast<int>(firstRow * 8);
  const int count = std::min(job.height, static_cast<int>(endRow * 8)) - first;
  const std::size_t size = source.BufferSize(count);
  std::uint8_t* into = size == 0 ? nullptr : buffer.Get(size);
  return source.ReadRows(first, count, into, band.rows) && Placed(job, band, count);
}

// Everything in front of the entropy-coded data.
bool PutHeaders(const Job& job, ByteOutput& out) {
  HeaderImage header = kHeaderImage;
  PutDimensions(header, job.width, job.height);
  return out.Write(header.data(), header.size());
}

class OutputSink {
 public:
  explicit OutputSink(ByteOutput& out) : out_(out) {}
  bool operator()(const std::uint8_t* data, std::size_t size) { return out_.Write(data, size); }

 private:
  ByteOutput& out_;
};

// A run of block rows of a band, coded by one thread into raw bits, all but
// its first unit, which the join codes once the predictors are known.
struct Piece {
  std::size_t firstRow = 0, endRow = 0;
  std::int16_t firstUnit[kCoefficientsPerUnit];
  GrowingBytes bits;
  std::uint64_t bitCount = 0;
  int endDc[3] = {0, 0, 0};
};

// What a call needs beyond its few fixed tables, kept for the next call: a
// worker for every thread, the coded bytes on their way out, the bands read
// ahead and the pieces of the bands in flight.
struct Workspace {
  std::vector<std::unique_ptr<Worker>> workers;
  GrowingBytes scan;
  RowBuffer bands[kSlots];
  std::vector<Piece> pieces[kSlots];

  void Prepare(std::size_t threads, fast::ExactLanesFn lanes) {
    while (workers.size() < threads) workers.push_back(std::make_unique<Worker>(lanes));
    for (const auto& worker : workers) worker->queue->Restart(lanes);
    scan.SetSize(0);
  }
  std::size_t Bytes() const {
    std::size_t bytes = scan.capacity();
    for (const auto& worker : workers) bytes += worker->Bytes();
    for (const RowBuffer& band : bands) bytes += band.size;
    for (const auto& slot : pieces) {
      for (const Piece& piece : slot) bytes += sizeof(Piece) + piece.bits.capacity();
    }
    return bytes;
  }
};

// Workspaces of earlier calls: two at most (the calls of two threads at once
// find theirs), each of a few mebibytes at most; larger ones go.
class KeptWorkspaces {
 public:
  static constexpr std::size_t kMaxBytes = 8u << 20;
  std::unique_ptr<Workspace> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& kept : kept_) {
      if (kept) return std::move(kept);
    }
    return nullptr;
  }
  void Keep(std::unique_ptr<Workspace> workspace) {
    if (!workspace || workspace->Bytes() > kMaxBytes) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& kept : kept_) {
      if (!kept) {
        kept = std::move(workspace);
        return;
      }
    }
  }
  void Clear() {
    std::unique_ptr<Workspace> gone[2];
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < 2; ++i) gone[i] = std::move(kept_[i]);
  }
  std::size_t Bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t bytes = 0;
    for (auto& kept : kept_) bytes += kept ? kept->Bytes() : 0;
    return bytes;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Workspace> kept_[2];
};

// Freed with the library's static objects, when it is unloaded.
KeptWorkspaces g_kept;

EncodeResult EncodeOneThread(Job& job, RowSource& source, ByteOutput& out, std::size_t bandRows,
                             Workspace& space) {
  Worker& worker = *space.workers[0];
  ScanWriter<true> writer(space.scan);
  OutputSink sink(out);
  int dc[3] = {0, 0, 0};
  for (std::size_t row = 0; row < job.unitRows; row += bandRows) {
    BandRows band;
    if (!ReadBlockRows(job, source, row, std::min(job.unitRows, row + bandRows), worker.rows, band)) {
      return EncodeResult::ReadFailed;
    }
    if (row == 0 && !PutHeaders(job, out)) return EncodeResult::WriteFailed;
    CodeRows(job, band, band.firstRow, band.endRow, worker, writer, dc);
    if (writer.Pending() >= kOutputBlock && !writer.Drain(sink)) return EncodeResult::WriteFailed;
  }
  writer.Finish();
  writer.Reserve(2);
  std::uint8_t eoi[2] = {0xFF, 0xD9};
  if (!writer.Drain(sink) || !out.Write(eoi, 2)) return EncodeResult::WriteFailed;
  return EncodeResult::Ok;
}

// One band in flight. The coordinating thread sets it up before it publishes
// the band (through Pipeline::ready) and joins it once `remaining` is 0; the
// threads code its pieces in between.
struct Slot {
  BandRows band;
  std::vector<Piece>* pieces = nullptr;
  std::size_t pieceCount = 0;
  std::atomic<std::size_t> remaining{0};
};

// The state the coordinating thread and the coding threads share. Pieces are
// numbered through the whole picture, piecesPerBand a band (the last band
// may have fewer), and taken in that order; band b uses slot b % kSlots.
struct Pipeline {
  Pipeline(const Job& job, Workspace& space, ThreadSystem& system, std::uint32_t spin)
      : job(job), space(space), readyChanged(system, spin), coded(system, spin) {}
  const Job& job;
  Workspace& space;
  std::size_t piecesPerBand = 0, pieceRows = 1, totalPieces = 0;
  // Bands read and set up (written by the coordinating thread), announced
  // with the stop through readyChanged.
  std::atomic<std::size_t> ready{0};
  Signal readyChanged;
  // Announced by every thread as it finishes a piece; the coordinating
  // thread waits here for the band it joins next.
  Signal coded;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  // Set by a thread that could not code its piece.
  std::atomic<bool> outOfMemory{false}, readFailed{false};
  RowSource* ownReads = nullptr;  // with it, each thread reads its piece's rows
  // The workers the pool's threads take, one each (worker 0 is the
  // coordinating thread's).
  std::atomic<std::size_t> nextWorker{1};
  std::size_t workers = 1;
  Slot slots[kSlots];

  bool failed() const { return outOfMemory.load() || readFailed.load() || stop.load(); }
  Slot& SlotOf(std::size_t piece) { return slots[(piece / piecesPerBand) % kSlots]; }
  bool Readable(std::size_t piece) const { return piece / piecesPerBand < ready.load(); }
};

// Codes piece `index` of the pipeline.
void CodePiece(Pipeline& line, std::size_t index, Worker& worker) {
  const Job& job = line.job;
  Slot& slot = line.SlotOf(index);
  Piece& piece = (*slot.pieces)[index % line.piecesPerBand];
  if (!line.failed()) {
    try {
      BandRows own;
      bool read = true;
      if (line.ownReads != nullptr) {
        read = ReadBlockRows(job, *line.ownReads, piece.firstRow, piece.endRow, worker.rows, own);
        if (!read) line.readFailed = true;
      }
      if (read) {
        int dc[3];
        piece.bits.SetSize(0);
        ScanWriter<false> writer(piece.bits);
        CodeRows(job, line.ownReads != nullptr ? own : slot.band, piece.firstRow, piece.endRow,
                 worker, writer, dc, piece.firstUnit);
        piece.bitCount = writer.Finish();
        std::copy(dc, dc + 3, piece.endDc);
      }
    } catch (...) {  // out of memory for the piece's bits or rows
      line.outOfMemory = true;
    }
  }
  slot.remaining.fetch_sub(1);
  line.coded.Announce();
}

// What a thread of the pool runs for a call: pieces in order, as long as
// there are any.
PIXPRESS_ALIGN_STACK void Help(void* context) {
  Pipeline& line = *static_cast<Pipeline*>(context);
  const std::size_t at = line.nextWorker.fetch_add(1);
  if (at >= line.workers) return;
  Worker& worker = *line.space.workers[at];
  const FloatingPointScope fp;
  for (;;) {
    const std::size_t index = line.next.fetch_add(1);
    if (index >= line.totalPieces) return;
    line.readyChanged.WaitFor([&] { return line.Readable(index) || line.stop.load(); });
    if (!line.Readable(index)) return;
    CodePiece(line, index, worker);
  }
}

// Reads band `band` into its slot (unless the threads read for themselves)
// and divides it into pieces.
bool SetUpBand(RowSource& source, Pipeline& line, std::size_t band, std::size_t bandRows) {
  const Job& job = line.job;
  const std::size_t index = band % kSlots;
  Slot& slot = line.slots[index];
  const std::size_t firstRow = band * bandRows, endRow = std::min(job.unitRows, firstRow + bandRows);
  if (line.ownReads != nullptr) {
    slot.band.firstRow = firstRow;
    slot.band.endRow = endRow;
  } else if (!ReadBlockRows(job, source, firstRow, endRow, line.space.bands[index], slot.band)) {
    return false;
  }
  slot.pieces = &line.space.pieces[index];
  slot.pieceCount = (endRow - firstRow + line.pieceRows - 1) / line.pieceRows;
  if (slot.pieces->size() < slot.pieceCount) slot.pieces->resize(slot.pieceCount);
  for (std::size_t i = 0; i < slot.pieceCount; ++i) {
    Piece& piece = (*slot.pieces)[i];
    piece.firstRow = firstRow + i * line.pieceRows;
    piece.endRow = std::min(endRow, piece.firstRow + line.pieceRows);
    // Room for about a bit a pixel before the first growth: allocating here
    // keeps the threads away from the shared heap, and kept pieces have it.
    piece.bits.SetSize(0);
    piece.bits.Reserve((piece.endRow - piece.firstRow) * job.unitsPerRow * 8 + 4096);
  }
  slot.remaining = slot.pieceCount;
  return true;
}

// Appends a coded band to the scan, each piece's first unit coded here with
// the predictors the piece before left, and hands the completed bytes out.
bool JoinBand(const Job& job, Slot& slot, ScanWriter<true>& writer, OutputSink& sink, int (&dc)[3]) {
  for (std::size_t i = 0; i < slot.pieceCount; ++i) {
    const Piece& piece = (*slot.pieces)[i];
    job.codeScan(writer, piece.firstUnit, 1, dc, *job.tables, *job.masks);
    writer.Append(piece.bits.data(), piece.bitCount);
    std::copy(piece.endDc, piece.endDc + 3, dc);
    if (writer.Pending() >= kOutputBlock && !writer.Drain(sink)) return false;
  }
  return true;
}

// The coordinating thread: reads the bands in order as slots come free,
// joins the coded bands in order, and codes pieces itself when it can do
// neither.
EncodeResult Coordinate(RowSource& source, ByteOutput& out, std::size_t bandRows, Pipeline& line) {
  const Job& job = line.job;
  Worker& own = *line.space.workers[0];
  const std::size_t bands = (job.unitRows + bandRows - 1) / bandRows;
  ScanWriter<true> writer(line.space.scan);
  OutputSink sink(out);
  int dc[3] = {0, 0, 0};
  std::size_t read = 0, joined = 0;
  while (joined < bands) {
    if (line.outOfMemory) return EncodeResult::OutOfMemory;
    if (line.readFailed) return EncodeResult::ReadFailed;
    if (read < bands && read < joined + kSlots) {
      if (!SetUpBand(source, line, read, bandRows)) return EncodeResult::ReadFailed;
      line.ready = ++read;
      line.readyChanged.Announce();
      // Nothing of the file goes out before the first band has been read.
      if (read == 1 && line.ownReads == nullptr && !PutHeaders(job, out)) {
        return EncodeResult::WriteFailed;
      }
      continue;
    }
    Slot& slot = line.slots[joined % kSlots];
    if (slot.remaining.load() == 0) {
      if (line.outOfMemory) return EncodeResult::OutOfMemory;
      if (line.readFailed) return EncodeResult::ReadFailed;
      if (joined == 0 && line.ownReads != nullptr && !PutHeaders(job, out)) {
        return EncodeResult::WriteFailed;
      }
      if (!JoinBand(job, slot, writer, sink, dc)) return EncodeResult::WriteFailed;
      ++joined;
      continue;
    }
    // A piece of a band already read, if one is left.
    std::size_t index = line.next.load();
    bool claimed = false;
    while (!claimed && index < line.totalPieces && line.Readable(index)) {
      claimed = line.next.compare_exchange_weak(index, index + 1);
    }
    if (claimed) {
      CodePiece(line, index, own);
      continue;
    }
    line.coded.WaitFor([&] { return slot.remaining.load() == 0 || line.failed(); });
  }
  writer.Finish();
  const std::uint8_t eoi[2] = {0xFF, 0xD9};
  if (!writer.Drain(sink) || !out.Write(eoi, 2)) return EncodeResult::WriteFailed;
  return EncodeResult::Ok;
}

// Lends the pipeline to the pool's threads for as long as it lives: the
// threads that took part are done with it when it goes, whether the work
// ended or failed.
class Lending {
 public:
  Lending(ThreadPool& pool, Pipeline& line, std::size_t seats, bool awaitAll, std::uint32_t spin)
      : pool_(pool), line_(line), task_(&Help, &line, spin) {
    pool_.Offer(task_, seats);
    if (awaitAll) pool_.AwaitSeats(task_);
  }
  ~Lending() { End(); }
  std::size_t End() {
    if (!ended_) {
      line_.stop = true;
      line_.readyChanged.Announce();
      joined_ = pool_.Withdraw(task_);
      ended_ = true;
    }
    return joined_;
  }

 private:
  ThreadPool& pool_;
  Pipeline& line_;
  PoolTask task_;
  bool ended_ = false;
  std::size_t joined_ = 0;
};

EncodeResult EncodeThreaded(const Job& job, RowSource& source, ByteOutput& out, std::size_t bandRows,
                            std::size_t pieceRows, std::size_t threads, Workspace& space,
                            ThreadPool& pool, bool awaitAll, std::uint32_t spin, int& threadsUsed) {
  // Declared before the lending, which ends first.
  Pipeline line(job, space, pool.system(), spin);
  const std::size_t bands = (job.unitRows + bandRows - 1) / bandRows;
  line.pieceRows = std::min(pieceRows, bandRows);
  line.piecesPerBand = (bandRows + line.pieceRows - 1) / line.pieceRows;
  const std::size_t lastRows = job.unitRows - (bands - 1) * bandRows;
  line.totalPieces = (bands - 1) * line.piecesPerBand + (lastRows + line.pieceRows - 1) / line.pieceRows;
  // Threads that read their own rows need no reading ahead here.
  if (source.CanReadInParallel()) line.ownReads = &source;
  line.workers = threads;
  Lending lending(pool, line, line.workers - 1, awaitAll, spin);
  const EncodeResult result = Coordinate(source, out, bandRows, line);
  threadsUsed = static_cast<int>(lending.End() + 1);
  return result;
}

// The transform's and the coder's kernels for `level`.
void SelectKernels(Job& job, SimdLevel level) {
  job.kernels = fast::SelectKernels(level);
#if defined(__SSE2__)
  if (job.kernels.level == SimdLevel::Avx512) {
    job.codeScan = avx512::EncodeUnits<true>;
    job.codeRaw = avx512::EncodeUnits<false>;
  } else if (job.kernels.level != SimdLevel::Sse2 && CpuHasBmi2()) {
    job.codeScan = avx2::EncodeUnits<true>;
    job.codeRaw = avx2::EncodeUnits<false>;
  }
#endif
}

class MemoryRows : public RowSource {
 public:
  explicit MemoryRows(const PixelRows& pixels) : pixels_(pixels) {}
  std::size_t BufferSize(int) const override { return 0; }
  bool ReadRows(int first, int count, std::uint8_t*, PixelRows& rows) override {
    rows = pixels_;
    rows.top = pixels_.top + static_cast<std::ptrdiff_t>(first) * pixels_.rowStep;
    rows.height = count;
    return true;
  }
  bool CanReadInParallel() const override { return true; }

 private:
  PixelRows pixels_;
};

class VectorOutput : public ByteOutput {
 public:
  explicit VectorOutput(std::vector<std::uint8_t>& out) : out_(out) {}
  bool Write(const std::uint8_t* data, std::size_t size) override {
    out_.insert(out_.end(), data, data + size);
    return true;
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// The workspace of one call: a kept one, or a new one, kept afterwards.
class WorkspaceLease {
 public:
  WorkspaceLease() : space_(g_kept.Take()) {
    if (!space_) space_ = std::make_unique<Workspace>();
  }
  ~WorkspaceLease() { g_kept.Keep(std::move(space_)); }
  Workspace& operator*() { return *space_; }

 private:
  std::unique_ptr<Workspace> space_;
};

}  // namespace

EncodeResult EncodeJpegStream(int width, int height, RowSource& source, ByteOutput& out,
                              const EncodeOptions& options, EncodeStats* stats) {
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) {
    return EncodeResult::BadDimensions;
  }
  const FloatingPointScope fp;
  try {
    Job job;
    job.width = width;
    job.height = height;
    job.unitsPerRow = (static_cast<std::size_t>(width) + 7) / 8;
    job.unitRows = (static_cast<std::size_t>(height) + 7) / 8;
    SelectKernels(job, options.simd);
    job.exactEverywhere = options.exactEverywhere;
    const std::uint64_t units = std::uint64_t{job.unitsPerRow} * job.unitRows;
    const unsigned processors =
        options.processors > 0 ? static_cast<unsigned>(options.processors) : AvailableProcessors();
    const int wanted = ChooseThreads(options, processors, job.unitRows, static_cast<std::size_t>(units));
    WorkspaceLease lease;
    Workspace& space = *lease;
    space.Prepare(static_cast<std::size_t>(wanted), job.kernels.exactLanes);
    const std::size_t pieceRows = ChoosePieceRows(job, wanted > 1 && source.CanReadInParallel());
    const std::size_t bandRows = ChooseBandRows(options, job, wanted, pieceRows);

    int threadsUsed = 1;
    ThreadPool& pool = options.pool != nullptr ? *options.pool : DefaultPool();
    const EncodeResult result =
        wanted == 1 ? EncodeOneThread(job, source, out, bandRows, space)
                    : EncodeThreaded(job, source, out, bandRows, pieceRows,
                                     static_cast<std::size_t>(wanted), space, pool,
                                     options.threads > 0, SpinMicros(processors), threadsUsed);
    if (stats) {
      stats->coefficients = units * kCoefficientsPerUnit;
      stats->exactSums = 0;
      for (const auto& worker : space.workers) stats->exactSums += worker->queue->total();
      stats->threadsUsed = threadsUsed;
      stats->simdUsed = job.kernels.level;
    }
    return result;
  } catch (const std::exception&) {  // std::bad_alloc or std::length_error
    return EncodeResult::OutOfMemory;
  }
}

EncodeResult EncodeJpeg(const PixelRows& pixels, std::vector<std::uint8_t>& out,
                        const EncodeOptions& options, EncodeStats* stats) {
  out.clear();
  if (pixels.top == nullptr) return EncodeResult::BadDimensions;
  MemoryRows source(pixels);
  std::vector<std::uint8_t> file;
  VectorOutput sink(file);
  EncodeResult result;
  try {
    file.reserve(kHeaderSize + 4096);
    result = EncodeJpegStream(pixels.width, pixels.height, source, sink, options, stats);
  } catch (const std::exception&) {
    result = EncodeResult::OutOfMemory;
  }
  if (result == EncodeResult::Ok) out.swap(file);
  return result;
}

SimdLevel EncodeCoefficients(const std::int16_t* units, std::size_t count, SimdLevel level, bool raw,
                             std::vector<std::uint8_t>& scan) {
  Job job;
  SelectKernels(job, level);
  GrowingBytes bytes;
  ScanWriter<true> writer(bytes);
  int dc[3] = {0, 0, 0};
  if (!raw) {
    job.codeScan(writer, units, count, dc, *job.tables, *job.masks);
  }
  // Pieces of 1, 2, 3 ... units: the first unit of each coded into the
  // scan, the rest raw and appended, as JoinBand joins them.
  GrowingBytes piece;
  for (std::size_t at = 0, size = 1; raw && at < count; at += size, ++size) {
    const std::size_t n = std::min(size, count - at);
    job.codeScan(writer, units + at * kCoefficientsPerUnit, 1, dc, *job.tables, *job.masks);
    piece.SetSize(0);
    ScanWriter<false> bits(piece);
    job.codeRaw(bits, units + (at + 1) * kCoefficientsPerUnit, n - 1, dc, *job.tables, *job.masks);
    const std::uint64_t bitCount = bits.Finish();
    writer.Append(piece.data(), bitCount);
  }
  writer.Finish();
  scan.assign(bytes.data(), bytes.data() + bytes.size());
  return job.kernels.level;
}

void ReleaseKeptBuffers() { g_kept.Clear(); }

std::size_t KeptBufferBytes() { return g_kept.Bytes(); }

}  // namespace pixpress
