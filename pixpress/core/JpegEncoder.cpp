#include "JpegEncoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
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
  return t;
}

namespace {

ZigzagMasks MakeZigzagMasks() {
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

const ZigzagMasks& Zigzag() {
  static const ZigzagMasks masks = MakeZigzagMasks();
  return masks;
}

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
#endif

bool CpuHasBmi2() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("abm");
#else
  return false;
#endif
}

struct Job {
  int width = 0, height = 0;
  std::size_t unitsPerRow = 0, unitRows = 0;
  fast::Kernels kernels{};
  bool exactEverywhere = false;
  EntropyTables tables{};
  const ZigzagMasks* masks = nullptr;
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

// One thread's tools: three sample planes of eight pixel rows of a chunk, the
// chunk's coefficients (192 a unit: Y, Cb, Cr, each in natural order) and the
// queue of coefficients for the exact sum.
struct Worker {
  explicit Worker(fast::ExactLanesFn lanes)
      : planes(new Planes), coefficients(new Coefficients), queue(new fast::ExactQueue(lanes)) {}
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
};

// The rows of one band as the source gave them: block rows
// [firstRow, endRow), pixel row 0 of `rows` being the first of firstRow.
struct BandRows {
  PixelRows rows;
  std::size_t firstRow = 0, endRow = 0;
};

// Converts and transforms units [unit, unit + count) of block row `row`.
// Samples outside the picture are level-shifted grey (0); only they are
// cleared.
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
        std::memset(y + pixels, 0, padding * sizeof(float));
        std::memset(cb + pixels, 0, padding * sizeof(float));
        std::memset(cr + pixels, 0, padding * sizeof(float));
      }
    } else {
      std::memset(y, 0, samples * sizeof(float));
      std::memset(cb, 0, samples * sizeof(float));
      std::memset(cr, 0, samples * sizeof(float));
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
      job.Coder<Writer::kStuffed>()(writer, z, count - u, dc, job.tables, *job.masks);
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

int ChooseThreads(const EncodeOptions& options, std::size_t unitRows, std::size_t units) {
  std::size_t n = static_cast<std::size_t>(std::max(0, options.threads));
  if (n == 0) {
    // Each thread costs a fixed amount to start, hand work to and end: about
    // a millisecond for a Windows thread under Wine (measured: 3 threads do
    // best at 1920x1080 there, 8 at 4096x4096), less natively, where 640x480
    // is still done soonest on one thread. Work W spread over n threads at a
    // cost c each is done soonest near n = sqrt(W / c), with W in proportion
    // to the units.
#ifdef _WIN32
    constexpr double kUnitsPerThreadCost = 3600;
#else
    constexpr double kUnitsPerThreadCost = 2048;
#endif
    const unsigned processors =
        options.processors > 0 ? static_cast<unsigned>(options.processors) : AvailableProcessors();
    n = std::min<std::size_t>(
        processors, static_cast<std::size_t>(std::sqrt(static_cast<double>(units) / kUnitsPerThreadCost)));
  }
  n = std::min({n, unitRows, std::size_t{64}});
  return static_cast<int>(std::max<std::size_t>(1, n));
}

// Block rows a band holds: at least kBandBytes of pixels, or six block rows a
// thread, so that the threads meet at few band ends; at most eight
// mebibytes. A band of 64 KiB stays in the second-level cache from its read
// to its conversion; under Wine every read costs tens of microseconds more
// (measured: 50 MB read in 96 KiB pieces took about twice as long as in
// 1 MiB ones), so the Windows build reads larger bands.
#ifdef _WIN32
constexpr std::size_t kBandBytes = 1024 * 1024;
#else
constexpr std::size_t kBandBytes = 64 * 1024;
#endif

std::size_t ChooseBandRows(const EncodeOptions& options, const Job& job, int threads) {
  if (options.bandBlockRows > 0) return static_cast<std::size_t>(options.bandBlockRows);
  const std::size_t rowBytes = job.unitsPerRow * 8 * 3 * 8;
  std::size_t rows = std::max<std::size_t>(1, kBandBytes / rowBytes);
  if (threads > 1) rows = std::max<std::size_t>(rows, 6 * static_cast<std::size_t>(threads));
  rows = std::min(rows, std::max<std::size_t>(1, (8u << 20) / rowBytes));
  return std::min(rows, job.unitRows);
}

// Pixel rows of block rows [firstRow, firstRow + bandRows) within the
// picture.
void BandSpan(const Job& job, std::size_t firstRow, std::size_t bandRows, BandRows& band,
              int& first, int& count) {
  band.firstRow = firstRow;
  band.endRow = std::min(job.unitRows, firstRow + bandRows);
  first = static_cast<int>(firstRow * 8);
  count = std::min(job.height, static_cast<int>(band.endRow * 8)) - first;
}

bool Placed(const Job& job, const BandRows& band, int count) {
  return band.rows.top != nullptr && band.rows.height == count && band.rows.width == job.width;
}

bool ReadBand(const Job& job, RowSource& source, std::size_t firstRow, std::size_t bandRows,
              BandRows& band) {
  int first, count;
  BandSpan(job, firstRow, bandRows, band, first, count);
  return source.ReadRows(first, count, band.rows) && Placed(job, band, count);
}

bool PlaceBand(const Job& job, RowSource& source, std::size_t firstRow, std::size_t bandRows,
               BandRows& band) {
  int first, count;
  BandSpan(job, firstRow, bandRows, band, first, count);
  return source.PlaceRows(first, count, band.rows) && Placed(job, band, count);
}

// Everything in front of the entropy-coded data.
std::vector<std::uint8_t> Headers(const Job& job, HuffmanTableStore& store) {
  std::vector<std::uint8_t> headers;
  WriteHeaders(headers, job.width, job.height, store);
  return headers;
}

class OutputSink {
 public:
  explicit OutputSink(ByteOutput& out) : out_(out) {}
  bool operator()(const std::uint8_t* data, std::size_t size) { return out_.Write(data, size); }

 private:
  ByteOutput& out_;
};

EncodeResult EncodeOneThread(Job& job, RowSource& source, ByteOutput& out, std::size_t bandRows,
                             Worker& worker) {
  GrowingBytes bytes;
  ScanWriter<true> writer(bytes);
  OutputSink sink(out);
  int dc[3] = {0, 0, 0};
  bool started = false;
  for (std::size_t row = 0; row < job.unitRows; row += bandRows) {
    BandRows band;
    if (!ReadBand(job, source, row, bandRows, band)) return EncodeResult::ReadFailed;
    if (!started) {
      HuffmanTableStore store;
      const std::vector<std::uint8_t> headers = Headers(job, store);
      if (!out.Write(headers.data(), headers.size())) return EncodeResult::WriteFailed;
      started = true;
    }
    CodeRows(job, band, band.firstRow, band.endRow, worker, writer, dc);
    if (writer.Pending() >= kOutputBlock && !writer.Drain(sink)) return EncodeResult::WriteFailed;
  }
  writer.Finish();
  writer.Reserve(2);
  std::uint8_t eoi[2] = {0xFF, 0xD9};
  if (!writer.Drain(sink) || !out.Write(eoi, 2)) return EncodeResult::WriteFailed;
  return EncodeResult::Ok;
}

// A run of block rows of a band, coded by one thread into raw bits, all but
// its first unit, which the join codes once the predictors are known.
struct Piece {
  std::size_t firstRow = 0, endRow = 0;
  std::int16_t firstUnit[kCoefficientsPerUnit];
  GrowingBytes bits;
  std::uint64_t bitCount = 0;
  int endDc[3] = {0, 0, 0};
};

// One band handed to the threads. The fields are written by the coordinating
// thread before the band is published under the pool's lock and read by the
// threads after they took it under that lock; `next`, `remaining`, `failed`
// and `readFailed` are shared while it runs; `inside` is guarded by the
// lock. With `fill`, each thread reads its piece's rows itself.
struct BandTask {
  BandRows band;
  RowSource* fill = nullptr;
  std::vector<Piece> pieces;
  std::size_t pieceCount = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> remaining{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> readFailed{false};
  int inside = 0;
};

// The threads that code bands. The first is started by the coordinating
// thread and starts the others, so that the coordinating thread reads the
// first band meanwhile (a thread start costs a millisecond or more under
// Wine).
class Pool {
 public:
  // Starts up to `count` threads, each with its own worker (workers[0] to
  // workers[count - 1]); a system that refuses a thread gets the work done by
  // the others.
  Pool(const Job& job, std::vector<std::unique_ptr<Worker>>& workers, std::size_t count)
      : job_(job), workers_(workers) {
    try {
      first_ = std::thread(&Pool::Spawn, this, count);
    } catch (const std::system_error&) {
    }
  }
  ~Pool() { Join(); }

  void Join() {
    Stop();
    if (first_.joinable()) first_.join();
  }

  // Lets the threads end once they are idle.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
  }

  // Threads that ran, once the pool has been destroyed or all have started.
  std::size_t started() const { return started_.load(); }

  void Publish(BandTask& task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_ = &task;
      ++generation_;
    }
    wake_.notify_all();
  }

  // The coordinating thread's share of the pieces.
  void Help(BandTask& task, Worker& worker) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++task.inside;
    }
    Work(task, worker);
  }

  // Waits until every piece of the task is coded and no thread is inside it.
  void Wait(BandTask& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return task.inside == 0 && task.remaining.load() == 0; });
  }

 private:
  PIXPRESS_ALIGN_STACK void Spawn(std::size_t count) {
    started_ = 1;
    for (std::size_t i = 1; i < count; ++i) {
      try {
        others_.emplace_back(&Pool::Run, this, workers_[i].get());
      } catch (const std::system_error&) {
        break;
      }
      started_ = others_.size() + 1;
    }
    Run(workers_[0].get());
    for (std::thread& t : others_) t.join();
  }

  PIXPRESS_ALIGN_STACK void Run(Worker* worker) {
    const FloatingPointScope fp;
    std::uint64_t seen = 0;
    for (;;) {
      BandTask* task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        task = current_;
        ++task->inside;
      }
      Work(*task, *worker);
    }
  }

  void Work(BandTask& task, Worker& worker) {
    for (;;) {
      const std::size_t i = task.next.fetch_add(1);
      if (i >= task.pieceCount) break;
      Piece& piece = task.pieces[i];
      if (!task.failed && !task.readFailed) {
        try {
          if (task.fill != nullptr) {
            const int first = static_cast<int>(piece.firstRow * 8);
            const int end = std::min(job_.height, static_cast<int>(piece.endRow * 8));
            if (!task.fill->FillRows(first, end - first)) task.readFailed = true;
          }
          if (!task.readFailed) {
            int dc[3];
            piece.bits.SetSize(0);
            ScanWriter<false> writer(piece.bits);
            CodeRows(job_, task.band, piece.firstRow, piece.endRow, worker, writer, dc,
                     piece.firstUnit);
            piece.bitCount = writer.Finish();
            std::copy(dc, dc + 3, piece.endDc);
          }
        } catch (...) {  // out of memory for the piece's bits
          task.failed = true;
        }
      }
      task.remaining.fetch_sub(1);
    }
    bool finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished = --task.inside == 0 && task.remaining.load() == 0;
    }
    // Only the state Wait looks for is announced: under Wine every
    // notification is a call to the server.
    if (finished) done_.notify_all();
  }

  const Job& job_;
  std::vector<std::unique_ptr<Worker>>& workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  BandTask* current_ = nullptr;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  std::atomic<std::size_t> started_{0};
  std::thread first_;                // written before the others exist
  std::vector<std::thread> others_;  // the first thread's
};

