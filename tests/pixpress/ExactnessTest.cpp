// The fast encoder against the plain reference loop: the same bytes for
// every picture, on every vector level and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "Pictures.h"
#include "core/BitmapReader.h"
#include "core/ColourConversion.h"
#include "core/EntropyCoder.h"
#include "core/FastTransform.h"
#include "core/JpegEncoder.h"
#include "core/JpegStreamWriter.h"
#include "core/ReferenceEncoder.h"

namespace pixpress_test {
namespace {

using pixpress::EncodeJpeg;
using pixpress::EncodeJpegReference;
using pixpress::EncodeOptions;
using pixpress::EncodeResult;
using pixpress::EncodeStats;
using pixpress::SimdLevel;

struct Sample {
  Kind kind;
  int width, height;
};

// Sizes mix exact multiples of 8 with others, so both full and partly filled edge blocks occur:
// 64x64 is 8 by 8 whole blocks, while 37x23 needs 5 by 3 with the last column and row incomplete.
// 1x1 is the smallest picture, and 200x8 has a single block row.
const Sample kCorpus[] = {
    {Kind::Random, 64, 64},       {Kind::Random, 37, 23},        {Kind::Random, 1, 1},
    {Kind::Random, 129, 67},      {Kind::Smooth, 128, 96},       {Kind::Smooth, 45, 77},
    {Kind::Smooth, 200, 8},       {Kind::Flat, 24, 24},          {Kind::Flat, 9, 17},
    {Kind::HighContrast, 96, 64}, {Kind::HighContrast, 33, 31},  {Kind::HighContrast, 8, 200},
    {Kind::Photo, 160, 120},      {Kind::Photo, 71, 53},         {Kind::Primaries, 48, 40},
    {Kind::Primaries, 15, 7},     {Kind::Random, 10, 8},         {Kind::Photo, 3, 250},
};

std::vector<SimdLevel> Levels() {
  std::vector<SimdLevel> levels = {SimdLevel::Sse2};
  if (pixpress::CpuHasAvx2()) levels.push_back(SimdLevel::Avx2);
  if (pixpress::CpuHasFma()) levels.push_back(SimdLevel::Avx2Fma);
  if (pixpress::CpuHasAvx512()) levels.push_back(SimdLevel::Avx512);
  return levels;
}

TEST(Exactness, FastEncoderMatchesReferenceOnEveryPicture) {
  std::uint64_t exactSums = 0, coefficients = 0;
  int seed = 0;
  for (const Sample& sample : kCorpus) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      // The seed rises with every repeat, so the three pictures of one size differ, yet each run
      // of the test produces the same ones.
      const Picture picture = MakePicture(sample.kind, sample.width, sample.height, ++seed);
      std::vector<std::uint8_t> expected;
      // Encoded once per picture; every level and thread count below is held to these bytes.
      ASSERT_EQ(EncodeJpegReference(picture.Rows(), expected), EncodeResult::Ok);
      for (SimdLevel level : Levels()) {
        for (int threads : {1, 4}) {
          SCOPED_TRACE(testing::Message() << KindName(sample.kind) << " " << sample.width << "x"
                                          << sample.height << " seed " << seed << " level "
                                          << static_cast<int>(level) << " threads " << threads);
          EncodeOptions options;
          options.simd = level;
          options.threads = threads;
          EncodeStats stats;
          std::vector<std::uint8_t> actual;
          ASSERT_EQ(EncodeJpeg(picture.Rows(), actual, options, &stats), EncodeResult::Ok);
          // Without this check, a silent switch to another level would leave the requested one
          // untested while the bytes still matched.
          EXPECT_EQ(stats.simdUsed, level);
          // A thread needs at least one row of blocks, so the count is capped at the height
          // divided by 8, rounded up. With 4 threads asked for, height 23 gives (23 + 7) / 8 = 3
          // and height 8 gives 1.
          EXPECT_EQ(stats.threadsUsed, std::min(threads, (sample.height + 7) / 8));
          ASSERT_EQ(actual.size(), expected.size());
          EXPECT_TRUE(actual == expected);
          // Summed over all pictures, levels and thread counts, because a single flat or tiny
          // picture may well need no exact sums.
          exactSums += stats.exactSums;
          coefficients += stats.coefficients;
        }
      }
    }
  }
  // The corpus must reach the exact fallback, or the comparison above would
  // not cover it; and the fallback must stay rare.
  EXPECT_GT(exactSums, 0u);
  // Less than one exact sum per hundred coefficients, tested without division: for 1,000,000
  // coefficients at most 9,999 pass.
  EXPECT_LT(exactSums * 100, coefficients);
}

