/*
 * Appends the JPEG marker segments to a byte vector, high byte first. WriteHeaders emits all that
 * precedes the scan and fills the Huffman store on the way, so codes can be looked up only after
 * it has run; WriteEoi closes the file behind the scan.
 */
#include "JpegStreamWriter.h"

#include "JpegTables.h"

namespace pixpress {
namespace {

void Put16(ByteSink& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void PutDqt(ByteSink& out, std::uint8_t id, const std::uint8_t* table) {
  Put16(out, 0xFFDB);
  // The length counts itself, the id and the table, but not the marker: 2 + 1 + 64 = 67.
  Put16(out, 67);
  out.push_back(id);
  out.insert(out.end(), table, table + 64);
}

}  // namespace

void WriteSoi(ByteSink& out) { Put16(out, 0xFFD8); }

void WriteDqtSegments(ByteSink& out) {
  PutDqt(out, 0x00, LumaQuantTable);
  PutDqt(out, 0x01, ChromaQuantTable);
}

void WriteDhtSegment(ByteSink& out, HuffmanTableStore& store) {
  std::size_t position = 0;
  // The reader needs the closing 0xFF byte of the image; the insert below stops before it.
  BuildHuffmanTables(DhtSegmentImage, sizeof DhtSegmentImage, position, store);
  out.insert(out.end(), DhtSegmentImage, DhtSegmentImage + kDhtSegmentSize);
}

void WriteSof0(ByteSink& out, int width, int height) {
  Put16(out, 0xFFC0);
  Put16(out, 17);
  out.push_back(8);
  // The frame header takes the height before the width.
  Put16(out, static_cast<unsigned>(height));
  Put16(out, static_cast<unsigned>(width));
  out.push_back(3);
  static const std::uint8_t kComponents[9] = {1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1};
  out.insert(out.end(), kComponents, kComponents + 9);
}

void WriteSos(ByteSink& out) {
  Put16(out, 0xFFDA);
  Put16(out, 12);
  static const std::uint8_t kScan[10] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0x00, 0x3F, 0x00};
  out.insert(out.end(), kScan, kScan + 10);
}

void WriteEoi(ByteSink& out) { Put16(out, 0xFFD9); }

void WriteHeaders(ByteSink& out, int width, int height, HuffmanTableStore& store) {
  WriteSoi(out);
  WriteDqtSegments(out);
  WriteDhtSegment(out, store);
  WriteSof0(out, width, height);
  WriteSos(out);
}

}  // namespace pixpress
