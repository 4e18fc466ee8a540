// The bytes of the file: headers, colour conversion, coefficient coding,
// byte stuffing and padding.
#include <gtest/gtest.h>

#include "Pictures.h"
#include "core/ColourConversion.h"
#include "core/EntropyCoder.h"
#include "core/HuffmanTables.h"
#include "core/JpegEncoder.h"
#include "core/JpegStreamWriter.h"
#include "core/JpegTables.h"
#include "core/ReferenceEncoder.h"

namespace pixpress_test {
namespace {

using pixpress::EncodeJpeg;
using pixpress::EncodeResult;

// EXPECT is used because ASSERT needs a function returning void. A failed encode is recorded and
// the caller still gets whatever the vector holds.
std::vector<std::uint8_t> Encode(const Picture& picture) {
  std::vector<std::uint8_t> jpeg;
  EXPECT_EQ(EncodeJpeg(picture.Rows(), jpeg), EncodeResult::Ok);
  return jpeg;
}

TEST(Format, GreyEightByEightIsTheSmallestFile) {
  const std::vector<std::uint8_t> jpeg = Encode(Filled(8, 8, 128, 128, 128));
  ASSERT_EQ(jpeg.size(), 597u);
  // Luminance codes as 00 1010 and each chrominance block as 00 00, which makes 00101000 000000;
  // two 0-bits of padding complete 28 00.
  EXPECT_EQ(Hex(ScanData(jpeg), 0, 2), "28 00");
  EXPECT_EQ(Hex(jpeg, 0, 2), "FF D8");
  EXPECT_EQ(Hex(jpeg, 595, 2), "FF D9");
}

TEST(Format, SegmentsInOrderWithFixedBytes) {
  const std::vector<std::uint8_t> jpeg = Encode(Filled(640, 480, 10, 200, 30));
  // Segment markers and lengths at their fixed offsets.
  EXPECT_EQ(Hex(jpeg, 2, 5), "FF DB 00 43 00");
  // Each quantisation segment takes 2 marker bytes plus its length of 0x43 = 67, so the second
  // begins at 2 + 69 = 71 and the Huffman segment at 140.
  EXPECT_EQ(Hex(jpeg, 71, 5), "FF DB 00 43 01");
  // 0x01A2 = 418: 2 length bytes, two DC tables of 17 + 12 bytes and two AC tables of 17 + 162.
  // With the marker that is 420, so the frame header starts at 560.
  EXPECT_EQ(Hex(jpeg, 140, 4), "FF C4 01 A2");
  // The frame header holds the height before the width: 01 E0 is 480 and 02 80 is 640.
  EXPECT_EQ(Hex(jpeg, 560, 19),
            "FF C0 00 11 08 01 E0 02 80 03 01 11 00 02 11 01 03 11 01");
  EXPECT_EQ(Hex(jpeg, 579, 14), "FF DA 00 0C 03 01 00 02 11 03 11 00 3F 00");
  EXPECT_EQ(std::vector<std::uint8_t>(jpeg.begin() + 7, jpeg.begin() + 71),
            std::vector<std::uint8_t>(pixpress::LumaQuantTable, pixpress::LumaQuantTable + 64));
  EXPECT_EQ(std::vector<std::uint8_t>(jpeg.begin() + 76, jpeg.begin() + 140),
            std::vector<std::uint8_t>(pixpress::ChromaQuantTable, pixpress::ChromaQuantTable + 64));
  // The luminance table's three values that differ from the usual one.
  EXPECT_EQ(jpeg[7 + 22], 36);
  EXPECT_EQ(jpeg[7 + 42], 66);
  EXPECT_EQ(jpeg[7 + 43], 57);
  EXPECT_EQ(Hex(jpeg, jpeg.size() - 2, 2), "FF D9");
}

TEST(Format, HeadersDifferOnlyInTheDimensions) {
  const std::vector<std::uint8_t> a = Encode(MakePicture(Kind::Photo, 17, 9, 1));
  const std::vector<std::uint8_t> b = Encode(MakePicture(Kind::Random, 300, 2, 2));
  for (std::size_t i = 0; i < kScanStart; ++i) {
    // The frame header starts at 560; marker, length and precision take five bytes, so the two
    // 16-bit dimensions fill 565 to 568.
    if (i >= 565 && i < 569) continue;  // height and width
    ASSERT_EQ(a[i], b[i]) << "offset " << i;
  }
  EXPECT_EQ(Hex(a, 565, 4), "00 09 00 11");
  EXPECT_EQ(Hex(b, 565, 4), "00 02 01 2C");
}

TEST(Format, HuffmanTablesFromTheSegmentImage) {
  pixpress::HuffmanTableStore store;
  std::size_t position = 0;
  // Slots are indexed by the segment's own table byte: the high digit is 0 for DC and 1 for AC,
  // the low digit is the table number.
  ASSERT_TRUE(pixpress::BuildHuffmanTables(pixpress::DhtSegmentImage,
                                           sizeof pixpress::DhtSegmentImage, position, store));
  EXPECT_EQ(position, pixpress::kDhtSegmentSize);
  struct Expect {
    int slot, count;
    int index;
    unsigned code;
    int length;
  };
  // Codes of one table count upwards and gain a 0-bit whenever the length grows. For slot 0x10 the
  // lengths 2, 2, 3, 4 give 00, 01, 100, 1010, which is the value expected at index 3.
  const Expect cases[] = {
      {0x00, 12, 0, 0b00, 2},         {0x00, 12, 1, 0b010, 3},     {0x00, 12, 11, 0b111111110, 9},
      {0x01, 12, 0, 0b00, 2},         {0x01, 12, 11, 0b11111111110, 11},
      {0x10, 162, 0, 0b00, 2},        {0x10, 162, 3, 0b1010, 4},   {0x10, 162, 161, 0xFFFE, 16},
      {0x11, 162, 0, 0b00, 2},        {0x11, 162, 161, 0xFFFE, 16},
  };
  for (const Expect& e : cases) {
    const pixpress::HuffmanTable& t = store.slots[e.slot];
    SCOPED_TRACE(testing::Message() << "slot " << e.slot << " index " << e.index);
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.count, e.count);
    EXPECT_EQ(t.codes[e.index], e.code);
    EXPECT_EQ(t.lengths[e.index], e.length);
    EXPECT_EQ(t.lengths[e.count], 0);
  }
  for (int slot : {0x02, 0x03, 0x12, 0x13}) EXPECT_FALSE(store.slots[slot].present);
  // Symbol 0x00 of luminance AC (end of block) is list entry 3.
  EXPECT_EQ(store.slots[0x10].symbols[3], 0x00);
  // The lookup goes the other way, from symbol to list position. End of block sits at 3 in
  // luminance and 0 in chrominance, hence its codes 1010 and 00 in CoefficientCoding.
  EXPECT_EQ(pixpress::reference::BuildAcLookup(store.slots[0x10]).index[0x00], 3);
  EXPECT_EQ(pixpress::reference::BuildAcLookup(store.slots[0x11]).index[0x00], 0);
}

// The encoder's headers and code tables are made at compile time: they must
// be those the segment writers and the table reader make from the segment
// image, for any dimensions.
TEST(Format, CompileTimeTablesAreThoseOfTheSegmentImage) {
  pixpress::HuffmanTableStore store;
  std::vector<std::uint8_t> headers;
  pixpress::WriteHeaders(headers, 1, 1, store);
  const pixpress::EntropyTables built = pixpress::MakeEntropyTables(store);
  const pixpress::EntropyTables& made = pixpress::kStandardEntropyTables;
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(testing::Message() << "class " << c);
    for (int s = 0; s < 12; ++s) {
      EXPECT_EQ(made.dcCode[c][s], built.dcCode[c][s]) << "DC " << s;
      EXPECT_EQ(made.dcLength[c][s], built.dcLength[c][s]) << "DC " << s;
    }
    for (int s = 0; s < 256; ++s) {
      EXPECT_EQ(made.acCode[c][s], built.acCode[c][s]) << "AC " << s;
      EXPECT_EQ(made.acLength[c][s], built.acLength[c][s]) << "AC " << s;
    }
    EXPECT_EQ(made.eobCode[c], built.eobCode[c]);
    EXPECT_EQ(made.eobLength[c], built.eobLength[c]);
    EXPECT_EQ(made.zrlCode[c], built.zrlCode[c]);
    EXPECT_EQ(made.zrlLength[c], built.zrlLength[c]);
  }
  for (const auto& size : {std::pair<int, int>{1, 1}, {640, 480}, {65535, 257}, {3, 65535}}) {
    headers.clear();
    pixpress::WriteHeaders(headers, size.first, size.second, store);
    pixpress::HeaderImage image = pixpress::kHeaderImage;
    pixpress::PutDimensions(image, size.first, size.second);
    EXPECT_TRUE(std::vector<std::uint8_t>(image.begin(), image.end()) == headers)
        << size.first << "x" << size.second;
  }
}

