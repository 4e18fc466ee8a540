// Huffman coding of quantised blocks into a byte buffer: the bit writer, the
// code tables in the form the coder wants, and the coding of one block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "HuffmanTables.h"
#include "JpegTables.h"

namespace pixpress {

// Bytes that grow without being cleared first; `size` bytes are in use.
class GrowingBytes {
 public:
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void SetSize(std::size_t size) { size_ = size; }
  // Room for at least `more` bytes past size(); throws std::bad_alloc.
  void Reserve(std::size_t more);

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

// The natural word of the machine: bits are gathered in it and stored a
// whole word at a time (32-bit shifts on a 32-bit processor, where 64-bit
// ones take several instructions).
#if UINTPTR_MAX > 0xFFFFFFFFu
using BitWord = std::uint64_t;
#else
using BitWord = std::uint32_t;
#endif
constexpr int kWordBits = static_cast<int>(sizeof(BitWord) * 8);

// Appends bits, most significant first, to a GrowingBytes. With kStuff a
// 0x00 follows every 0xFF byte as the scan requires; without, the bits are
// kept raw, to be appended to a scan later (Append).
template <bool kStuff>
class ScanWriter {
 public:
  // The largest count one Put takes: a 16-bit code and 10 value bits.
  static constexpr int kMaxPut = 26;
  // Room for one unit of three blocks in the worst case (64 codes of at most
  // kMaxPut bits a block, every byte stuffed, a word pending).
  static constexpr std::size_t kUnitWorstCase = 2 * (3 * 64 * kMaxPut / 8 + 2 * sizeof(BitWord));

  explicit ScanWriter(GrowingBytes& out) : out_(out) { Rebase(); }

  void Reserve(std::size_t bytes = kUnitWorstCase) {
    if (static_cast<std::size_t>(limit_ - p_) < bytes) {
      out_.SetSize(static_cast<std::size_t>(p_ - out_.data()));
      out_.Reserve(bytes + out_.size() / 2);
      Rebase();
    }
  }

  // Appends the low `count` bits of `bits` (count <= kMaxPut; the bits above
  // them must be 0).
  void Put(BitWord bits, int count) {
    free_ -= count;
    if (free_ >= 0) {
      acc_ = (acc_ << count) | bits;
      return;
    }
    // The word fills up: its last bits are the top ones of `bits`; the rest
    // starts the next word (bits above them are shifted out later).
    Emit((acc_ << (count + free_)) | (bits >> -free_));
    free_ += kWordBits;
    acc_ = bits;
  }

  // The bytes completed so far, handed out and forgotten.
  template <class Sink>
  bool Drain(Sink&& sink) {
    const std::size_t n = static_cast<std::size_t>(p_ - out_.data());
    p_ = out_.data();
    return n == 0 || sink(out_.data(), n);
  }
  std::size_t Pending() const { return static_cast<std::size_t>(p_ - out_.data()); }

  // Completes the last byte with 0-bits. Returns the number of bits written
  // since the last Drain (for a raw writer, what Append must take).
  std::uint64_t Finish() {
    int bits = kWordBits - free_;
    const int tail = bits % 8;
    Reserve(2 * sizeof(BitWord) + 1);
    BitWord w = bits > 0 ? acc_ << free_ : 0;
    while (bits > 0) {
      PutByte(static_cast<std::uint8_t>(w >> (kWordBits - 8)));
      w <<= 8;
      bits -= 8;
    }
    free_ = kWordBits;
    acc_ = 0;
    out_.SetSize(static_cast<std::size_t>(p_ - out_.data()));
    const std::uint64_t bytes = out_.size();
    return tail == 0 ? bytes * 8 : (bytes - 1) * 8 + static_cast<std::uint64_t>(tail);
  }

  // Appends the first `bitCount` bits of a raw writer's bytes.
  void Append(const std::uint8_t* raw, std::uint64_t bitCount) {
    // 24 bits at a time on a 32-bit word, 32 on a 64-bit one.
    constexpr int kStep = kWordBits == 64 ? 4 : 3;
    const std::size_t whole = static_cast<std::size_t>(bitCount / 8);
    std::size_t i = 0;
    while (i + kStep <= whole) {
      Reserve(4096);
      const std::size_t end = std::min(whole - kStep + 1, i + 1024);
      for (; i < end; i += kStep) {
        BitWord w = 0;
        for (int k = 0; k < kStep; ++k) w = (w << 8) | raw[i + k];
        Put(w, 8 * kStep);
      }
    }
    Reserve(64);
    for (; i < whole; ++i) Put(raw[i], 8);
    const int tail = static_cast<int>(bitCount % 8);
    if (tail != 0) Put(static_cast<BitWord>(raw[whole] >> (8 - tail)), tail);
  }