void SetUpTask(const Job& job, BandTask& task, const BandRows& band, std::size_t piecesWanted,
               RowSource* fill) {
  task.band = band;
  task.fill = fill;
  const std::size_t rows = band.endRow - band.firstRow;
  task.pieceCount = std::min(rows, piecesWanted);
  if (task.pieces.size() < task.pieceCount) task.pieces.resize(task.pieceCount);
  for (std::size_t i = 0; i < task.pieceCount; ++i) {
    Piece& piece = task.pieces[i];
    piece.firstRow = band.firstRow + rows * i / task.pieceCount;
    piece.endRow = band.firstRow + rows * (i + 1) / task.pieceCount;
    // Room for about 4 bits a pixel before the first growth: allocating here
    // keeps the threads away from the shared heap.
    piece.bits.Reserve((piece.endRow - piece.firstRow) * job.unitsPerRow * 32 + 4096);
  }
  task.next = 0;
  task.remaining = task.pieceCount;
  task.failed = false;
  task.readFailed = false;
}

// Appends a coded band to the scan, each piece's first unit coded here with
// the predictors the piece before left, and hands the completed bytes out.
bool JoinBand(const Job& job, BandTask& task, ScanWriter<true>& writer, OutputSink& sink,
              int (&dc)[3]) {
  for (std::size_t i = 0; i < task.pieceCount; ++i) {
    const Piece& piece = task.pieces[i];
    job.codeScan(writer, piece.firstUnit, 1, dc, job.tables, *job.masks);
    writer.Append(piece.bits.data(), piece.bitCount);
    std::copy(piece.endDc, piece.endDc + 3, dc);
    if (writer.Pending() >= kOutputBlock && !writer.Drain(sink)) return false;
  }
  return true;
}