TEST(Format, DamagedSegmentImagesAreRefused) {
  std::vector<std::uint8_t> image(pixpress::DhtSegmentImage,
                                  pixpress::DhtSegmentImage + sizeof pixpress::DhtSegmentImage);
  pixpress::HuffmanTableStore store;
  std::size_t position = 0;
  std::vector<std::uint8_t> badSlot = image;
  badSlot[4] = 0x14;
  EXPECT_FALSE(pixpress::BuildHuffmanTables(badSlot.data(), badSlot.size(), position, store));
  std::vector<std::uint8_t> cut(image.begin(), image.begin() + 100);
  EXPECT_FALSE(pixpress::BuildHuffmanTables(cut.data(), cut.size(), position, store));
  // A refused image leaves the caller's position where it was.
  EXPECT_EQ(position, 0u);
}

TEST(Format, ColourConversion) {
  struct Case {
    std::uint8_t b, g, r;
    int y, cb, cr;
  };
  // Results are truncated, so red's Cb of about 84.97 becomes 84 where rounding would give 85.
  // White, black and grey must give chrominance of exactly 128: a sum that fell a hair short would
  // show up as 127.
  const Case cases[] = {
      {0, 0, 255, 76, 84, 255},     // red: Cr = 255.5 clamped
      {255, 0, 0, 29, 255, 107},    // blue
      {255, 255, 255, 255, 128, 128},
      {0, 0, 0, 0, 128, 128},
      {128, 128, 128, 128, 128, 128},
      {0, 255, 0, 149, 43, 21},     // green: 149.685, 43.5165, 21.2315, truncated
  };
  for (const Case& c : cases) {
    const pixpress::Ycc ycc = pixpress::ConvertPixel(c.b, c.g, c.r);
    EXPECT_EQ(ycc.y, c.y) << int(c.b) << "," << int(c.g) << "," << int(c.r);
    EXPECT_EQ(ycc.cb, c.cb) << int(c.b) << "," << int(c.g) << "," << int(c.r);
    EXPECT_EQ(ycc.cr, c.cr) << int(c.b) << "," << int(c.g) << "," << int(c.r);
  }
}

