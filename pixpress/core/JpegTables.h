// Fixed tables of the encoder: cosines, normalisation, quantisation, zig-zag
// order and the Huffman-table segment. Every output file carries these tables,
// so their values are part of the file format and must not be "improved".
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixpress {

// C[u][x] = cos((2x + 1)u pi / 16) rounded to four decimals, as single
// precision. The rounded table keeps the exact even/odd symmetry
// C[u][7 - x] = (-1)^u C[u][x], which the fast transform relies on.
extern const float CosineTable[8][8];
// c(0) = 0.7071, c(k) = 1 otherwise.
extern const float kNormFactor[8];

// Quantisation tables in zig-zag order.
extern const std::uint8_t LumaQuantTable[64];
extern const std::uint8_t ChromaQuantTable[64];

// kZigzagToNatural[k] is the row-major index of zig-zag position k;
// kNaturalToZigzag is its inverse.
extern const std::uint8_t kZigzagToNatural[64];
extern const std::uint8_t kNaturalToZigzag[64];

// The Huffman-table segment as written (420 bytes: marker, length and the
// four standard tables DC 0, AC 0, DC 1, AC 1) followed by one 0xFF byte that
// ends the table reader and is never written.
constexpr std::size_t kDhtSegmentSize = 420;
extern const std::uint8_t DhtSegmentImage[kDhtSegmentSize + 1];

// Everything in front of the entropy-coded data.
constexpr std::size_t kHeaderSize = 593;

}  // namespace pixpress