// Every coefficient through the exact lanes: the lane code alone must give
// the reference result, including partly filled lane sets.
TEST(Exactness, ExactLanesMatchReferenceForEveryCoefficient) {
  int seed = 100;
  for (Kind kind : {Kind::Random, Kind::HighContrast, Kind::Photo}) {
    for (int size : {8, 19, 40}) {
      // Heights of 11, 22 and 43 are not multiples of 8, and the widths take 1, 3 and 5 blocks, so
      // the number of coefficients varies from picture to picture.
      const Picture picture = MakePicture(kind, size, size + 3, ++seed);
      std::vector<std::uint8_t> expected;
      ASSERT_EQ(EncodeJpegReference(picture.Rows(), expected), EncodeResult::Ok);
      for (SimdLevel level : Levels()) {
        SCOPED_TRACE(testing::Message() << KindName(kind) << " " << size << " level "
                                        << static_cast<int>(level));
        EncodeOptions options;
        options.simd = level;
        options.threads = 2;
        options.exactEverywhere = true;
        EncodeStats stats;
        std::vector<std::uint8_t> actual;
        ASSERT_EQ(EncodeJpeg(picture.Rows(), actual, options, &stats), EncodeResult::Ok);
        // Proves the option took effect: had some coefficients been settled by the fast path
        // alone, the sum could fall below their number. It may be larger, so equality is not
        // required.
        EXPECT_GE(stats.exactSums, stats.coefficients);
        EXPECT_TRUE(actual == expected);
      }
    }
  }
}

// Blocks built to sit on quantisation steps: flat blocks whose DC lands
// near multiples of the quantiser, and single-frequency patterns.
TEST(Exactness, BlocksNearQuantisationStepsMatchReference) {
  // 64 blocks across and 4 down. Each block row below has its own pattern, and the column b varies
  // it.
  Picture picture = Filled(8 * 64, 8 * 4, 0, 0, 0);
  for (int b = 0; b < 64; ++b) {
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 8; ++x) {
        std::uint8_t* px = picture.At(b * 8 + x, y);
        const int row = y / 8;
        if (row == 0) {
          // Flat grey in steps of 4, from 0 to 252, so only the DC value moves from block to
          // block.
          px[0] = px[1] = px[2] = static_cast<std::uint8_t>(b * 4);
        } else if (row == 1) {
          // Columns alternate between b and 255 - b, the fastest horizontal change possible. For b
          // = 10 they are 10 and 245; the contrast shrinks from 255 at b = 0 to 129 at b = 63.
          px[0] = px[1] = px[2] = static_cast<std::uint8_t>(((x + b) % 2) ? 255 - b : b);
        } else if (row == 2) {
          // Blue rises while green falls and red runs in a slope that wraps at 256. The other
          // three rows are grey, so this is the one that puts detail into the chroma planes.
          px[0] = static_cast<std::uint8_t>(b * 4);
          px[1] = static_cast<std::uint8_t>(255 - b * 4);
          px[2] = static_cast<std::uint8_t>((x * 32 + y * 5 + b) & 0xFF);
        } else {
          // A vertical edge after b % 8 white columns: 0 gives a black block, 7 leaves one black
          // column.
          px[0] = px[1] = px[2] = static_cast<std::uint8_t>(x < (b % 8) ? 255 : 0);
        }
      }
    }
  }
  std::vector<std::uint8_t> expected, actual;
  ASSERT_EQ(EncodeJpegReference(picture.Rows(), expected), EncodeResult::Ok);
  for (SimdLevel level : Levels()) {
    EncodeOptions options;
    options.simd = level;
    // actual is reused for every level, so the comparison also requires EncodeJpeg to replace what
    // the vector held before.
    ASSERT_EQ(EncodeJpeg(picture.Rows(), actual, options), EncodeResult::Ok);
    EXPECT_TRUE(actual == expected) << "level " << static_cast<int>(level);
  }
}