TEST(Format, BitCategories) {
  // The category is the number of bits in the magnitude, with the sign ignored: 3 and -3 need 2
  // bits, 255 needs 8, and -2048 needs 12 because 2048 is 2 to the 11th.
  const std::pair<int, int> cases[] = {{0, 0},   {1, 1},     {-1, 1},    {2, 2},     {3, 2},
                                       {-3, 2},  {4, 3},     {255, 8},   {-256, 9},  {1023, 10},
                                       {2047, 11}, {-2048, 12}, {32767, 15}, {-32767, 15}};
  for (const auto& c : cases) {
    EXPECT_EQ(pixpress::reference::BitCategory(static_cast<std::int16_t>(c.first)), c.second)
        << c.first;
  }
}

// Codes one block through the plain writer and returns its bits as text.
std::string BlockBits(const std::int16_t (&z)[64], bool chroma) {
  pixpress::HuffmanTableStore store;
  pixpress::ByteSink sink;
  pixpress::WriteDhtSegment(sink, store);
  const int dc = chroma ? 0x01 : 0x00, ac = chroma ? 0x11 : 0x10;
  const auto lookup = pixpress::reference::BuildAcLookup(store.slots[ac]);
  std::vector<std::uint8_t> scan;
  pixpress::reference::BitWriter writer(scan);
  pixpress::reference::EncodeBlock(writer, z, 8, store.slots[dc], store.slots[ac], lookup);
  for (int i = 0; i < 7; ++i) writer.PutBit(1);  // marks where the block ends
  writer.Flush();
  std::string bits;
  for (std::size_t i = 0; i < scan.size(); ++i) {
    // A 0 after 0xFF is stuffing and carries no coefficient bits. A genuine zero byte after that
    // one is kept, as its predecessor is then 0.
    if (i > 0 && scan[i - 1] == 0xFF && scan[i] == 0) continue;
    for (int b = 7; b >= 0; --b) bits += ((scan[i] >> b) & 1) ? '1' : '0';
  }
  // The last run of seven 1-bits is the marker, even when the block's own bits end in 1, because
  // rfind takes the rightmost fit. This relies on Flush padding with 0-bits, since 1-bits would
  // push the match to the right.
  return bits.substr(0, bits.rfind("1111111"));
}

TEST(Format, CoefficientCoding) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> values;  // zig-zag index, value
    bool chroma;
    const char* bits;
  };
  // Each value is coded as the code of its category followed by that many low bits, taken from
  // value - 1 when negative: -3 has category 2 and -4 ends in 00. The last coefficient has 62
  // zeros before it, 3 x 16 + 14, so three sixteen-zeros codes come before symbol 0xE1.
  const Case cases[] = {
      {"empty luminance block", {}, false, "00" "1010"},
      {"empty chrominance block", {}, true, "00" "00"},
      {"DC +1", {{0, 1}}, false, "010" "1" "1010"},
      {"DC -1", {{0, -1}}, false, "010" "0" "1010"},
      {"DC -3", {{0, -3}}, false, "011" "00" "1010"},
      {"AC +1 then end", {{1, 1}}, false, "00" "00" "1" "1010"},
      {"AC -1 then end", {{1, -1}}, false, "00" "00" "0" "1010"},
      // 20 zeros, then a 1: sixteen-zeros code, then symbol 0x41.
      {"run of 20", {{21, 1}}, false, "00" "11111111001" "111011" "1" "1010"},
      // A non-zero last coefficient has no end-of-block code.
      {"last coefficient", {{63, 1}}, false,
       "00" "11111111001" "11111111001" "11111111001" "1111111111101011" "1"},
      {"AC 10 bits", {{1, 1023}}, false, "00" "1111111110000011" "1111111111" "1010"},
  };
  for (const Case& c : cases) {
    std::int16_t z[64] = {};
    for (const auto& v : c.values) z[v.first] = static_cast<std::int16_t>(v.second);
    EXPECT_EQ(BlockBits(z, c.chroma), c.bits) << c.what;
  }
}

