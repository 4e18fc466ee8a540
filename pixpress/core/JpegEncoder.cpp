#include "JpegEncoder.h"

#include <algorithm>
#include <atomic>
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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ColourConversion.h"
#include "FastTransform.h"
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
namespace {

constexpr int kCoefficientsPerUnit = 3 * 64;

// One thread's tools for the transform: three sample planes of eight pixel
// rows and its queue of coefficients for the exact sum.
struct Worker {
  std::unique_ptr<std::int16_t[]> planes;
  std::unique_ptr<fast::ExactQueue> queue;
};

// Block rows flow from the transform threads to the entropy coder through a
// ring of row slots; rows are claimed in order, so memory stays bounded by
// the ring whatever the picture's height.
struct Pipeline {
  const PixelRows* pixels = nullptr;
  std::size_t unitsPerRow = 0;
  std::size_t unitRows = 0;
  fast::Kernels kernels{};
  bool exactEverywhere = false;

  std::size_t slots = 0;
  std::unique_ptr<std::int16_t[]> ring;
  std::atomic<std::size_t> nextRow{0};

  // Guarded by `lock`: ready[s] is the row held by slot s plus one (0: the
  // slot is free), `coded` the number of rows the coder has finished. The
  // waiting flags spare the wake-ups nobody waits for.
  std::mutex lock;
  // A thread whose row finds its slot still in use waits on that slot's
  // variable alone: each coded row wakes just the thread it makes room for.
  std::condition_variable rowReady;
  std::unique_ptr<std::condition_variable[]> slotFree;
  std::vector<int> waitingOnSlot;
  std::vector<std::size_t> ready;
  std::size_t coded = 0;
  std::size_t coderWaitsFor = SIZE_MAX;
  bool abandoned = false;

  std::int16_t* Slot(std::size_t row) {
    return ring.get() + (row % slots) * unitsPerRow * kCoefficientsPerUnit;
  }
};

void TransformRow(Pipeline& job, std::size_t row, Worker& worker) {
  const PixelRows& p = *job.pixels;
  const std::size_t w8 = job.unitsPerRow * 8;
  std::int16_t* planes = worker.planes.get();
  std::memset(planes, 0, 3 * 8 * w8 * sizeof(std::int16_t));
  const int firstRow = static_cast<int>(row * 8);
  const int rows = std::min(8, p.height - firstRow);
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* src = p.top + static_cast<std::ptrdiff_t>(firstRow + r) * p.rowStep;
    std::int16_t* y = planes + r * w8;
    job.kernels.convertRow(src, p.width, y, y + 8 * w8, y + 16 * w8);
  }
  std::int16_t* out = job.Slot(row);
  for (std::size_t unit = 0; unit < job.unitsPerRow; ++unit) {
    for (int k = 0; k < 3; ++k) {
      job.kernels.transform(planes + k * 8 * w8 + unit * 8, static_cast<std::ptrdiff_t>(w8), k != 0,
                            out, *worker.queue, job.exactEverywhere);
      out += 64;
    }
  }
  // Queued coefficients land in this row's slot before it is handed on.
  worker.queue->Flush();
}

PIXPRESS_ALIGN_STACK void RunWorker(Pipeline* job, Worker* worker) {
  for (;;) {
    const std::size_t row = job->nextRow.fetch_add(1, std::memory_order_relaxed);
    if (row >= job->unitRows) return;
    {
      std::unique_lock<std::mutex> guard(job->lock);
      const std::size_t slot = row % job->slots;
      ++job->waitingOnSlot[slot];
      job->slotFree[slot].wait(guard,
                               [&] { return job->abandoned || row < job->coded + job->slots; });
      --job->waitingOnSlot[slot];
      if (job->abandoned) return;
    }
    TransformRow(*job, row, *worker);
    bool wake;
    {
      std::lock_guard<std::mutex> guard(job->lock);
      job->ready[row % job->slots] = row + 1;
      wake = job->coderWaitsFor == row;
    }
    if (wake) job->rowReady.notify_one();
  }
}

