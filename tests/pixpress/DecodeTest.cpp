// Every file the encoder writes, decoded by libjpeg and compared with the
// source picture.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cmath>
#include <cstdio>

#include <jpeglib.h>

#include "Pictures.h"
#include "core/JpegEncoder.h"

namespace pixpress_test {
namespace {

// Encodes generated pictures, decodes the result with libjpeg and measures how far the pixels have
// moved. Decode turns a libjpeg failure into a result with ok false and the error text, so a bad
// file fails one test and does not end the program. One test compares whole pictures through Psnr,
// the other checks flat colours channel by channel. Sources are in BGR order and decoded pixels in
// RGB, so both swap the channels.
struct Decoded {
  bool ok = false;
  int width = 0, height = 0, components = 0;
  long warnings = 0;
  std::vector<std::uint8_t> rgb;
  std::string error;
};

// base must stay the first member: libjpeg keeps only a pointer to it, and OnError casts that back
// to the whole struct.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that its error handler does not return, and the default one exits the process.
// This one saves the text and jumps back into Decode.
void OnError(j_common_ptr info) {
  ErrorManager* e = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, e->message);
  std::longjmp(e->jump, 1);
}

void OnMessage(j_common_ptr, int) {}

Decoded Decode(const std::vector<std::uint8_t>& jpeg) {
  Decoded out;
  jpeg_decompress_struct info;
  ErrorManager error;
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = OnError;
  error.base.emit_message = OnMessage;
  // The first pass returns 0 and goes on; a jump from OnError arrives here with 1.
  if (setjmp(error.jump)) {
    out.error = error.message;
    jpeg_destroy_decompress(&info);
    return out;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  // Fixes the output at three bytes a pixel, which the buffer size and row offsets below rely on.
  info.out_color_space = JCS_RGB;
  info.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&info);
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.components = info.output_components;
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  while (info.output_scanline < info.output_height) {
    // libjpeg advances output_scanline itself as rows are read, so the next pass points one row
    // further.
    JSAMPROW row = &out.rgb[static_cast<std::size_t>(info.output_scanline) * out.width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  out.warnings = error.base.num_warnings;
  jpeg_destroy_decompress(&info);
  out.ok = true;
  return out;
}

double Psnr(const Picture& picture, const Decoded& decoded) {
  double squares = 0;
  for (std::size_t i = 0; i < picture.bgr.size(); i += 3) {
    for (int c = 0; c < 3; ++c) {
      // For c = 0 this pairs the source's blue with the third decoded byte.
      const double d = double(picture.bgr[i + c]) - double(decoded.rgb[i + 2 - c]);
      squares += d * d;
    }
  }
  const double mse = squares / double(picture.bgr.size());
  // Equal pictures would divide by zero, so they get 99. A mean square error of 65.025 gives 30
  // dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(Decode, LibjpegReadsEveryFileCloseToTheSource) {
  struct Case {
    Kind kind;
    int width, height;
    // The floor differs by case, since noise and hard edges lose far more than smooth pictures.
    double minPsnr;
  };
  const Case cases[] = {
      {Kind::Flat, 16, 16, 30},          {Kind::Flat, 10, 8, 28},
      // One pixel in a block of grey padding keeps little of its colour.
      {Kind::Flat, 1, 1, 8},             {Kind::Smooth, 256, 192, 31},
      {Kind::Smooth, 33, 17, 26},        {Kind::Photo, 320, 240, 25},
      {Kind::Photo, 7, 121, 23},         {Kind::Primaries, 90, 60, 14},
      {Kind::HighContrast, 64, 64, 12},  {Kind::Random, 64, 48, 11.5},
      {Kind::Smooth, 640, 480, 31},      {Kind::Photo, 1, 300, 19},
  };
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << KindName(c.kind) << " " << c.width << "x" << c.height);
    const Picture picture = MakePicture(c.kind, c.width, c.height, ++seed);
    std::vector<std::uint8_t> jpeg;
    ASSERT_EQ(pixpress::EncodeJpeg(picture.Rows(), jpeg), pixpress::EncodeResult::Ok);
    const Decoded decoded = Decode(jpeg);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.warnings, 0);
    // The sizes must match before Psnr runs, because it indexes the decoded pixels by the source's
    // length.
    ASSERT_EQ(decoded.width, c.width);
    ASSERT_EQ(decoded.height, c.height);
    const double psnr = Psnr(picture, decoded);
    EXPECT_GE(psnr, c.minPsnr);
    std::printf("  %-13s %4dx%-4d %6zu bytes  PSNR %.2f dB\n", KindName(c.kind), c.width,
                c.height, jpeg.size(), psnr);
  }
}

TEST(Decode, PrimaryColoursDecodeToThemselves) {
  struct Case {
    std::uint8_t b, g, r;
  };
  // The order is blue, green, red, so the first entry is pure red.
  const Case cases[] = {{0, 0, 255}, {255, 0, 0}, {0, 255, 0}, {255, 255, 255}, {0, 0, 0},
                        {128, 128, 128}, {30, 200, 90}};
  for (const Case& c : cases) {
    const Picture picture = Filled(16, 16, c.b, c.g, c.r);
    std::vector<std::uint8_t> jpeg;
    ASSERT_EQ(pixpress::EncodeJpeg(picture.Rows(), jpeg), pixpress::EncodeResult::Ok);
    const Decoded decoded = Decode(jpeg);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    // Truncation in the conversion and quantisation costs a few levels.
    for (int ch = 0; ch < 3; ++ch) {
      // The picture is one flat colour, so its first pixel is enough; channel 0 is red, the third
      // source byte.
      const int source = picture.bgr[2 - ch];
      EXPECT_NEAR(decoded.rgb[ch], source, 8) << "channel " << ch << " of " << int(c.b) << ","
                                              << int(c.g) << "," << int(c.r);
    }
  }
}

}  // namespace
}  // namespace pixpress_test
