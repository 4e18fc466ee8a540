/*
 * Encodes a whole picture in memory by the most literal route, as the yardstick for the fast
 * encoder. EncodeJpegReference converts the pixels to three level-shifted planes, and each later
 * stage overwrites those planes in place: samples become quantised zig-zag coefficients, then the
 * DC terms become differences, and last EncodeBlock turns each block into bits. The stages must
 * run in that order, and rounding and summation order are part of the result.
 */
#include "ReferenceEncoder.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "ColourConversion.h"
#include "JpegEncoder.h"
#include "JpegStreamWriter.h"
#include "JpegTables.h"

namespace pixpress {
namespace reference {

// Here u is the vertical frequency and v the horizontal one. Each product is formed and added in
// double, then the running sum is rounded to float, so changing the order of the 64 terms or the
// precision can change the output.
int DctCoefficient(const std::int16_t* block, int stride, int u, int v) {
  float sum = 0.0f;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      sum = static_cast<float>(static_cast<double>(block[y * stride + x]) * double{CosineTable[v][x]} *
                                   double{CosineTable[u][y]} +
                               double{sum});
    }
  }
  const double f = double{kNormFactor[v]} * double{kNormFactor[u]} * double{sum} / 4.0;
  // The cast truncates towards zero: 7.9 gives 7 and -7.9 gives -7.
  return static_cast<int>(f);
}

void ToZigzagOrder(std::int16_t* coefficients) {
  // The permutation needs a copy, since writing in place would overwrite values not yet moved.
  std::int16_t natural[64];
  std::memcpy(natural, coefficients, sizeof natural);
  for (int n = 0; n < 64; ++n) coefficients[kNaturalToZigzag[n]] = natural[n];
}

void ForwardDctQuantize(std::int16_t* block, int stride, int chroma) {
  std::int16_t coefficients[64];
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      coefficients[u * 8 + v] = static_cast<std::int16_t>(DctCoefficient(block, stride, u, v));
    }
  }
  ToZigzagOrder(coefficients);
  const std::uint8_t* q = chroma ? ChromaQuantTable : LumaQuantTable;
  // Integer division truncates as well: with a step of 16, -31 becomes -1 and 15 becomes 0.
  for (int k = 0; k < 64; ++k) coefficients[k] = static_cast<std::int16_t>(coefficients[k] / q[k]);
  // Zig-zag position k goes to row k / 8, column k % 8 of the block; EncodeBlock reads it back the
  // same way.
  for (int k = 0; k < 64; ++k) block[(k / 8) * stride + k % 8] = coefficients[k];
}

// Counts the bits of the magnitude, 0 for zero: -5 goes 5, 2, 1, 0 and gives 3.
int BitCategory(std::int16_t value) {
  int magnitude = value < 0 ? -value : value;
  int bits = 0;
  while (magnitude != 0) {
    magnitude /= 2;
    ++bits;
  }
  return bits;
}

void BitWriter::PutBit(int bit) {
  partial_ = static_cast<std::uint8_t>(partial_ | (bit << (7 - bitCount_)));
  if (++bitCount_ == 8) {
    scan_.push_back(partial_);
    // A 0xFF data byte is followed by a zero byte so that decoders do not take it for a marker.
    if (partial_ == 0xFF) scan_.push_back(0x00);
    partial_ = 0;
    bitCount_ = 0;
  }
}

// Writes the low `count` bits, highest first; a count of 0 writes nothing.
void BitWriter::PutBits(std::uint16_t value, int count) {
  for (int i = 0; i < count; ++i) PutBit((value >> (count - 1 - i)) & 1);
}

void BitWriter::Flush() {
  while (bitCount_ != 0) PutBit(0);
}

AcLookup BuildAcLookup(const HuffmanTable& table) {
  AcLookup lookup;
  for (int s = 0; s <= 250; ++s) {
    // Marks a symbol the table has no code for. PutSymbol uses the index unchecked, so it must be
    // given only symbols present in the table.
    lookup.index[s] = -9999;
    for (int i = 0; i < table.count; ++i) {
      if (table.symbols[i] == s) {
        lookup.index[s] = i;
        break;
      }
    }
  }
  return lookup;
}

namespace {

void PutSymbol(BitWriter& writer, const HuffmanTable& ac, const AcLookup& lookup, int symbol) {
  const int i = lookup.index[symbol];
  writer.PutBits(ac.codes[i], ac.lengths[i]);
}

}  // namespace

// Expects zig-zag order with the DC term already turned into a difference.
void EncodeBlock(BitWriter& writer, const std::int16_t* block, int stride,
                 const HuffmanTable& dc, const HuffmanTable& ac, const AcLookup& lookup) {
  std::int16_t z[64];
  for (int k = 0; k < 64; ++k) z[k] = block[(k / 8) * stride + k % 8];

  int d = z[0];
  const int s = BitCategory(z[0]);
  writer.PutBits(dc.codes[s], dc.lengths[s]);
  // Negative values are sent as the low bits of value - 1: -5 becomes -6, whose low three bits are
  // 010.
  if (d < 0) d -= 1;
  writer.PutBits(static_cast<std::uint16_t>(d), s);

  int run = 0;
  for (int k = 1; k < 64; ++k) {
    if (z[k] == 0) {
      // Zeros up to the end collapse into one end-of-block symbol; a block whose last coefficient
      // is nonzero gets none.
      if (k == 63) {
        PutSymbol(writer, ac, lookup, 0x00);
        break;
      }
      ++run;
      continue;
    }
    // Runs are split only once a nonzero coefficient follows. After 20 zeros a 3 is coded as 0xF0,
    // then 4 * 16 + 2 = 0x42, then the bits 11.
    while (run > 15) {
      PutSymbol(writer, ac, lookup, 0xF0);
      run -= 16;
    }
    const int category = BitCategory(z[k]);
    PutSymbol(writer, ac, lookup, run * 16 + category);
    int value = z[k];
    if (value < 0) value -= 1;
    writer.PutBits(static_cast<std::uint16_t>(value), category);
    run = 0;
  }
}

}  // namespace reference