TEST(Format, EveryFFInTheScanIsStuffedAndPaddingIsZero) {
  int withFF = 0;
  int seed = 0;
  for (Kind kind : {Kind::Random, Kind::HighContrast, Kind::Photo, Kind::Primaries}) {
    for (int size : {8, 13, 64, 100}) {
      const std::vector<std::uint8_t> scan = ScanData(Encode(MakePicture(kind, size, size, ++seed)));
      ASSERT_FALSE(scan.empty());
      for (std::size_t i = 0; i < scan.size(); ++i) {
        if (scan[i] == 0xFF) {
          ++withFF;
          // A 0xFF as the last scan byte would run into the end marker, and the next line would
          // read past the end.
          ASSERT_LT(i + 1, scan.size());
          EXPECT_EQ(scan[i + 1], 0x00) << KindName(kind) << " " << size << " at " << i;
          ++i;
        }
      }
    }
  }
  // Without a 0xFF somewhere, the checks above would prove nothing about stuffing.
  EXPECT_GT(withFF, 0);
  // A grey 8x8 picture codes in 14 bits: the last two bits are padding 0-bits.
  EXPECT_EQ(ScanData(Encode(Filled(8, 8, 128, 128, 128)))[1] & 0x03, 0);
}

TEST(Format, SmallAndOddSizes) {
  struct Case {
    int width, height;
    std::size_t units;
  };
  // Units are 8x8 areas, with both sides rounded up: 17x3 gives 3 x 1 and 1x100 gives 1 x 13.
  const Case cases[] = {{1, 1, 1}, {10, 8, 2}, {8, 9, 2}, {7, 15, 2}, {17, 3, 3}, {1, 100, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    // A grey picture codes every unit identically: 14 bits each.
    const std::vector<std::uint8_t> grey = Encode(Filled(c.width, c.height, 128, 128, 128));
    // Rounded up to whole bytes: 13 units are 182 bits, so 23 bytes. No stuffing is added, as the
    // repeated 14 bits hold only two 1-bits and cannot form 0xFF.
    EXPECT_EQ(ScanData(grey).size(), (14 * c.units + 7) / 8);
    EXPECT_EQ(grey[565] * 256 + grey[566], c.height);
    EXPECT_EQ(grey[567] * 256 + grey[568], c.width);
  }
  // The padding samples code as grey: a 1x1 white picture and a white pixel
  // in a grey 8x8 area give the same file apart from the dimensions.
  Picture one = Filled(1, 1, 255, 255, 255);
  Picture eight = Filled(8, 8, 128, 128, 128);
  std::uint8_t* px = eight.At(0, 0);
  px[0] = px[1] = px[2] = 255;
  std::vector<std::uint8_t> a = Encode(one), b = Encode(eight);
  // Both dimensions are below 256, so only their low bytes differ.
  a[566] = b[566];
  a[568] = b[568];
  EXPECT_TRUE(a == b);
}

TEST(Format, DimensionsBeyondTheFrameHeaderAreRefused) {
  const std::uint8_t pixel[3] = {0, 0, 0};
  // The frame header gives each dimension 16 bits, so 65535 is the largest. Only one pixel lies
  // behind the pointer, so the refusal must come before rows are read; a null pointer gets the
  // same result.
  const pixpress::PixelRows cases[] = {
      {pixel, 0, 0, 1}, {pixel, 0, 1, 0}, {pixel, 0, -1, 1}, {pixel, 0, 65536, 1},
      {pixel, 0, 1, 65536}, {nullptr, 0, 1, 1}};
  for (const pixpress::PixelRows& rows : cases) {
    std::vector<std::uint8_t> out{1, 2, 3};
    EXPECT_EQ(EncodeJpeg(rows, out), EncodeResult::BadDimensions);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(pixpress::EncodeJpegReference(rows, out), EncodeResult::BadDimensions);
  }
}

}  // namespace
}  // namespace pixpress_test