EncodeResult EncodeThreadedBands(Job& job, RowSource& source, ByteOutput& out,
                                 std::size_t bandRows, Pool& pool, Worker& own,
                                 std::size_t threads, BandTask (&tasks)[2]) {
  const std::size_t piecesWanted = 3 * threads;
  // Threads that read their own rows need no reading ahead here.
  const bool parallelFill = source.CanFillInParallel();
  GrowingBytes bytes;
  ScanWriter<true> writer(bytes);
  OutputSink sink(out);
  BandRows next;
  const bool firstOk = parallelFill ? PlaceBand(job, source, 0, bandRows, next)
                                    : ReadBand(job, source, 0, bandRows, next);
  if (!firstOk) return EncodeResult::ReadFailed;
  bool headersWritten = false;
  int dc[3] = {0, 0, 0};
  BandTask* previous = nullptr;
  EncodeResult result = EncodeResult::Ok;
  for (std::size_t b = 0;; ++b) {
    BandTask& task = tasks[b % 2];
    pool.Wait(task);  // a thread may still be on its way out of the band before
    SetUpTask(job, task, next, piecesWanted, parallelFill ? &source : nullptr);
    pool.Publish(task);
    // While the threads code this band: the band before goes out and, unless
    // the threads read for themselves, the band after comes in.
    if (previous != nullptr && result == EncodeResult::Ok &&
        !JoinBand(job, *previous, writer, sink, dc)) {
      result = EncodeResult::WriteFailed;
    }
    const bool last = task.band.endRow >= job.unitRows;
    if (!last && result == EncodeResult::Ok && !parallelFill &&
        !ReadBand(job, source, task.band.endRow, bandRows, next)) {
      result = EncodeResult::ReadFailed;
    }
    pool.Help(task, own);
    pool.Wait(task);
    if (task.failed) return EncodeResult::OutOfMemory;
    if (task.readFailed) return EncodeResult::ReadFailed;
    if (result != EncodeResult::Ok) return result;
    // Nothing of the file goes out before the first band has been read.
    if (!headersWritten) {
      HuffmanTableStore store;
      const std::vector<std::uint8_t> headers = Headers(job, store);
      if (!out.Write(headers.data(), headers.size())) return EncodeResult::WriteFailed;
      headersWritten = true;
    }
    previous = &task;
    if (last) break;
    if (parallelFill && !PlaceBand(job, source, task.band.endRow, bandRows, next)) {
      return EncodeResult::ReadFailed;
    }
  }
  // The threads end while the last band goes out.
  pool.Stop();
  if (!JoinBand(job, *previous, writer, sink, dc)) return EncodeResult::WriteFailed;
  writer.Finish();
  const std::uint8_t eoi[2] = {0xFF, 0xD9};
  if (!writer.Drain(sink) || !out.Write(eoi, 2)) return EncodeResult::WriteFailed;
  return EncodeResult::Ok;
}

