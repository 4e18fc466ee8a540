// The marker segments around the entropy-coded data. Every file has the same
// bytes here except the two dimensions of the frame header.
#pragma once

#include <cstdint>
#include <vector>

#include "HuffmanTables.h"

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

}  // namespace pixpress
