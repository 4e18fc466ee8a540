// Huffman code tables built from the byte image of a Huffman-table segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixpress {

// One table, in the order of its symbol list. The arrays hold N + 1 entries;
// the last length is 0 and ends the code assignment.
struct HuffmanTable {
  bool present = false;
  int count = 0;
  std::vector<std::uint16_t> codes;
  std::vector<std::uint8_t> lengths;
  std::vector<std::uint8_t> symbols;
};

// Slots indexed by the class/identifier byte of a table (class * 16 + id).
struct HuffmanTableStore {
  static constexpr int kSlots = 20;
  HuffmanTable slots[kSlots];
};

// Reads every table of the segment at `position` (marker FF C4 first) into
// the store and moves `position` past the segment. The tables must be
// followed by a 0xFF byte. Returns false, leaving `position` unchanged, on a
// segment that does not fit in `size` bytes or names a slot outside the store.
bool BuildHuffmanTables(const std::uint8_t* image, std::size_t size, std::size_t& position,
                        HuffmanTableStore& store);

// Code and length of every symbol, ready for the entropy coder. A length of 0
// marks a symbol the table lacks.
struct SymbolCodes {
  std::uint16_t code[256] = {};
  std::uint8_t length[256] = {};
};

// For each symbol, the code at the first index of the table whose symbol
// equals it.
SymbolCodes CodesBySymbol(const HuffmanTable& table);

}  // namespace pixpress