// Thousands of one-block pictures of every amplitude, so that a mismatch
// names a single block.
TEST(Exactness, SingleBlockPicturesOfEveryAmplitude) {
  // A fixed start value makes every run produce the same blocks, so a reported trial number is
  // enough to reproduce one.
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are
    // dropped. The multiplication is meant to wrap, which is well defined for unsigned values.
    return state >> 8;
  };
  for (int trial = 0; trial < 3000; ++trial) {
    const int amplitude = 1 + static_cast<int>(next() % 128);
    Picture picture = Filled(8, 8, 0, 0, 0);
    for (std::uint8_t& byte : picture.bgr) {
      // Centres the range on mid-grey. Amplitude 128 gives bytes from 64 to 192, amplitude 1 gives
      // 128 or 129; no value leaves the byte range.
      const int base = 128 - amplitude / 2;
      byte = static_cast<std::uint8_t>(base + static_cast<int>(next() % (amplitude + 1)));
    }
    std::vector<std::uint8_t> expected, actual;
    ASSERT_EQ(EncodeJpegReference(picture.Rows(), expected), EncodeResult::Ok);
    EncodeOptions options;
    options.threads = 1;
    ASSERT_EQ(EncodeJpeg(picture.Rows(), actual, options), EncodeResult::Ok);
    // Fatal, so the loop stops at the first bad block and does not report thousands more.
    ASSERT_TRUE(actual == expected) << "trial " << trial;
  }
}

// The coders alone, on blocks made to reach each of their paths, against
// the reference's block coder: no AC value, all 63, the largest values (the
// longest codes, and words full of 0xFF bytes), runs of 15 to 62 zeros, the
// last value alone, more than 32 values, DC differences of every category,
// and random blocks of every density; each at the Y place and the chroma
// places, through the scan writer and through the raw writer the threads'
// pieces use.
TEST(Exactness, EveryCoderMatchesTheReferenceOnMadeBlocks) {
  using Block = std::array<std::int16_t, 64>;  // zig-zag order, the DC value whole
  std::vector<Block> made;
  auto block = [](int dc, std::initializer_list<std::pair<int, int>> values) {
    Block b{};
    b[0] = static_cast<std::int16_t>(dc);
    for (const auto& v : values) b[v.first] = static_cast<std::int16_t>(v.second);
    return b;
  };
  auto fill = [](int dc, int first, int last, int value, int step) {
    Block b{};
    b[0] = static_cast<std::int16_t>(dc);
    for (int k = first; k <= last; k += step) {
      b[k] = static_cast<std::int16_t>((k % 2 ? value : -value));
    }
    return b;
  };
  made.push_back(block(0, {}));
  made.push_back(block(1023, {}));
  made.push_back(block(-1023, {}));
  made.push_back(fill(-1023, 1, 63, 1023, 1));   // every value, the longest codes
  made.push_back(fill(1023, 1, 63, 1, 1));
  made.push_back(fill(0, 1, 63, 1023, 2));
  made.push_back(fill(5, 1, 33, 700, 1));        // 33 values
  made.push_back(fill(-5, 1, 48, 1023, 1));      // 48
  made.push_back(fill(-700, 2, 63, 255, 1));
  made.push_back(block(3, {{63, 1}}));           // 62 zeros, then the last
  made.push_back(block(3, {{63, -1023}}));
  made.push_back(block(3, {{1, 1}, {63, 1}}));
  for (int run : {15, 16, 17, 31, 32, 33, 47, 48, 49, 61}) {
    made.push_back(block(-run, {{1 + run, run}}));
    made.push_back(block(run, {{1, -1}, {2 + run, 1023}, {63, 2}}));
  }
  made.push_back(block(0, {{17, 1}, {34, -1}, {51, 1}}));   // three runs of 16
  made.push_back(block(0, {{20, 9}, {40, -9}, {60, 9}, {62, 9}}));
  for (int category = 1; category <= 10; ++category) {
    const int top = (1 << category) - 1, bottom = 1 << (category - 1);
    made.push_back(block(top, {{1, top}, {2, -top}, {3, bottom}, {4, -bottom}, {40, top}}));
    made.push_back(block(-top, {{5, -bottom}, {6, bottom}}));
  }
  std::uint32_t state = 99;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int i = 0; i < 2000; ++i) {
    const unsigned density = 1 + next() % 64, magnitude = 1 + next() % 1023;
    Block b{};
    b[0] = static_cast<std::int16_t>(static_cast<int>(next() % 2047) - 1023);
    for (int k = 1; k < 64; ++k) {
      if (next() % 64 < density) {
        b[k] = static_cast<std::int16_t>(static_cast<int>(next() % (2 * magnitude + 1)) -
                                         static_cast<int>(magnitude));
      }
    }
    made.push_back(b);
  }

  // Units of each block at every place and of three blocks in turn.
  std::vector<Block> blocks;
  for (const Block& b : made) blocks.insert(blocks.end(), {b, b, b});
  blocks.insert(blocks.end(), made.begin(), made.end() - made.size() % 3);
  const std::size_t units = blocks.size() / 3;

  pixpress::HuffmanTableStore store;
  std::vector<std::uint8_t> headers;
  pixpress::WriteHeaders(headers, 1, 1, store);
  const pixpress::reference::AcLookup lookups[2] = {pixpress::reference::BuildAcLookup(store.slots[0x10]),
                                                    pixpress::reference::BuildAcLookup(store.slots[0x11])};
  std::vector<std::uint8_t> expected;
  pixpress::reference::BitWriter writer(expected);
  int predictor[3] = {0, 0, 0};
  std::vector<std::int16_t> placed(blocks.size() * 64);
  const pixpress::ZigzagMasks& zigzag = pixpress::Zigzag();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const int component = static_cast<int>(i % 3), table = component == 0 ? 0 : 1;
    Block z = blocks[i];
    for (int k = 0; k < 64; ++k) placed[i * 64 + zigzag.index[k]] = z[k];
    z[0] = static_cast<std::int16_t>(z[0] - predictor[component]);
    predictor[component] = blocks[i][0];
    pixpress::reference::EncodeBlock(writer, z.data(), 8, store.slots[0x00 + table],
                                     store.slots[0x10 + table], lookups[table]);
  }
  writer.Flush();

  for (SimdLevel level : Levels()) {
    for (bool raw : {false, true}) {
      SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(level) << (raw ? " raw" : ""));
      std::vector<std::uint8_t> actual;
      EXPECT_EQ(pixpress::EncodeCoefficients(placed.data(), units, level, raw, actual), level);
      ASSERT_EQ(actual.size(), expected.size());
      for (std::size_t b = 0; b < actual.size(); ++b) ASSERT_EQ(actual[b], expected[b]) << "byte " << b;
    }
  }
}

