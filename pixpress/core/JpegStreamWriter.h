// The marker segments around the entropy-coded data. Every file has the same
// bytes here except the two dimensions of the frame header.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "HuffmanTables.h"
#include "JpegTables.h"

namespace pixpress {

using ByteSink = std::vector<std::uint8_t>;

void WriteSoi(ByteSink& out);
void WriteDqtSegments(ByteSink& out);
// Fills `store` from the segment image, then appends the segment.
void WriteDhtSegment(ByteSink& out, HuffmanTableStore& store);
// Only the low 16 bits of each dimension are written; callers refuse larger
// pictures.
void WriteSof0(ByteSink& out, int width, int height);
void WriteSos(ByteSink& out);
void WriteEoi(ByteSink& out);

// SOI, both DQT segments, DHT, SOF0 and SOS in file order.
void WriteHeaders(ByteSink& out, int width, int height, HuffmanTableStore& store);

// The same bytes made at compile time, with both dimensions 0: the encoder
// copies them and puts the dimensions in (PutDimensions).
using HeaderImage = std::array<std::uint8_t, kHeaderSize>;
constexpr std::size_t kHeightAt = 565, kWidthAt = 567;

constexpr HeaderImage MakeHeaderImage() {
  HeaderImage h{};
  std::size_t n = 0;
  auto put = [&](std::uint8_t b) { h[n++] = b; };
  put(0xFF), put(0xD8);
  for (int id = 0; id < 2; ++id) {
    put(0xFF), put(0xDB), put(0x00), put(0x43), put(static_cast<std::uint8_t>(id));
    for (int k = 0; k < 64; ++k) put((id == 0 ? LumaQuantTable : ChromaQuantTable)[k]);
  }
  for (std::size_t k = 0; k < kDhtSegmentSize; ++k) put(DhtSegmentImage[k]);
  const std::uint8_t frame[19] = {0xFF, 0xC0, 0x00, 0x11, 8, 0, 0, 0, 0, 3,
                                  1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1};
  for (std::uint8_t b : frame) put(b);
  const std::uint8_t scan[14] = {0xFF, 0xDA, 0x00, 0x0C, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0x00, 0x3F, 0x00};
  for (std::uint8_t b : scan) put(b);
  return h;
}

inline constexpr HeaderImage kHeaderImage = MakeHeaderImage();

// The low 16 bits of each dimension, big-endian, height first.
inline void PutDimensions(HeaderImage& header, int width, int height) {
  header[kHeightAt] = static_cast<std::uint8_t>(height >> 8);
  header[kHeightAt + 1] = static_cast<std::uint8_t>(height);
  header[kWidthAt] = static_cast<std::uint8_t>(width >> 8);
  header[kWidthAt + 1] = static_cast<std::uint8_t>(width);
}

}  // namespace pixpress
