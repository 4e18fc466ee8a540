// The plain encoder, step by step. It is the oracle for the fast encoder and
// its coefficient routine is the exact fallback's definition.
#pragma once

#include <cstdint>
#include <vector>

#include "HuffmanTables.h"

namespace pixpress {
namespace reference {

// The direct forward transform of one 8x8 block in place (samples in, the 64
// quantised coefficients in zig-zag order out, row by row).
void ForwardDctQuantize(std::int16_t* block, int stride, int chroma);

// Unquantised coefficient (u vertical, v horizontal frequency) of the block,
// by the 64-term sum in the fixed order, truncated.
int DctCoefficient(const std::int16_t* block, int stride, int u, int v);

void ToZigzagOrder(std::int16_t* coefficients);

int BitCategory(std::int16_t value);

class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& scan) : scan_(scan) {}
  void PutBit(int bit);
  void PutBits(std::uint16_t value, int count);
  // Completes the last byte with 0-bits.
  void Flush();

 private:
  std::vector<std::uint8_t>& scan_;
  std::uint8_t partial_ = 0;
  int bitCount_ = 0;
};

struct AcLookup {
  int index[251];
};
AcLookup BuildAcLookup(const HuffmanTable& table);

void EncodeBlock(BitWriter& writer, const std::int16_t* block, int stride,
                 const HuffmanTable& dc, const HuffmanTable& ac, const AcLookup& lookup);

}  // namespace reference
}  // namespace pixpress