// Appends the entropy-coded data, 32 bits at a time, with a 0x00 after every
// 0xFF byte.
class ScanWriter {
 public:
  explicit ScanWriter(std::vector<std::uint8_t>& out) : out_(out), pos_(out.size()) {}

  // Room for one unit of three blocks in the worst case (26 bits for each of
  // 3 x 64 codes, every byte stuffed).
  void Reserve() {
    constexpr std::size_t kUnitWorstCase = 2 * (3 * 64 * 26 / 8 + 8);
    if (out_.size() - pos_ < kUnitWorstCase) {
      out_.resize(std::max(out_.size() + out_.size() / 2, pos_ + kUnitWorstCase));
    }
  }

  void Put(std::uint32_t bits, int count) {
    acc_ = (acc_ << count) | bits;
    count_ += count;
    if (count_ >= 32) {
      count_ -= 32;
      Put32(static_cast<std::uint32_t>(acc_ >> count_));
    }
  }

  void Finish() {
    while (count_ >= 8) {
      count_ -= 8;
      PutByte(static_cast<std::uint8_t>(acc_ >> count_));
    }
    if (count_ > 0) PutByte(static_cast<std::uint8_t>(acc_ << (8 - count_)));
    count_ = 0;
    out_.resize(pos_);
  }

 private:
  void PutByte(std::uint8_t b) {
    std::uint8_t* p = out_.data() + pos_;
    *p++ = b;
    if (b == 0xFF) *p++ = 0;
    pos_ = static_cast<std::size_t>(p - out_.data());
  }

  void Put32(std::uint32_t w) {
    if (((~w - 0x01010101u) & w & 0x80808080u) == 0) {
      std::uint8_t* p = out_.data() + pos_;
      p[0] = static_cast<std::uint8_t>(w >> 24);
      p[1] = static_cast<std::uint8_t>(w >> 16);
      p[2] = static_cast<std::uint8_t>(w >> 8);
      p[3] = static_cast<std::uint8_t>(w);
      pos_ += 4;
    } else {
      PutByte(static_cast<std::uint8_t>(w >> 24));
      PutByte(static_cast<std::uint8_t>(w >> 16));
      PutByte(static_cast<std::uint8_t>(w >> 8));
      PutByte(static_cast<std::uint8_t>(w));
    }
  }

  std::vector<std::uint8_t>& out_;
  std::size_t pos_;
  std::uint64_t acc_ = 0;
  int count_ = 0;
};

struct EntropyTables {
  std::uint32_t dcCode[2][16];
  std::uint8_t dcLength[2][16];
  std::uint32_t acCode[2][256];
  std::uint8_t acLength[2][256];
};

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
      t.acCode[c][s] = ac.code[s];
      t.acLength[c][s] = ac.length[s];
    }
  }
  return t;
}

inline int Category(int v) {
  const unsigned magnitude = static_cast<unsigned>(v < 0 ? -v : v);
  return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
}

inline std::uint64_t NonZeroMask(const std::int16_t* z) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(z + 16 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(z + 16 * i + 8));
    const __m128i packed = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    mask |= std::uint64_t(static_cast<std::uint16_t>(_mm_movemask_epi8(packed))) << (16 * i);
  }
  return ~mask;
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= std::uint64_t(z[i] != 0) << i;
  return mask;
#endif
}

// Moves the bits of a natural-order mask to their zig-zag positions, a byte
// of the mask at a time.
struct ZigzagMasks {
  std::uint64_t byByte[8][256];
};

ZigzagMasks MakeZigzagMasks() {
  ZigzagMasks m{};
  for (int b = 0; b < 8; ++b) {
    for (int value = 0; value < 256; ++value) {
      for (int bit = 0; bit < 8; ++bit) {
        if (value & (1 << bit)) m.byByte[b][value] |= std::uint64_t{1} << kNaturalToZigzag[8 * b + bit];
      }
    }
  }
  return m;
}