// Larger pictures through the row pipeline with many threads, and the
// automatic thread count.
TEST(Exactness, ThreadedPipelineMatchesReference) {
  const Sample samples[] = {{Kind::Photo, 640, 480}, {Kind::Random, 1000, 90}, {Kind::Smooth, 333, 777}};
  int seed = 50;
  for (const Sample& sample : samples) {
    const Picture picture = MakePicture(sample.kind, sample.width, sample.height, ++seed);
    std::vector<std::uint8_t> expected;
    ASSERT_EQ(EncodeJpegReference(picture.Rows(), expected), EncodeResult::Ok);
    // 0 asks for the automatic count. The heights make 60, 12 and 98 block rows, so 16 threads are
    // cut to 12 for the picture of height 90.
    for (int threads : {0, 2, 7, 16}) {
      EncodeOptions options;
      options.threads = threads;
      EncodeStats stats;
      std::vector<std::uint8_t> actual;
      ASSERT_EQ(EncodeJpeg(picture.Rows(), actual, options, &stats), EncodeResult::Ok);
      // The automatic count depends on the machine, so it is not checked; the bytes still have to
      // match.
      if (threads > 0) {
        EXPECT_EQ(stats.threadsUsed, std::min(threads, (sample.height + 7) / 8));
      }
      EXPECT_TRUE(actual == expected) << KindName(sample.kind) << " threads " << threads;
    }
  }
}

