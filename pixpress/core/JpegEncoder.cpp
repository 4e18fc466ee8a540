#include "JpegEncoder.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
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

// One thread's tools: three sample planes of eight pixel rows, one block
// row of coefficients and its queue of coefficients for the exact sum.
struct Worker {
  std::unique_ptr<std::int16_t[]> planes;
  std::unique_ptr<std::int16_t[]> coefficients;
  std::unique_ptr<fast::ExactQueue> queue;
};

struct Job {
  const PixelRows* pixels = nullptr;
  std::size_t unitsPerRow = 0;
  std::size_t unitRows = 0;
  fast::Kernels kernels{};
  bool exactEverywhere = false;
};

// Transforms block row `row` into the worker's coefficients (192 a unit, Y,
// Cb, Cr, each in natural order).
void TransformRow(const Job& job, std::size_t row, Worker& worker) {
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
  std::int16_t* out = worker.coefficients.get();
  for (std::size_t unit = 0; unit < job.unitsPerRow; ++unit) {
    for (int k = 0; k < 3; ++k) {
      job.kernels.transform(planes + k * 8 * w8 + unit * 8, static_cast<std::ptrdiff_t>(w8), k != 0,
                            out, *worker.queue, job.exactEverywhere);
      out += 64;
    }
  }
  worker.queue->Flush();
}

// The quantised DC values of the last unit of block row `row`: the
// predictors a band that starts below it begins with.
void LastUnitDc(const Job& job, std::size_t row, Worker& worker, int (&dc)[3]) {
  const PixelRows& p = *job.pixels;
  const std::size_t unit = job.unitsPerRow - 1;
  const int count = p.width - static_cast<int>(unit * 8);
  std::int16_t planes[3][64] = {};
  const int firstRow = static_cast<int>(row * 8);
  std::int16_t y[8], cb[8], cr[8];
  for (int r = 0; r < std::min(8, p.height - firstRow); ++r) {
    const std::uint8_t* src =
        p.top + static_cast<std::ptrdiff_t>(firstRow + r) * p.rowStep + unit * 8 * 3;
    job.kernels.convertRow(src, count, y, cb, cr);
    for (int c = 0; c < count; ++c) {
      planes[0][r * 8 + c] = y[c];
      planes[1][r * 8 + c] = cb[c];
      planes[2][r * 8 + c] = cr[c];
    }
  }
  std::int16_t out[3][64];
  for (int k = 0; k < 3; ++k) {
    job.kernels.transform(planes[k], 8, k != 0, out[k], *worker.queue, job.exactEverywhere);
  }
  worker.queue->Flush();
  for (int k = 0; k < 3; ++k) dc[k] = out[k][0];
}

// Appends entropy-coded bits, 32 at a time. With kStuff, a 0x00 follows
// every 0xFF byte as the scan requires; without, the bits are kept raw, to be
// appended to the scan later through a stuffing writer.
template <bool kStuff>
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

  // The bits of a raw writer that do not fill a 32-bit word.
  void TakeTail(std::uint32_t& bits, int& count) {
    bits = static_cast<std::uint32_t>(acc_ & ((std::uint64_t{1} << count_) - 1));
    count = count_;
    count_ = 0;
    out_.resize(pos_);
  }

  // Completes the last byte with 0-bits.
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
    if (!kStuff || ((~w - 0x01010101u) & w & 0x80808080u) == 0) {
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
template <class Writer>
inline void EncodeBlockFast(Writer& writer, const std::int16_t* z, int& previousDc,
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
    // A thread must have enough units to pay for its start: a fraction of a
    // millisecond natively, several milliseconds for a Windows thread under
    // Wine (measured), so the Windows build asks for more work per thread.
#ifdef _WIN32
    constexpr std::size_t kUnitsPerThread = 8192;
#else
    constexpr std::size_t kUnitsPerThread = 1024;
#endif
    n = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                              std::max<std::size_t>(1, units / kUnitsPerThread));
  }
  n = std::min({n, unitRows, std::size_t{64}});
  return static_cast<int>(std::max<std::size_t>(1, n));
}

// A run of block rows coded by one thread into raw bits.
struct Band {
  std::size_t firstRow = 0, endRow = 0;
  std::vector<std::uint8_t> bits;
  std::uint32_t tail = 0;
  int tailCount = 0;
};

