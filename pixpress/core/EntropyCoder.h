// Huffman coding of quantised blocks into a byte buffer: the bit writer, the
// code tables in the form the coder wants, and the coding of one block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "HuffmanTables.h"
#include "JpegEncoder.h"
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

// The bits on their way out: a word gathering them (most significant first)
// and where the completed words go. A coding loop keeps a copy in local
// variables, where the compiler can hold it in registers: the bytes it stores
// may alias anything in memory, so a field of an object would be read back
// after every store. With kStuff a 0x00 follows every 0xFF byte as the scan
// requires; without, the bits are kept raw, to be appended to a scan later.
template <bool kStuff>
struct BitCursor {
  // The largest count one Put takes: a 16-bit code and 10 value bits.
  static constexpr int kMaxPut = 26;

  std::uint8_t* p;
  BitWord acc;
  int free;

  // Appends the low `count` bits of `bits` (count <= kMaxPut; the bits above
  // them must be 0).
  void Put(BitWord bits, int count) {
    free -= count;
    if (free >= 0) {
      acc = (acc << count) | bits;
      return;
    }
    // The word fills up: its last bits are the top ones of `bits`; the rest
    // starts the next word (bits above them are shifted out later).
    Emit((acc << (count + free)) | (bits >> -free));
    free += kWordBits;
    acc = bits;
  }

  void PutByte(std::uint8_t b) {
    *p++ = b;
    if (kStuff && b == 0xFF) *p++ = 0;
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
      std::memcpy(p, &big, sizeof big);
      p += sizeof big;
    } else {
      for (int shift = kWordBits - 8; shift >= 0; shift -= 8) {
        PutByte(static_cast<std::uint8_t>(w >> shift));
      }
    }
  }
};

// Appends bits to a GrowingBytes through a BitCursor.
template <bool kStuff>
class ScanWriter {
 public:
  static constexpr bool kStuffed = kStuff;
  static constexpr int kMaxPut = BitCursor<kStuff>::kMaxPut;
  // Room for one unit of three blocks in the worst case (64 codes of at most
  // kMaxPut bits a block, every byte stuffed, a word pending).
  static constexpr std::size_t kUnitWorstCase = 2 * (3 * 64 * kMaxPut / 8 + 2 * sizeof(BitWord));

  explicit ScanWriter(GrowingBytes& out) : out_(out) { Rebase(); }

  void Reserve(std::size_t bytes = kUnitWorstCase) {
    if (static_cast<std::size_t>(limit_ - cursor_.p) < bytes) {
      out_.SetSize(static_cast<std::size_t>(cursor_.p - out_.data()));
      out_.Reserve(bytes + out_.size() / 2);
      Rebase();
    }
  }

  // The cursor for a coding loop, which gives it back (SetCursor) before
  // anything else uses the writer; Room says how many bytes it may store.
  BitCursor<kStuff> Cursor() const { return cursor_; }
  void SetCursor(const BitCursor<kStuff>& cursor) { cursor_ = cursor; }
  std::size_t Room(const BitCursor<kStuff>& cursor) const {
    return static_cast<std::size_t>(limit_ - cursor.p);
  }

  void Put(BitWord bits, int count) { cursor_.Put(bits, count); }

  // The bytes completed so far, handed out and forgotten.
  template <class Sink>
  bool Drain(Sink&& sink) {
    const std::size_t n = static_cast<std::size_t>(cursor_.p - out_.data());
    cursor_.p = out_.data();
    return n == 0 || sink(out_.data(), n);
  }
  std::size_t Pending() const { return static_cast<std::size_t>(cursor_.p - out_.data()); }

  // Completes the last byte with 0-bits. Returns the number of bits written
  // since the last Drain (for a raw writer, what Append must take).
  std::uint64_t Finish() {
    int bits = kWordBits - cursor_.free;
    const int tail = bits % 8;
    Reserve(2 * sizeof(BitWord) + 1);
    BitWord w = bits > 0 ? cursor_.acc << cursor_.free : 0;
    while (bits > 0) {
      cursor_.PutByte(static_cast<std::uint8_t>(w >> (kWordBits - 8)));
      w <<= 8;
      bits -= 8;
    }
    cursor_.free = kWordBits;
    cursor_.acc = 0;
    out_.SetSize(static_cast<std::size_t>(cursor_.p - out_.data()));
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
      BitCursor<kStuff> c = cursor_;
      const std::size_t end = std::min(whole - kStep + 1, i + 1024);
      for (; i < end; i += kStep) {
        BitWord w = 0;
        for (int k = 0; k < kStep; ++k) w = (w << 8) | raw[i + k];
        c.Put(w, 8 * kStep);
      }
      cursor_ = c;
    }
    Reserve(64);
    for (; i < whole; ++i) Put(raw[i], 8);
    const int tail = static_cast<int>(bitCount % 8);
    if (tail != 0) Put(static_cast<BitWord>(raw[whole] >> (8 - tail)), tail);
  }

 private:
  void Rebase() {
    cursor_.p = out_.data() + out_.size();
    limit_ = out_.data() + out_.capacity();
  }

  GrowingBytes& out_;
  BitCursor<kStuff> cursor_{nullptr, 0, kWordBits};
  std::uint8_t* limit_ = nullptr;
};