// Codes one block whose coefficients are in natural order.
inline void EncodeBlockFast(ScanWriter& writer, const std::int16_t* z, int& previousDc,
                            const EntropyTables& t, const ZigzagMasks& masks, int c) {
  const int diff = static_cast<std::int16_t>(z[0] - previousDc);
  previousDc = z[0];
  int s = Category(diff);
  std::uint32_t bits = static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << s) - 1);
  writer.Put((t.dcCode[c][s] << s) | bits, t.dcLength[c][s] + s);

  const std::uint64_t natural = NonZeroMask(z);
  std::uint64_t nonZero = 0;
  for (int b = 0; b < 8; ++b) nonZero |= masks.byByte[b][(natural >> (8 * b)) & 0xFF];
  nonZero &= ~std::uint64_t{1};
  int last = 0;
  while (nonZero != 0) {
    const int k = __builtin_ctzll(nonZero);
    nonZero &= nonZero - 1;
    int run = k - last - 1;
    while (run > 15) {
      writer.Put(t.acCode[c][0xF0], t.acLength[c][0xF0]);
      run -= 16;
    }
    const int v = z[kZigzagToNatural[k]];
    s = Category(v);
    bits = static_cast<std::uint32_t>(v < 0 ? v - 1 : v) & ((1u << s) - 1);
    const int symbol = run * 16 + s;
    writer.Put((t.acCode[c][symbol] << s) | bits, t.acLength[c][symbol] + s);
    last = k;
  }
  if (last != 63) writer.Put(t.acCode[c][0x00], t.acLength[c][0x00]);
}

int ChooseThreads(const EncodeOptions& options, std::size_t unitRows, std::size_t units) {
  std::size_t n = static_cast<std::size_t>(options.threads);
  if (options.threads <= 0) {
    // Below a few thousand blocks a thread costs more than it saves.
    n = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                              std::max<std::size_t>(1, units / 1024));
  }
  n = std::min({n, unitRows, std::size_t{64}});
  return static_cast<int>(std::max<std::size_t>(1, n));
}

// Ends the transform threads however the coder leaves.
class ThreadGroup {
 public:
  explicit ThreadGroup(Pipeline& job) : job_(job) {}
  ~ThreadGroup() {
    {
      std::lock_guard<std::mutex> guard(job_.lock);
      job_.abandoned = true;
    }
    for (std::size_t s = 0; s < job_.slots; ++s) job_.slotFree[s].notify_all();
    for (std::thread& t : threads_) t.join();
  }
  std::vector<std::thread>& threads() { return threads_; }

 private:
  Pipeline& job_;
  std::vector<std::thread> threads_;
};

}  // namespace

