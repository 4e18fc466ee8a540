// Reading bitmap files: what is accepted, what is refused, and how rows are
// found.
#include <gtest/gtest.h>

#include <functional>

#include "Pictures.h"
#include "core/BitmapReader.h"

namespace pixpress_test {
namespace {

using pixpress::BitmapStatus;
using pixpress::ParseBitmap;
using pixpress::PixelRows;

// Builds small bitmap files in memory, alters chosen bytes and checks what the reader reports.
// Good files go through ParseBitmap, and the rows it returns are compared with the source picture;
// damaged ones only need the right status. The last test gives ParseBitmapHeader the leading bytes
// and a separate file length, so very large pictures can be claimed without allocating them. Its
// cases patch fields by offset in the standard header: 2 is the file size, 14 the header size, 18
// the width, 22 the height and 28 the bits per pixel.
BitmapStatus Parse(const std::vector<std::uint8_t>& file) {
  PixelRows rows;
  return ParseBitmap(file.data(), file.size(), rows);
}

// Compares the parsed rows with the picture, pixel by pixel.
void ExpectRows(const std::vector<std::uint8_t>& file, const Picture& picture) {
  PixelRows rows;
  ASSERT_EQ(ParseBitmap(file.data(), file.size(), rows), BitmapStatus::Ok);
  ASSERT_EQ(rows.width, picture.width);
  ASSERT_EQ(rows.height, picture.height);
  for (int y = 0; y < picture.height; ++y) {
    // top is the picture's first row wherever it lies in the file. For a bottom-up file rowStep is
    // negative, so this walks back towards the start of the data.
    const std::uint8_t* row = rows.top + y * rows.rowStep;
    // Only the pixel bytes are compared; the padding up to the next multiple of four is not part
    // of the picture, whose own rows are packed without any.
    for (int i = 0; i < picture.width * 3; ++i) {
      ASSERT_EQ(row[i], picture.bgr[(static_cast<std::size_t>(y) * picture.width * 3) + i])
          << "row " << y << " byte " << i;
    }
  }
}

TEST(BitmapReader, RowsComeOutTopDown) {
  struct Case {
    int width, height;
    bool topDown;
    std::uint32_t headerSize, gap;
  };
  const Case cases[] = {
      {5, 4, false, 40, 0},  // 16-byte rows with one padding byte
      {5, 3, false, 40, 0},  // odd row count: the middle row stays
      {7, 1, false, 40, 0},  {1, 1, false, 40, 0},  {4, 6, true, 40, 0},
      {9, 5, false, 124, 0},  // a larger information header
      {6, 2, false, 40, 32},  // pixel data offset past a gap that is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.topDown ? " top-down" : ""));
    // The seed depends on the size, 5 x 4 giving 159, so each case has its own repeatable pixels.
    const Picture picture = MakePicture(Kind::Random, c.width, c.height, c.width * 31 + c.height);
    BitmapLayout layout;
    layout.topDown = c.topDown;
    layout.headerSize = c.headerSize;
    layout.gap = c.gap;
    ExpectRows(MakeBitmapFile(picture, layout), picture);
  }
}

TEST(BitmapReader, WidthFiveHasSixteenByteRows) {
  const Picture picture = MakePicture(Kind::Random, 5, 3, 9);
  const std::vector<std::uint8_t> file = MakeBitmapFile(picture);
  // Five pixels take 15 bytes, rounded up to 16. With the 14-byte file header and the 40-byte
  // information header that makes 102 bytes.
  EXPECT_EQ(file.size(), 54u + 3 * 16);
  PixelRows rows;
  ASSERT_EQ(ParseBitmap(file.data(), file.size(), rows), BitmapStatus::Ok);
  // Negative because the file is stored bottom-up: the next row down the picture lies 16 bytes
  // earlier.
  EXPECT_EQ(rows.rowStep, -16);
}

TEST(BitmapReader, HostileFilesAreRefused) {
  const Picture picture = MakePicture(Kind::Photo, 6, 4, 3);
  // Six pixels take 18 bytes plus 2 of padding, so four rows are 80 bytes and the file is 134. The
  // cases below are measured against these numbers.
  const std::vector<std::uint8_t> good = MakeBitmapFile(picture);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    BitmapStatus expected;
  };
  // Some limits need the arithmetic. A 60-byte header would move the pixels to 74 and leave 60 of
  // the 80 bytes. Height 5 would need a fifth row. A negative height alone is legal and means
  // top-down, but 0x80000000 has no positive 32-bit counterpart. 40000 x 40000 passes the side
  // limit, yet needs 4.8 billion bytes, more than 32 bits can hold. Cutting 2 bytes takes only
  // padding, while cutting 3 reaches a pixel.
  const Case cases[] = {
      {"empty", [](auto& f) { f.clear(); }, BitmapStatus::NotBitmap},
      {"13 bytes", [](auto& f) { f.resize(13); }, BitmapStatus::NotBitmap},
      {"no BM", [](auto& f) { f[0] = 'M'; f[1] = 'B'; }, BitmapStatus::NotBitmap},
      {"size field below 14", [](auto& f) { PutLe32(f, 2, 10); }, BitmapStatus::BadLayout},
      {"size field past the file", [](auto& f) { PutLe32(f, 2, f.size() + 1); },
       BitmapStatus::Truncated},
      {"size field 4 GiB", [](auto& f) { PutLe32(f, 2, 0xFFFFFFFF); }, BitmapStatus::Truncated},
      {"body too short for the header", [](auto& f) { PutLe32(f, 2, 14 + 15); },
       BitmapStatus::Truncated},
      {"8 bits", [](auto& f) { PutLe16(f, 28, 8); }, BitmapStatus::NotTrueColour},
      {"32 bits", [](auto& f) { PutLe16(f, 28, 32); }, BitmapStatus::NotTrueColour},
      {"16 bits", [](auto& f) { PutLe16(f, 28, 16); }, BitmapStatus::NotTrueColour},
      {"1 bit", [](auto& f) { PutLe16(f, 28, 1); }, BitmapStatus::NotTrueColour},
      {"header size past the data", [](auto& f) { PutLe32(f, 14, 0x7FFFFFF0); },
       BitmapStatus::BadLayout},
      {"header size 12", [](auto& f) { PutLe32(f, 14, 12); }, BitmapStatus::BadLayout},
      {"header size leaves too few rows", [](auto& f) { PutLe32(f, 14, 60); },
       BitmapStatus::Truncated},
      {"width 0", [](auto& f) { PutLe32(f, 18, 0); }, BitmapStatus::BadLayout},
      {"width negative", [](auto& f) { PutLe32(f, 18, 0xFFFFFFFA); }, BitmapStatus::BadLayout},
      {"height 0", [](auto& f) { PutLe32(f, 22, 0); }, BitmapStatus::BadLayout},
      {"height most negative", [](auto& f) { PutLe32(f, 22, 0x80000000); },
       BitmapStatus::BadLayout},
      {"width 65536", [](auto& f) { PutLe32(f, 18, 65536); }, BitmapStatus::TooLarge},
      {"height -65536", [](auto& f) { PutLe32(f, 22, 0xFFFF0000); }, BitmapStatus::TooLarge},
      {"rows past the data", [](auto& f) { PutLe32(f, 22, 5); }, BitmapStatus::Truncated},
      {"huge width and height", [](auto& f) { PutLe32(f, 18, 40000); PutLe32(f, 22, 40000); },
       BitmapStatus::Truncated},
      {"last row cut", [](auto& f) { f.resize(f.size() - 2); PutLe32(f, 2, f.size()); },
       BitmapStatus::Ok},  // only its padding is missing
      {"last row cut into pixels", [](auto& f) { f.resize(f.size() - 3); PutLe32(f, 2, f.size()); },
       BitmapStatus::Truncated},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that one damage does not add to the next.
    std::vector<std::uint8_t> file = good;
    c.damage(file);
    EXPECT_EQ(Parse(file), c.expected) << c.what;
  }
}

TEST(BitmapReader, BytesBeyondTheSizeFieldAreIgnored) {
  const Picture picture = MakePicture(Kind::Smooth, 3, 3, 1);
  std::vector<std::uint8_t> file = MakeBitmapFile(picture);
  // The 3 x 3 file has 12-byte rows and 90 bytes in all. It grows to 190 while its size field
  // still says 90, and the reader must go by the field.
  file.resize(file.size() + 100, 0xEE);
  ExpectRows(file, picture);
}

}  // namespace
}  // namespace pixpress_test

