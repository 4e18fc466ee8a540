// Fixed tables of the encoder: cosines, normalisation, quantisation, zig-zag
// order and the Huffman-table segment. Every output file carries these tables,
// so their values are part of the file format and must not be "improved".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pixpress {

// C[u][x] = cos((2x + 1)u pi / 16) rounded to four decimals, as single
// precision. The rounded table keeps the exact even/odd symmetry
// C[u][7 - x] = (-1)^u C[u][x], which the fast transform relies on.
inline constexpr float CosineTable[8][8] = {
    {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    {0.9808f, 0.8315f, 0.5556f, 0.1951f, -0.1951f, -0.5556f, -0.8315f, -0.9808f},
    {0.9239f, 0.3827f, -0.3827f, -0.9239f, -0.9239f, -0.3827f, 0.3827f, 0.9239f},
    {0.8315f, -0.1951f, -0.9808f, -0.5556f, 0.5556f, 0.9808f, 0.1951f, -0.8315f},
    {0.7071f, -0.7071f, -0.7071f, 0.7071f, 0.7071f, -0.7071f, -0.7071f, 0.7071f},
    {0.5556f, -0.9808f, 0.1951f, 0.8315f, -0.8315f, -0.1951f, 0.9808f, -0.5556f},
    {0.3827f, -0.9239f, 0.9239f, -0.3827f, -0.3827f, 0.9239f, -0.9239f, 0.3827f},
    {0.1951f, -0.5556f, 0.8315f, -0.9808f, 0.9808f, -0.8315f, 0.5556f, -0.1951f},
};
// c(0) = 0.7071, c(k) = 1 otherwise.
inline constexpr float kNormFactor[8] = {0.7071f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

// Quantisation tables in zig-zag order.
// Close to the usual luminance table, but positions 22, 42 and 43 hold 36, 66
// and 57: decoders read the table from the file, so these values are kept.
inline constexpr std::uint8_t LumaQuantTable[64] = {
    16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,
    26, 24, 22, 22, 24, 49, 36, 37, 29, 40, 58, 51, 61, 60, 57, 51,
    56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 66, 57, 80, 109, 81, 87,
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99,
};

inline constexpr std::uint8_t ChromaQuantTable[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

namespace detail {

// Walks the anti-diagonals, alternating direction, starting to the right.
constexpr std::array<std::uint8_t, 64> ZigzagWalk() {
  std::array<std::uint8_t, 64> order{};
  int row = 0, col = 0;
  for (int k = 0; k < 64; ++k) {
    order[k] = static_cast<std::uint8_t>(row * 8 + col);
    if ((row + col) % 2 == 0) {  // moving up and to the right
      if (col == 7) {
        ++row;
      } else if (row == 0) {
        ++col;
      } else {
        --row;
        ++col;
      }
    } else {  // moving down and to the left
      if (row == 7) {
        ++col;
      } else if (col == 0) {
        ++row;
      } else {
        ++row;
        --col;
      }
    }
  }
  return order;
}

constexpr std::array<std::uint8_t, 64> Inverse(const std::array<std::uint8_t, 64>& order) {
  std::array<std::uint8_t, 64> inverse{};
  for (int k = 0; k < 64; ++k) inverse[order[k]] = static_cast<std::uint8_t>(k);
  return inverse;
}

}  // namespace detail

// kZigzagToNatural[k] is the row-major index of zig-zag position k;
// kNaturalToZigzag is its inverse.
inline constexpr std::array<std::uint8_t, 64> kZigzagToNatural = detail::ZigzagWalk();
inline constexpr std::array<std::uint8_t, 64> kNaturalToZigzag = detail::Inverse(kZigzagToNatural);

// The Huffman-table segment as written (420 bytes: marker, length and the
// four standard tables DC 0, AC 0, DC 1, AC 1) followed by one 0xFF byte that
// ends the table reader and is never written.
constexpr std::size_t kDhtSegmentSize = 420;
extern const std::uint8_t DhtSegmentImage[kDhtSegmentSize + 1];

// Everything in front of the entropy-coded data.
constexpr std::size_t kHeaderSize = 593;

}  // namespace pixpress