EncodeResult EncodeThreaded(Job& job, RowSource& source, ByteOutput& out, std::size_t bandRows,
                            std::vector<std::unique_ptr<Worker>>& workers, int& threadsUsed) {
  // Declared before the pool, whose threads are joined first.
  BandTask tasks[2];
  Pool pool(job, workers, workers.size() - 1);
  const EncodeResult result =
      EncodeThreadedBands(job, source, out, bandRows, pool, *workers.back(), workers.size(), tasks);
  pool.Join();
  threadsUsed = static_cast<int>(pool.started() + 1);
  return result;
}

class MemoryRows : public RowSource {
 public:
  explicit MemoryRows(const PixelRows& pixels) : pixels_(pixels) {}
  bool ReadRows(int first, int count, PixelRows& rows) override {
    rows = pixels_;
    rows.top = pixels_.top + static_cast<std::ptrdiff_t>(first) * pixels_.rowStep;
    rows.height = count;
    return true;
  }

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

}  // namespace

EncodeResult EncodeJpegStream(int width, int height, RowSource& source, ByteOutput& out,
                              const EncodeOptions& options, EncodeStats* stats) {
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) {
    return EncodeResult::BadDimensions;
  }
  const FloatingPointScope fp;
  try {
    auto job = std::make_unique<Job>();
    job->width = width;
    job->height = height;
    job->unitsPerRow = (static_cast<std::size_t>(width) + 7) / 8;
    job->unitRows = (static_cast<std::size_t>(height) + 7) / 8;
    job->kernels = fast::SelectKernels(options.simd);
    job->exactEverywhere = options.exactEverywhere;
    job->masks = &Zigzag();
#if defined(__SSE2__)
    if (job->kernels.level != SimdLevel::Sse2 && CpuHasBmi2()) {
      job->codeScan = avx2::EncodeUnits<true>;
      job->codeRaw = avx2::EncodeUnits<false>;
    }
#endif
    {
      HuffmanTableStore store;
      Headers(*job, store);
      job->tables = MakeEntropyTables(store);
    }
    const std::uint64_t units = std::uint64_t{job->unitsPerRow} * job->unitRows;
    const int wanted = ChooseThreads(options, job->unitRows, static_cast<std::size_t>(units));
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < wanted; ++i) {
      workers.push_back(std::make_unique<Worker>(job->kernels.exactLanes));
    }
    const std::size_t bandRows = ChooseBandRows(options, *job, wanted);

    int threadsUsed = 1;
    const EncodeResult result =
        wanted == 1 ? EncodeOneThread(*job, source, out, bandRows, *workers[0])
                    : EncodeThreaded(*job, source, out, bandRows, workers, threadsUsed);
    if (stats) {
      stats->coefficients = units * kCoefficientsPerUnit;
      stats->exactSums = 0;
      for (const auto& worker : workers) stats->exactSums += worker->queue->total();
      stats->threadsUsed = threadsUsed;
      stats->simdUsed = job->kernels.level;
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

}  // namespace pixpress