TEST(Exactness, BottomUpRowsGiveTheSameFileAsTopDownRows) {
  const Picture picture = MakePicture(Kind::Photo, 27, 19, 7);
  std::vector<std::uint8_t> flipped(picture.bgr.size());
  const std::size_t row = static_cast<std::size_t>(picture.width) * 3;
  // Copies the rows in reverse order, so the last row in memory is the top of the picture.
  for (int r = 0; r < picture.height; ++r) {
    std::memcpy(&flipped[r * row], &picture.bgr[(picture.height - 1 - r) * row], row);
  }
  // Starts at the last row in memory and steps backwards, so the encoder meets the rows in the
  // same order as in the unflipped picture. The row size is cast to a signed type before the minus
  // sign, because negating an unsigned value would give a huge positive step.
  pixpress::PixelRows bottomUp{flipped.data() + (picture.height - 1) * row,
                               -static_cast<std::ptrdiff_t>(row), picture.width, picture.height};
  std::vector<std::uint8_t> a, b;
  ASSERT_EQ(EncodeJpeg(picture.Rows(), a), EncodeResult::Ok);
  ASSERT_EQ(EncodeJpeg(bottomUp, b), EncodeResult::Ok);
  EXPECT_TRUE(a == b);
}

}  // namespace
}  // namespace pixpress_test