// A symbol of a block as the vector coder makes it: the value's bits (bits
// 0-15), the index of its code in EntropyTables::packed (bits 16-25) and,
// while the block is being made, the number of 16-zero runs that come
// before it (bits 30-31). An AC symbol's index is 256 * table + symbol, a DC
// category's 512 + 16 * table + category; a block of nothing but its DC
// value takes one entry for both codes (kDcEndEntry), its value's bits
// shifted by the length of the end-of-block code.
constexpr int kPackedCodes = 2 * 256 + 4 * 16;
constexpr std::uint32_t kAcEntry(int table, int symbol) {
  return static_cast<std::uint32_t>(256 * table + symbol) << 16;
}
constexpr std::uint32_t kDcEntry(int table, int category) {
  return static_cast<std::uint32_t>(512 + 16 * table + category) << 16;
}
constexpr std::uint32_t kDcEndEntry(int table, int category) {
  return static_cast<std::uint32_t>(544 + 16 * table + category) << 16;
}

// The code tables as the coder reads them. An AC symbol's code comes shifted
// left by the symbol's category and its length with the category added, so
// that the value's bits are simply ORed in.
struct EntropyTables {
  std::uint32_t dcCode[2][16];
  std::uint8_t dcLength[2][16];
  std::uint32_t acCode[2][256];
  std::uint8_t acLength[2][256];
  std::uint32_t eobCode[2];
  std::uint8_t eobLength[2];
  std::uint32_t zrlCode[2];
  std::uint8_t zrlLength[2];
  // The same codes, each with its length in one word (code << 5 | length),
  // at a symbol's entry index (kAcEntry, kDcEntry).
  std::uint32_t packed[kPackedCodes];
};

EntropyTables MakeEntropyTables(const HuffmanTableStore& store);

// Fills EntropyTables::packed from the other fields: an AC code comes
// shifted by its category with the category in its length, as acCode has
// it, a DC code likewise, and the DC code with the end of the block after
// it.
constexpr void PackCodes(EntropyTables& t) {
  for (int c = 0; c < 2; ++c) {
    for (int s = 0; s < 256; ++s) {
      t.packed[(kAcEntry(c, s) >> 16)] = t.acCode[c][s] << 5 | t.acLength[c][s];
    }
    for (int category = 0; category < 16; ++category) {
      const std::uint32_t code = t.dcCode[c][category] << category;
      const std::uint32_t length = t.dcLength[c][category] + category;
      t.packed[kDcEntry(c, category) >> 16] = code << 5 | length;
      t.packed[kDcEndEntry(c, category) >> 16] =
          ((code << t.eobLength[c]) | t.eobCode[c]) << 5 | (length + t.eobLength[c]);
    }
  }
}

// The same tables made at compile time from DhtSegmentImage: canonical codes,
// consecutive within a length and doubled at each step to the next length.
constexpr EntropyTables MakeStandardEntropyTables() {
  EntropyTables t{};
  std::size_t p = 4;
  for (int table = 0; table < 4; ++table) {
    const int id = DhtSegmentImage[p];
    const int c = id & 0x0F;
    const bool ac = (id >> 4) != 0;
    std::uint32_t code = 0;
    std::size_t symbol = p + 17;
    for (int length = 1; length <= 16; ++length, code <<= 1) {
      for (int i = 0; i < DhtSegmentImage[p + length]; ++i, ++code, ++symbol) {
        const int s = DhtSegmentImage[symbol];
        if (!ac) {
          t.dcCode[c][s] = code;
          t.dcLength[c][s] = static_cast<std::uint8_t>(length);
        } else if (t.acLength[c][s] == 0) {  // the first entry of a symbol counts
          t.acCode[c][s] = code << (s & 15);
          t.acLength[c][s] = static_cast<std::uint8_t>(length + (s & 15));
        }
      }
    }
    if (ac) {
      t.eobCode[c] = t.acCode[c][0x00];
      t.eobLength[c] = t.acLength[c][0x00];
      t.zrlCode[c] = t.acCode[c][0xF0];
      t.zrlLength[c] = t.acLength[c][0xF0];
    }
    p = symbol;
  }
  // Symbols the tables lack: no code, the category's bits only, as
  // MakeEntropyTables leaves them (the coder never needs one).
  for (int c = 0; c < 2; ++c) {
    for (int s = 0; s < 256; ++s) {
      if (t.acLength[c][s] == 0) t.acLength[c][s] = static_cast<std::uint8_t>(s & 15);
    }
  }
  PackCodes(t);
  return t;
}

inline constexpr EntropyTables kStandardEntropyTables = MakeStandardEntropyTables();

// The transform writes a block in the order of fast::CoefficientPlace. byByte
// moves the bits of a mask in that order to their zig-zag positions, a byte
// of the mask at a time; index gives the place of each zig-zag position.
struct ZigzagMasks {
  std::uint64_t byByte[8][256];
  std::uint8_t index[64];
};

const ZigzagMasks& Zigzag();

// Codes `count` units of quantised blocks (192 values a unit: Y, Cb, Cr,
// each block in the transform's order, its DC value whole) with the coder
// of `level` into `scan`, as a file holds them: 0x00 after every 0xFF, the
// last byte completed with 0-bits. With `raw`, in pieces of 1, 2, 3 ...
// units, as the threads' pieces are joined: the first unit of each through
// the scan writer, the rest through the raw writer and Append. Returns the
// level used (the processor may lack the one asked for).
SimdLevel EncodeCoefficients(const std::int16_t* units, std::size_t count, SimdLevel level, bool raw,
                             std::vector<std::uint8_t>& scan);

}  // namespace pixpress
