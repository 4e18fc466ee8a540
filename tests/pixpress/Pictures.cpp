/*
 * Makes test pictures from a seed, wraps them in bitmap files and cuts encoded JPEG files into
 * pieces that tests can compare. MakePicture starts from a black Filled picture and overwrites it
 * pixel by pixel, with an Rng started from the seed, so equal arguments give equal pictures.
 * MakeBitmapFile lays a picture's packed rows out again with padding and writes the header fields
 * through PutLe32 and PutLe16. ScanData and Hex return less for a file that is too short instead
 * of reading past its end.
 */
#include "Pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pixpress_test {
namespace {

class Rng {
 public:
  // A xorshift generator never leaves state 0; the + 1 keeps seed 0 out of it, and the multiplier
  // moves neighbouring seeds far apart.
  explicit Rng(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
  std::uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint32_t>(n)); }

 private:
  std::uint32_t state_;
};

std::uint8_t Clamp(double v) { return static_cast<std::uint8_t>(std::max(0.0, std::min(255.0, v))); }

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Random: return "random";
    case Kind::Smooth: return "smooth";
    case Kind::Flat: return "flat";
    case Kind::HighContrast: return "high-contrast";
    case Kind::Photo: return "photo";
    case Kind::Primaries: return "primaries";
  }
  return "?";
}

Picture Filled(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Picture p;
  p.width = width;
  p.height = height;
  p.bgr.resize(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < p.bgr.size(); i += 3) {
    p.bgr[i] = b;
    p.bgr[i + 1] = g;
    p.bgr[i + 2] = r;
  }
  return p;
}

Picture MakePicture(Kind kind, int width, int height, std::uint32_t seed) {
  Rng rng(seed);
  Picture p = Filled(width, height, 0, 0, 0);
  // These draws are made for every kind and in this order; moving or adding one changes the
  // pictures that follow from a seed.
  const double fx = 0.02 + rng.Below(100) / 1000.0, fy = 0.02 + rng.Below(100) / 1000.0;
  const int flat[3] = {rng.Below(256), rng.Below(256), rng.Below(256)};
  const int cell = 1 + rng.Below(5);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = p.At(x, y);
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        switch (kind) {
          case Kind::Random: v = rng.Below(256); break;
          case Kind::Smooth:
            v = 128 + 100 * std::sin(fx * x * (c + 1) + fy * y) * std::cos(fy * y * (3 - c));
            break;
          case Kind::Flat: v = flat[c]; break;
          case Kind::HighContrast:
            // A checkerboard of cell x cell squares. With an odd seed the channel number shifts
            // green against blue and red, giving green and magenta instead of black and white.
            v = (((x / cell) + (y / cell) + c * (seed & 1)) % 2) ? 255 : 0;
            if (rng.Below(16) == 0) v = 255 - v;
            break;
          case Kind::Photo:
            v = 110 + 70 * std::sin(fx * x + c) + 50 * std::cos(fy * y * 1.3 - c) +
                rng.Below(41) - 20;
            break;
          case Kind::Primaries: {
            static const int kColours[6][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0},
                                               {255, 255, 255}, {0, 0, 0}, {0, 255, 255}};
            // Patches are 3 wide and 5 high; as 7 leaves 1 modulo 6, each row of patches starts
            // one colour further on. At x = 4, y = 5 the index is (1 + 7) % 6 = 2, pure blue.
            v = kColours[((x / 3) + (y / 5) * 7) % 6][c];
            break;
          }
        }
        px[c] = Clamp(v);
      }
    }
  }
  return p;
}

void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void PutLe16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::vector<std::uint8_t> MakeBitmapFile(const Picture& picture, const BitmapLayout& layout) {
  // Bitmap rows are padded to a multiple of 4 bytes: 5 pixels are 15 bytes, so the stride is 16.
  const std::size_t stride = (static_cast<std::size_t>(picture.width) * 3 + 3) / 4 * 4;
  const std::size_t pixelBytes = stride * picture.height;
  const std::size_t pixelsAt = 14 + layout.headerSize;
  std::vector<std::uint8_t> file(pixelsAt + layout.gap + pixelBytes, 0);
  file[0] = 'B';
  file[1] = 'M';
  PutLe32(file, 2, static_cast<std::uint32_t>(file.size()));
  PutLe32(file, 10, static_cast<std::uint32_t>(pixelsAt + layout.gap));
  PutLe32(file, 14, layout.headerSize);
  PutLe32(file, 18, static_cast<std::uint32_t>(picture.width));
  // A negative height marks top-down rows; -2 is stored as FE FF FF FF.
  PutLe32(file, 22, static_cast<std::uint32_t>(layout.topDown ? -picture.height : picture.height));
  PutLe16(file, 26, 1);
  // Only this header field follows the layout; the rows below are written at 24 bits whatever it
  // says.
  PutLe16(file, 28, layout.bitsPerPixel);
  PutLe32(file, 34, static_cast<std::uint32_t>(pixelBytes));
  // The rows follow the header directly; the gap, if any, lies after them.
  for (int r = 0; r < picture.height; ++r) {
    const int source = layout.topDown ? r : picture.height - 1 - r;
    std::copy_n(&picture.bgr[static_cast<std::size_t>(source) * picture.width * 3],
                static_cast<std::size_t>(picture.width) * 3, &file[pixelsAt + r * stride]);
    for (std::size_t pad = picture.width * 3; pad < stride; ++pad) {
      file[pixelsAt + r * stride + pad] = 0xA5;  // padding must never reach the picture
    }
  }
  return file;
}

std::vector<std::uint8_t> ScanData(const std::vector<std::uint8_t>& jpeg) {
  // Keeps the range below from running backwards when the file is empty or cut short.
  if (jpeg.size() < kScanStart + 2) return {};
  return std::vector<std::uint8_t>(jpeg.begin() + kScanStart, jpeg.end() - 2);
}

std::string Hex(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
  std::string s;
  char buf[4];
  for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%02X", s.empty() ? "" : " ", bytes[i]);
    s += buf;
  }
  return s;
}

}  // namespace pixpress_test