namespace pixpress_test {
namespace {

using pixpress::BitmapRowSource;
using pixpress::BitmapStatus;
using pixpress::EncodeJpegStream;
using pixpress::EncodeOptions;
using pixpress::EncodeResult;

// A bitmap file held in memory, read through positions like a file on disk;
// it can refuse reads from a given byte on.
class MemoryFile : public pixpress::RandomAccessFile {
 public:
  // Keeps a reference, not a copy: the vector has to outlive the reader and must not change while
  // it is in use.
  explicit MemoryFile(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  bool ReadAt(std::uint64_t offset, std::uint8_t* data, std::size_t size) override {
    // A read either succeeds whole or fails without touching data. One that ends exactly at
    // failFrom still succeeds; one byte more is refused. Nothing in the object is modified, so
    // several threads can call this at once.
    if (offset + size > bytes_.size() || offset + size > failFrom) return false;
    std::memcpy(data, bytes_.data() + offset, size);
    return true;
  }
  // Reads on several threads at once: the encoder's threads then read their
  // own rows.
  bool ConcurrentReads() const override { return concurrent; }
  // The largest value, so by default only the end of the file limits reads.
  std::uint64_t failFrom = ~std::uint64_t{0};
  bool concurrent = false;

 private:
  const std::vector<std::uint8_t>& bytes_;
};

class Collect : public pixpress::ByteOutput {
 public:
  bool Write(const std::uint8_t* data, std::size_t size) override {
    // A piece that would cross the limit is refused whole, so bytes holds only complete writes.
    if (bytes.size() + size > limit) return false;
    bytes.insert(bytes.end(), data, data + size);
    ++writes;
    return true;
  }
  std::vector<std::uint8_t> bytes;
  std::size_t limit = ~std::size_t{0};
  int writes = 0;
};

// Stands in for opening a bitmap file: parses its header, then streams its rows from reader into
// out. The header is taken directly from file, so failFrom and concurrent affect only the pixel
// reads.
EncodeResult EncodeFile(const std::vector<std::uint8_t>& file, MemoryFile& reader, Collect& out,
                        const EncodeOptions& options) {
  std::uint8_t head[pixpress::kBitmapHeadSize];
  // Copies without checking the length, so file must hold at least kBitmapHeadSize bytes.
  std::memcpy(head, file.data(), sizeof head);
  // Qualified because pixpress_test has a BitmapLayout too: that one tells MakeBitmapFile how to
  // write, this one receives what the parser found.
  pixpress::BitmapLayout layout;
  EXPECT_EQ(pixpress::ParseBitmapHeader(head, sizeof head, file.size(), layout), BitmapStatus::Ok);
  BitmapRowSource rows(reader, layout);
  return EncodeJpegStream(layout.width, layout.height, rows, out, options);
}

// Bitmap files read band by band, bottom-up from their end and top-down from
// their start, in bands of one block row and more, on one thread and many:
// always the reference bytes.
TEST(Exactness, BandsReadFromBitmapFilesMatchReference) {
  struct Sample {
    Kind kind;
    int width, height;
  };
  // Block rows range from 1 for height 1 to 25 for height 200, so for some pictures one band holds
  // everything, and for others the last band is incomplete: 25 block rows in bands of 3 leave a
  // single one at the end.
  const Sample samples[] = {
      {Kind::Photo, 1, 1},     {Kind::Photo, 1, 77},    {Kind::Random, 83, 1},
      {Kind::Random, 13, 19},  {Kind::Photo, 61, 45},   {Kind::HighContrast, 100, 33},
      {Kind::Smooth, 8, 64},   {Kind::Photo, 257, 131}, {Kind::Random, 7, 200},
  };
  int seed = 300;
  for (const Sample& sample : samples) {
    const Picture picture = MakePicture(sample.kind, sample.width, sample.height, ++seed);
    std::vector<std::uint8_t> expected;
    ASSERT_EQ(EncodeJpegReference(picture.Rows(), expected), EncodeResult::Ok);
    for (bool topDown : {false, true}) {
      pixpress_test::BitmapLayout fileLayout;
      fileLayout.topDown = topDown;
      const std::vector<std::uint8_t> file = MakeBitmapFile(picture, fileLayout);
      for (int band : {1, 2, 3, 0}) {
        // With bands of one block row, 3 or 8 threads outnumber the rows in a band.
        for (int threads : {1, 3, 8}) {
          for (bool concurrent : {false, true}) {
            for (SimdLevel level : Levels()) {
              SCOPED_TRACE(testing::Message()
                           << KindName(sample.kind) << " " << sample.width << "x" << sample.height
                           << (topDown ? " top-down" : " bottom-up") << " band " << band
                           << " threads " << threads << (concurrent ? " concurrent reads" : "")
                           << " level " << static_cast<int>(level));
              EncodeOptions options;
              options.bandBlockRows = band;
              options.threads = threads;
              options.simd = level;
              // Reader and output are made anew for every combination, so no bytes from an earlier
              // encoding can reach the comparison.
              MemoryFile reader(file);
              reader.concurrent = concurrent;
              Collect out;
              ASSERT_EQ(EncodeFile(file, reader, out, options), EncodeResult::Ok);
              EXPECT_TRUE(out.bytes == expected);
            }
          }
        }
      }
    }
  }
}

// A read that fails part-way stops the output before anything past the
// bands already coded; a write that fails is reported, not ignored.
TEST(Exactness, FailedReadsAndWritesStopTheStream) {
  const Picture picture = MakePicture(Kind::Photo, 40, 100, 9);
  const std::vector<std::uint8_t> file = MakeBitmapFile(picture);
  std::vector<std::uint8_t> expected;
  ASSERT_EQ(EncodeJpeg(picture.Rows(), expected), EncodeResult::Ok);
  // The sign is a flag: -4 means 4 threads with concurrent reads, while positive counts leave
  // concurrent reads off.
  for (int threads : {1, 4, -4}) {
    EncodeOptions options;
    options.bandBlockRows = 2;
    options.threads = threads < 0 ? -threads : threads;
    const bool concurrent = threads < 0;  // the threads read for themselves
    {
      MemoryFile reader(file);
      reader.concurrent = concurrent;
      // The pixels begin right after the 54 bytes of headers, so every pixel read fails. The
      // output must then be empty, which means that not even the JPEG headers may be written
      // before the first band has been read.
      reader.failFrom = 54;  // not even the first band
      Collect out;
      EXPECT_EQ(EncodeFile(file, reader, out, options), EncodeResult::ReadFailed);
      EXPECT_TRUE(out.bytes.empty()) << "threads " << threads;
    }
    {
      MemoryFile reader(file);
      reader.concurrent = concurrent;
      reader.failFrom = file.size() / 2;
      Collect out;
      EXPECT_EQ(EncodeFile(file, reader, out, options), EncodeResult::ReadFailed);
      // How much was written depends on the bands coded before the failure, so the test only
      // requires less than a whole picture.
      EXPECT_LT(out.bytes.size(), expected.size()) << "threads " << threads;
    }
    // 0 refuses the very first write and 600 a later one. One byte less than the full size lets
    // everything through except the piece with the last byte, so a failure at the very end must be
    // reported too.
    for (std::size_t limit : {std::size_t{0}, std::size_t{600}, expected.size() - 1}) {
      MemoryFile reader(file);
      reader.concurrent = concurrent;
      Collect out;
      out.limit = limit;
      EXPECT_EQ(EncodeFile(file, reader, out, options), EncodeResult::WriteFailed)
          << "threads " << threads << " limit " << limit;
    }
  }
}

// The encoder sets the floating-point state it needs and gives the caller's
// back: round toward zero or up, flush-to-zero and denormals-are-zero change
// nothing in the file.
TEST(Exactness, HostileFloatingPointStateChangesNothing) {
#if defined(__SSE2__)
  const Picture picture = MakePicture(Kind::Photo, 123, 77, 4);
  std::vector<std::uint8_t> expected;
  // Made before the state is changed, so the reference loop runs with normal rounding.
  ASSERT_EQ(EncodeJpegReference(picture.Rows(), expected), EncodeResult::Ok);
  const unsigned saved = _mm_getcsr();
  // Round toward zero, round up; each with flush-to-zero and
  // denormals-are-zero.
  for (unsigned hostile : {0x7FC0u | 0x8000u, 0x5FC0u | 0x8000u}) {
    // Each thread has an MXCSR of its own, so the run with 4 threads also covers the state in
    // which the encoder's workers calculate.
    for (int threads : {1, 4}) {
      EncodeOptions options;
      options.threads = threads;
      std::vector<std::uint8_t> actual;
      // The altered state surrounds just the encoder call. It is read back and undone before any
      // check, so the test framework does not run with it.
      _mm_setcsr(hostile);
      const EncodeResult result = EncodeJpeg(picture.Rows(), actual, options);
      const unsigned after = _mm_getcsr();
      _mm_setcsr(saved);
      ASSERT_EQ(result, EncodeResult::Ok);
      EXPECT_TRUE(actual == expected) << std::hex << hostile << " threads " << threads;
      // The low six bits record exceptions raised by calculations and may differ; rounding, masks
      // and denormal handling may not.
      EXPECT_EQ(after & ~0x3Fu, hostile & ~0x3Fu) << "the caller's state comes back";
    }
  }
#endif
}

}  // namespace
}  // namespace pixpress_test

namespace pixpress_test {
namespace {

// Every one of the 2^24 colours through each level's row conversion (the
// vector path and the scalar tail) against the plain per-pixel conversion.
TEST(Exactness, RowConversionMatchesThePixelFormulaForEveryColour) {
  // 4093 is 511 groups of eight and 5 pixels over.
  constexpr int kRow = 4093;  // not a multiple of 8: every row ends in the scalar tail
  // The 16 spare bytes leave room for vector loads that reach past the last pixel.
  std::vector<std::uint8_t> bgr(3 * kRow + 16);
  std::vector<float> y(kRow), cb(kRow), cr(kRow);
  for (SimdLevel level : Levels()) {
    // Takes the conversion routine straight from the kernel table, so a mismatch cannot be hidden
    // by later rounding in the encoder.
    const pixpress::fast::Kernels kernels = pixpress::fast::SelectKernels(level);
    std::uint32_t colour = 0, mismatches = 0;
    const std::uint32_t kColours = 1u << 24;
    while (colour < kColours) {
      // The last row is shorter: 4099 full rows cover 16,777,207 colours and leave 9, one group of
      // eight and one pixel for the tail.
      const int count = static_cast<int>(std::min<std::uint32_t>(kRow, kColours - colour));
      for (int i = 0; i < count; ++i) {
        const std::uint32_t c = colour + static_cast<std::uint32_t>(i);
        // The counter itself is the colour, with blue in its low byte: 0x123456 gives blue 0x56,
        // green 0x34 and red 0x12. Counting up to 2^24 therefore visits each colour once.
        bgr[3 * i] = static_cast<std::uint8_t>(c);
        bgr[3 * i + 1] = static_cast<std::uint8_t>(c >> 8);
        bgr[3 * i + 2] = static_cast<std::uint8_t>(c >> 16);
      }
      kernels.convertRow(bgr.data(), count, y.data(), cb.data(), cr.data());
      for (int i = 0; i < count; ++i) {
        const pixpress::Ycc e = pixpress::ConvertPixel(bgr[3 * i], bgr[3 * i + 1], bgr[3 * i + 2]);
        // The floats are compared exactly, with no tolerance: even a difference in the last bit
        // could push a coefficient across a rounding step and change the file.
        if (y[i] != e.y || cb[i] != e.cb || cr[i] != e.cr) {
          // Every mismatch is counted, but only the first five of a level are printed, since a
          // wrong formula could otherwise report millions.
          if (++mismatches <= 5) {
            ADD_FAILURE() << "level " << static_cast<int>(level) << " colour " << std::hex
                          << colour + static_cast<std::uint32_t>(i);
          }
        }
      }
      colour += static_cast<std::uint32_t>(count);
    }
    EXPECT_EQ(mismatches, 0u) << "level " << static_cast<int>(level);
  }
}

}  // namespace
}  // namespace pixpress_test