namespace pixpress_test {
namespace {

// The header check sees only the first bytes and the file's real length: a
// header that claims a picture the file does not hold is refused before
// anything is allocated for it.
TEST(BitmapReader, HeadersAreCheckedAgainstTheRealFileLength) {
  const Picture picture = MakePicture(Kind::Photo, 16, 8, 2);
  const std::vector<std::uint8_t> good = MakeBitmapFile(picture);
  struct Case {
    const char* what;
    // Unsigned like the raw header fields, so a top-down height of -16384 is passed as its two's
    // complement.
    std::uint32_t width, height, sizeField;
    std::uint64_t length;
    pixpress::BitmapStatus expected;
  };
  // 49152 is 16384 times 3, already a multiple of four, so the rows have no padding. The sum still
  // fits in 32 bits.
  const std::uint32_t huge = 54 + 49152u * 16384u;  // a 16384 x 16384 picture
  // Since those wide rows have no padding, the case that is one byte short really lacks a pixel
  // byte. The 29-byte case leaves 15 bytes after the file header, too few for an information
  // header.
  const Case cases[] = {
      {"as written", 16, 8, static_cast<std::uint32_t>(good.size()), good.size(),
       pixpress::BitmapStatus::Ok},
      {"16384 x 16384 claimed, 432 bytes there", 16384, 16384, huge, good.size(),
       pixpress::BitmapStatus::Truncated},
      {"16384 x 16384 claimed and there", 16384, 16384, huge, huge, pixpress::BitmapStatus::Ok},
      {"16384 x 16384 top-down, one byte short", 16384, static_cast<std::uint32_t>(-16384),
       huge - 1, huge - 1, pixpress::BitmapStatus::Truncated},
      {"size field past the real length", 16, 8, static_cast<std::uint32_t>(good.size()) + 1,
       good.size(), pixpress::BitmapStatus::Truncated},
      {"29-byte file", 16, 8, 29, 29, pixpress::BitmapStatus::Truncated},
  };
  for (const Case& c : cases) {
    // Only the head is copied; the pixels never reach the function, so its answer has to come from
    // the fields and the length.
    std::vector<std::uint8_t> head(good.begin(), good.begin() + pixpress::kBitmapHeadSize);
    PutLe32(head, 2, c.sizeField);
    PutLe32(head, 18, c.width);
    PutLe32(head, 22, c.height);
    pixpress::BitmapLayout layout;
    // The true length is an argument of its own because it cannot be told from the size of the
    // head.
    EXPECT_EQ(pixpress::ParseBitmapHeader(head.data(), head.size(), c.length, layout), c.expected)
        << c.what;
    if (c.expected == pixpress::BitmapStatus::Ok) {
      EXPECT_EQ(layout.pixelsAt, 54u) << c.what;
      // Rounds up to a multiple of four: width 16 gives 48 and stays 48, while width 5 would give
      // 15 and become 16.
      EXPECT_EQ(layout.stride, (c.width * 3 + 3) / 4 * 4) << c.what;
    }
  }
}

}  // namespace
}  // namespace pixpress_test