 private:
  void Rebase() {
    p_ = out_.data() + out_.size();
    limit_ = out_.data() + out_.capacity();
  }

  void PutByte(std::uint8_t b) {
    *p_++ = b;
    if (kStuff && b == 0xFF) *p_++ = 0;
  }

  static bool HasFFByte(BitWord w) {
    constexpr BitWord kOnes = ~BitWord{0} / 0xFF;
    return ((~w - kOnes) & w & (kOnes << 7)) != 0;
  }

  void Emit(BitWord w) {
    if (!kStuff || !HasFFByte(w)) {
      BitWord big;
      if constexpr (sizeof(BitWord) == 8) {
        big = __builtin_bswap64(w);
      } else {
        big = __builtin_bswap32(w);
      }
      std::memcpy(p_, &big, sizeof big);
      p_ += sizeof big;
    } else {
      for (int shift = kWordBits - 8; shift >= 0; shift -= 8) {
        PutByte(static_cast<std::uint8_t>(w >> shift));
      }
    }
  }

  GrowingBytes& out_;
  std::uint8_t* p_ = nullptr;
  std::uint8_t* limit_ = nullptr;
  BitWord acc_ = 0;
  int free_ = kWordBits;
};

struct EntropyTables {
  std::uint32_t dcCode[2][16];
  std::uint8_t dcLength[2][16];
  std::uint32_t acCode[2][256];
  std::uint8_t acLength[2][256];
};

EntropyTables MakeEntropyTables(const HuffmanTableStore& store);

// The transform writes a block column by column (index 8 v + u for
// vertical frequency u, horizontal v). byByte moves the bits of a mask in
// that order to their zig-zag positions, a byte of the mask at a time;
// index gives the place of each zig-zag position.
struct ZigzagMasks {
  std::uint64_t byByte[8][256];
  std::uint8_t index[64];
};

const ZigzagMasks& Zigzag();

inline int Category(int v) {
  const unsigned magnitude = static_cast<unsigned>(v < 0 ? -v : v);
  return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
}

// Bit n set where the block's value n is not 0, as two 32-bit halves.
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

// Codes one block in the transform's order.
template <class Writer>
inline void EncodeBlockFast(Writer& writer, const std::int16_t* z, int& previousDc,
                            const EntropyTables& t, const ZigzagMasks& masks, int c) {
  const int diff = static_cast<std::int16_t>(z[0] - previousDc);
  previousDc = z[0];
  int s = Category(diff);
  BitWord bits = static_cast<BitWord>(static_cast<unsigned>(diff < 0 ? diff - 1 : diff) &
                                      ((1u << s) - 1));
  writer.Put((BitWord{t.dcCode[c][s]} << s) | bits, t.dcLength[c][s] + s);

  std::uint32_t natural[2];
  NonZeroMask(z, natural);
  // The zig-zag mask as two 32-bit halves, so that a 32-bit processor needs
  // no 64-bit arithmetic in the loop below.
  std::uint32_t zz[2] = {0, 0};
  for (int b = 0; b < 8; ++b) {
    const std::uint64_t m = masks.byByte[b][(natural[b / 4] >> (8 * (b % 4))) & 0xFF];
    zz[0] |= static_cast<std::uint32_t>(m);
    zz[1] |= static_cast<std::uint32_t>(m >> 32);
  }
  zz[0] &= ~1u;
  int last = 0;
  for (int h = 0; h < 2; ++h) {
    std::uint32_t nonZero = zz[h];
    while (nonZero != 0) {
      const int k = 32 * h + __builtin_ctz(nonZero);
      nonZero &= nonZero - 1;
      int run = k - last - 1;
      while (run > 15) {
        writer.Put(t.acCode[c][0xF0], t.acLength[c][0xF0]);
        run -= 16;
      }
      const int v = z[masks.index[k]];
      s = Category(v);
      bits = static_cast<BitWord>(static_cast<unsigned>(v < 0 ? v - 1 : v) & ((1u << s) - 1));
      const int symbol = run * 16 + s;
      writer.Put((BitWord{t.acCode[c][symbol]} << s) | bits, t.acLength[c][symbol] + s);
      last = k;
    }
  }
  if (last != 63) writer.Put(t.acCode[c][0x00], t.acLength[c][0x00]);
}

}  // namespace pixpress