EncodeResult EncodeJpeg(const PixelRows& pixels, std::vector<std::uint8_t>& out,
                        const EncodeOptions& options, EncodeStats* stats) {
  out.clear();
  const int w = pixels.width, h = pixels.height;
  if (w <= 0 || h <= 0 || w > kMaxDimension || h > kMaxDimension || pixels.top == nullptr) {
    return EncodeResult::BadDimensions;
  }
  try {
    const std::size_t unitsPerRow = (static_cast<std::size_t>(w) + 7) / 8;
    const std::size_t unitRows = (static_cast<std::size_t>(h) + 7) / 8;
    const std::uint64_t units64 = std::uint64_t{unitsPerRow} * unitRows;
    if (units64 > std::numeric_limits<std::size_t>::max() / (2 * kCoefficientsPerUnit * 2)) {
      return EncodeResult::OutOfMemory;
    }
    const std::size_t units = static_cast<std::size_t>(units64);

    Pipeline job;
    job.pixels = &pixels;
    job.unitsPerRow = unitsPerRow;
    job.unitRows = unitRows;
    job.kernels = fast::SelectKernels(options.simd);
    job.exactEverywhere = options.exactEverywhere;

    const int wanted = ChooseThreads(options, unitRows, units);
    std::vector<Worker> workers;
    workers.reserve(wanted);
    for (int i = 0; i < wanted; ++i) {
      Worker worker;
      worker.planes.reset(new (std::nothrow) std::int16_t[3 * 8 * unitsPerRow * 8]);
      worker.queue.reset(new (std::nothrow) fast::ExactQueue(job.kernels.exactLanes));
      if (!worker.planes || !worker.queue) break;
      workers.push_back(std::move(worker));
    }
    if (workers.empty()) return EncodeResult::OutOfMemory;
    // With helpers, the calling thread codes and the helpers transform.
    const bool helpers = workers.size() > 1;
    job.slots = helpers ? 4 * workers.size() : 1;
    job.ring.reset(new (std::nothrow)
                       std::int16_t[job.slots * unitsPerRow * kCoefficientsPerUnit]);
    if (!job.ring) return EncodeResult::OutOfMemory;
    job.ready.assign(job.slots, 0);
    job.waitingOnSlot.assign(job.slots, 0);
    job.slotFree.reset(new std::condition_variable[job.slots]);

    HuffmanTableStore store;
    std::vector<std::uint8_t> file;
    file.reserve(kHeaderSize + std::min<std::size_t>(units * 32, std::size_t{1} << 26) + 1024);
    WriteHeaders(file, w, h, store);
    const EntropyTables tables = MakeEntropyTables(store);
    static const ZigzagMasks masks = MakeZigzagMasks();

    ScanWriter writer(file);
    int previousDc[3] = {0, 0, 0};
    std::size_t started = 0;
    {
      ThreadGroup group(job);
      for (std::size_t i = 1; helpers && i < workers.size(); ++i) {
        try {
          group.threads().emplace_back(RunWorker, &job, &workers[i]);
        } catch (const std::system_error&) {
          break;
        }
      }
      started = group.threads().size();
      for (std::size_t row = 0; row < unitRows; ++row) {
        if (started == 0) {
          TransformRow(job, row, workers[0]);
        } else {
          std::unique_lock<std::mutex> guard(job.lock);
          job.coderWaitsFor = row;
          job.rowReady.wait(guard, [&] { return job.ready[row % job.slots] == row + 1; });
          job.coderWaitsFor = SIZE_MAX;
        }
        const std::int16_t* z = job.Slot(row);
        for (std::size_t unit = 0; unit < unitsPerRow; ++unit) {
          writer.Reserve();
          EncodeBlockFast(writer, z, previousDc[0], tables, masks, 0);
          EncodeBlockFast(writer, z + 64, previousDc[1], tables, masks, 1);
          EncodeBlockFast(writer, z + 128, previousDc[2], tables, masks, 1);
          z += kCoefficientsPerUnit;
        }
        if (started != 0) {
          bool wake;
          {
            std::lock_guard<std::mutex> guard(job.lock);
            job.ready[row % job.slots] = 0;
            job.coded = row + 1;
            wake = job.waitingOnSlot[row % job.slots] > 0;
          }
          if (wake) job.slotFree[row % job.slots].notify_all();
        }
      }
    }
    writer.Finish();
    WriteEoi(file);

    if (stats) {
      stats->coefficients = std::uint64_t{units} * kCoefficientsPerUnit;
      stats->exactSums = 0;
      for (std::size_t i = 0; i < workers.size(); ++i) {
        if (i == 0 || i <= started) stats->exactSums += workers[i].queue->total();
      }
      stats->threadsUsed = static_cast<int>(started + 1);
      stats->simdUsed = job.kernels.level;
    }
    out.swap(file);
    return EncodeResult::Ok;
  } catch (const std::exception&) {  // std::bad_alloc or std::length_error
    out.clear();
    return EncodeResult::OutOfMemory;
  }
}

}  // namespace pixpress
