/*
 * Turns the length counts and symbol lists of a segment into canonical codes in list order, then
 * re-indexes them by symbol for the entropy coder. A table replaces what its slot held, and a
 * failure partway leaves the tables already read in the store.
 */
#include "HuffmanTables.h"

namespace pixpress {

bool BuildHuffmanTables(const std::uint8_t* image, std::size_t size, std::size_t& position,
                        HuffmanTableStore& store) {
  // No such segment here counts as success, with nothing read.
  if (position + 4 > size || image[position] != 0xFF || image[position + 1] != 0xC4) return true;
  const std::size_t length = (std::size_t{image[position + 2]} << 8) | image[position + 3];
  std::size_t p = position + 4;
  do {
    if (p + 17 > size) return false;
    const int slot = image[p];
    if (slot >= HuffmanTableStore::kSlots) return false;
    int n = 0;
    for (int l = 1; l <= 16; ++l) n += image[p + l];
    // Strictly inside the image, since the loop condition reads the byte after the symbols.
    if (n == 0 || p + 17 + static_cast<std::size_t>(n) >= size) return false;

    HuffmanTable& table = store.slots[slot];
    table.present = true;
    table.codes.assign(n + 1, 0);
    table.lengths.assign(n + 1, 0);
    table.symbols.assign(image + p + 17, image + p + 17 + n);
    table.symbols.push_back(0);

    // Code lengths in list order, ended by a 0.
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
      for (int i = 0; i < image[p + l]; ++i) table.lengths[k++] = static_cast<std::uint8_t>(l);
    }
    table.lengths[k] = 0;

    // Canonical codes: consecutive within a length, doubled at each step to
    // the next length in use.
    k = 0;
    // Lengths 2, 2, 3 get codes 00, 01, then 2 doubled to 100.
    unsigned code = 0;
    int si = table.lengths[0];
    for (;;) {
      while (table.lengths[k] == si) {
        table.codes[k++] = static_cast<std::uint16_t>(code++);
      }
      if (table.lengths[k] == 0) break;
      do {
        code <<= 1;
        ++si;
      } while (table.lengths[k] != si);
    }
    table.count = n;
    p += 17 + n;
  } while (image[p] != 0xFF);
  position += length + 2;
  return true;
}

SymbolCodes CodesBySymbol(const HuffmanTable& table) {
  SymbolCodes result;
  // Backwards, so that the first index of a repeated symbol is written last and wins.
  for (int i = table.count - 1; i >= 0; --i) {
    result.code[table.symbols[i]] = table.codes[i];
    result.length[table.symbols[i]] = table.lengths[i];
  }
  return result;
}

}  // namespace pixpress