struct BandWork {
  const Job* job;
  const EntropyTables* tables;
  const ZigzagMasks* masks;
  std::vector<Band>* bands;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
};

void CodeBand(const Job& job, Band& band, Worker& worker, const EntropyTables& tables,
              const ZigzagMasks& masks) {
  int previousDc[3] = {0, 0, 0};
  if (band.firstRow > 0) LastUnitDc(job, band.firstRow - 1, worker, previousDc);
  ScanWriter<false> writer(band.bits);
  for (std::size_t row = band.firstRow; row < band.endRow; ++row) {
    TransformRow(job, row, worker);
    const std::int16_t* z = worker.coefficients.get();
    for (std::size_t unit = 0; unit < job.unitsPerRow; ++unit) {
      writer.Reserve();
      EncodeBlockFast(writer, z, previousDc[0], tables, masks, 0);
      EncodeBlockFast(writer, z + 64, previousDc[1], tables, masks, 1);
      EncodeBlockFast(writer, z + 128, previousDc[2], tables, masks, 1);
      z += kCoefficientsPerUnit;
    }
  }
  writer.TakeTail(band.tail, band.tailCount);
}

PIXPRESS_ALIGN_STACK void RunBands(BandWork* work, Worker* worker) {
  try {
    for (;;) {
      const std::size_t b = work->next.fetch_add(1, std::memory_order_relaxed);
      if (b >= work->bands->size() || work->failed) return;
      CodeBand(*work->job, (*work->bands)[b], *worker, *work->tables, *work->masks);
    }
  } catch (...) {  // out of memory for the band's bits
    work->failed = true;
  }
}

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

    Job job;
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
      worker.coefficients.reset(new (std::nothrow)
                                    std::int16_t[unitsPerRow * kCoefficientsPerUnit]);
      worker.queue.reset(new (std::nothrow) fast::ExactQueue(job.kernels.exactLanes));
      if (!worker.planes || !worker.coefficients || !worker.queue) break;
      workers.push_back(std::move(worker));
    }
    if (workers.empty()) return EncodeResult::OutOfMemory;

    // Several bands a thread, so that a thread slowed by other work on the
    // machine holds up little.
    const std::size_t bandCount =
        workers.size() == 1 ? 1 : std::min(unitRows, workers.size() * 4);
    std::vector<Band> bands(bandCount);
    for (std::size_t b = 0; b < bandCount; ++b) {
      bands[b].firstRow = unitRows * b / bandCount;
      bands[b].endRow = unitRows * (b + 1) / bandCount;
      // Room for about 4 bits a pixel before the first growth; allocating
      // here keeps the threads away from the shared heap.
      bands[b].bits.reserve((bands[b].endRow - bands[b].firstRow) * unitsPerRow * 32 + 4096);
    }

    HuffmanTableStore store;
    std::vector<std::uint8_t> file;
    WriteHeaders(file, w, h, store);
    const EntropyTables tables = MakeEntropyTables(store);
    static const ZigzagMasks masks = MakeZigzagMasks();

    BandWork work;
    work.job = &job;
    work.tables = &tables;
    work.masks = &masks;
    work.bands = &bands;
    std::vector<std::thread> threads;
    threads.reserve(workers.size());
    for (std::size_t i = 1; i < workers.size(); ++i) {
      try {
        threads.emplace_back(RunBands, &work, &workers[i]);
      } catch (const std::system_error&) {
        break;  // the threads already running share the work
      }
    }
    const std::size_t started = threads.size();
    RunBands(&work, &workers[0]);
    for (std::thread& t : threads) t.join();
    if (work.failed) return EncodeResult::OutOfMemory;

    std::size_t scanSize = 0;
    for (const Band& band : bands) scanSize += band.bits.size() + 4;
    file.reserve(file.size() + scanSize + scanSize / 64 + 16);
    ScanWriter<true> writer(file);
    for (Band& band : bands) {
      const std::uint8_t* p = band.bits.data();
      for (std::size_t i = 0; i + 4 <= band.bits.size(); i += 4, p += 4) {
        if ((i & 255) == 0) writer.Reserve();
        writer.Put(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                       std::uint32_t{p[2]} << 8 | p[3],
                   32);
      }
      writer.Reserve();
      writer.Put(band.tail, band.tailCount);
      std::vector<std::uint8_t>().swap(band.bits);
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