EncodeResult EncodeJpegReference(const PixelRows& pixels, std::vector<std::uint8_t>& out) {
  using namespace reference;
  out.clear();
  const int w = pixels.width, h = pixels.height;
  if (w <= 0 || h <= 0 || w > kMaxDimension || h > kMaxDimension || pixels.top == nullptr) {
    return EncodeResult::BadDimensions;
  }
  try {
    // Both sides are rounded up to whole blocks: 17 becomes 24.
    const std::size_t w8 = (static_cast<std::size_t>(w) + 7) / 8 * 8;
    const std::size_t h8 = (static_cast<std::size_t>(h) + 7) / 8 * 8;
    if (w8 * h8 > std::numeric_limits<std::size_t>::max() / 8) return EncodeResult::OutOfMemory;

    // The file is built locally and swapped into `out` at the end, so a failure leaves `out`
    // empty.
    std::vector<std::uint8_t> file;
    HuffmanTableStore store;
    WriteHeaders(file, w, h, store);

    std::vector<std::uint8_t> colour(w8 * 3 * h8, 0);
    for (int r = 0; r < h; ++r) {
      std::memcpy(&colour[r * w8 * 3], pixels.top + r * pixels.rowStep, std::size_t(w) * 3);
    }
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        std::uint8_t* p = &colour[(r * w8 + c) * 3];
        const Ycc ycc = ConvertPixel(p[0], p[1], p[2]);
        p[0] = ycc.y;
        p[1] = ycc.cb;
        p[2] = ycc.cr;
      }
    }

    std::vector<std::int16_t> planes[3];
    // Samples beyond the picture's edge stay 0, which is mid-level after the shift by 128; edge
    // pixels are not repeated.
    for (int k = 0; k < 3; ++k) planes[k].assign(w8 * h8, 0);
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        for (int k = 0; k < 3; ++k) {
          planes[k][r * w8 + c] = static_cast<std::int16_t>(colour[(r * w8 + c) * 3 + k] - 128);
        }
      }
    }

    const int stride = static_cast<int>(w8);
    for (std::size_t r = 0; r < h8; r += 8) {
      for (std::size_t c = 0; c < w8; c += 8) {
        for (int k = 0; k < 3; ++k) ForwardDctQuantize(&planes[k][r * w8 + c], stride, k != 0);
      }
    }

    for (int k = 0; k < 3; ++k) {
      std::vector<std::int16_t> dc;
      for (std::size_t r = 0; r < h8; r += 8) {
        for (std::size_t c = 0; c < w8; c += 8) dc.push_back(planes[k][r * w8 + c]);
      }
      // Running backwards keeps dc[i - 1] undifferenced until it is used: 10, 12, 9 becomes 10, 2,
      // -3. The first block keeps its own value.
      for (std::size_t i = dc.size() - 1; i >= 1; --i) {
        dc[i] = static_cast<std::int16_t>(dc[i] - dc[i - 1]);
      }
      std::size_t i = 0;
      for (std::size_t r = 0; r < h8; r += 8) {
        for (std::size_t c = 0; c < w8; c += 8) planes[k][r * w8 + c] = dc[i++];
      }
    }

    // The slots were filled by WriteHeaders above; 0x00 and 0x01 hold the DC tables, 0x10 and 0x11
    // the AC tables.
    const AcLookup lumaLookup = BuildAcLookup(store.slots[0x10]);
    const AcLookup chromaLookup = BuildAcLookup(store.slots[0x11]);
    std::vector<std::uint8_t> scan;
    BitWriter writer(scan);
    // One block of each component in turn makes the single interleaved scan; both chroma planes
    // share their tables.
    for (std::size_t r = 0; r < h8; r += 8) {
      for (std::size_t c = 0; c < w8; c += 8) {
        EncodeBlock(writer, &planes[0][r * w8 + c], stride, store.slots[0x00], store.slots[0x10],
                    lumaLookup);
        EncodeBlock(writer, &planes[1][r * w8 + c], stride, store.slots[0x01], store.slots[0x11],
                    chromaLookup);
        EncodeBlock(writer, &planes[2][r * w8 + c], stride, store.slots[0x01], store.slots[0x11],
                    chromaLookup);
      }
    }
    // Pads the last partial byte with zero bits; without this its bits would never reach `scan`.
    writer.Flush();
    file.insert(file.end(), scan.begin(), scan.end());
    WriteEoi(file);
    out.swap(file);
    return EncodeResult::Ok;
  } catch (const std::exception&) {  // std::bad_alloc or std::length_error
    out.clear();
    return EncodeResult::OutOfMemory;
  }
}

}  // namespace pixpress
