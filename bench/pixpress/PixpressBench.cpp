// Times the bitmap-to-JPEG conversion file to file (read, encode, write), the
// same work as one run of a command-line encoder, and prints the median.
//
//   pixpress_bench --picture out.bmp --width W --height H   write the test picture
//   pixpress_bench --encode in.bmp out.jpg [--threads N] [--simd sse2|avx2]
//                  [--repeat R] [--reference]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/BitmapReader.h"
#include "core/JpegEncoder.h"

namespace {

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A photograph-like picture: broad gradients, some texture and edges, and
// sensor-like noise, so that the coder sees a realistic mix of coefficients.
std::vector<std::uint8_t> MakePicture(int w, int h) {
  const std::size_t stride = (static_cast<std::size_t>(w) * 3 + 3) / 4 * 4;
  std::vector<std::uint8_t> file(54 + stride * h, 0);
  file[0] = 'B';
  file[1] = 'M';
  Put32(file, 2, static_cast<std::uint32_t>(file.size()));
  Put32(file, 10, 54);
  Put32(file, 14, 40);
  Put32(file, 18, static_cast<std::uint32_t>(w));
  Put32(file, 22, static_cast<std::uint32_t>(h));
  file[26] = 1;
  file[28] = 24;
  std::uint32_t rng = 2463534242u;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = &file[54 + stride * (h - 1 - y)];
    for (int x = 0; x < w; ++x) {
      rng ^= rng << 13;
      rng ^= rng >> 17;
      rng ^= rng << 5;
      const double fx = double(x) / w, fy = double(y) / h;
      const double base = 120 + 80 * std::sin(6.0 * fx + 2.0 * fy) * std::cos(4.0 * fy);
      const double texture = 18 * std::sin(x * 0.21) * std::sin(y * 0.17);
      const double edge = ((x / 97 + y / 61) % 3 == 0) ? 35 : 0;
      const double noise = int(rng % 17) - 8;
      const double v[3] = {base * 0.8 + texture + noise + 20, base + edge + noise,
                           base * 1.1 - texture + edge * 0.5 + noise};
      for (int c = 0; c < 3; ++c) {
        row[3 * x + c] = static_cast<std::uint8_t>(std::max(0.0, std::min(255.0, v[c])));
      }
    }
  }
  return file;
}

int Usage() {
  std::fprintf(stderr,
               "usage: pixpress_bench --picture out.bmp --width W --height H\n"
               "       pixpress_bench --encode in.bmp out.jpg [--threads N] [--simd sse2|avx2]"
               " [--repeat R] [--reference]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string picture, input, output;
  int width = 0, height = 0, threads = 0, repeat = 5;
  bool reference = false;
  pixpress::SimdLevel simd = pixpress::SimdLevel::Auto;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--picture") picture = next();
    else if (a == "--width") width = std::atoi(next().c_str());
    else if (a == "--height") height = std::atoi(next().c_str());
    else if (a == "--encode") { input = next(); output = next(); }
    else if (a == "--threads") threads = std::atoi(next().c_str());
    else if (a == "--repeat") repeat = std::max(1, std::atoi(next().c_str()));
    else if (a == "--reference") reference = true;
    else if (a == "--simd") {
      const std::string s = next();
      simd = s == "sse2" ? pixpress::SimdLevel::Sse2 : s == "avx2" ? pixpress::SimdLevel::Avx2
                                                                    : pixpress::SimdLevel::Auto;
    } else return Usage();
  }
  if (!picture.empty()) {
    if (width <= 0 || height <= 0) return Usage();
    return WriteFile(picture, MakePicture(width, height)) ? 0 : 1;
  }
  if (input.empty() || output.empty()) return Usage();

  std::vector<double> times, encodeTimes;
  pixpress::EncodeStats stats;
  std::size_t bytes = 0;
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::uint8_t> bmp = ReadFile(input);
    pixpress::PixelRows rows;
    if (pixpress::ParseBitmap(bmp.data(), bmp.size(), rows) != pixpress::BitmapStatus::Ok) {
      std::fprintf(stderr, "%s: not a 24-bit bitmap\n", input.c_str());
      return 1;
    }
    std::vector<std::uint8_t> jpeg;
    const auto encodeStart = std::chrono::steady_clock::now();
    pixpress::EncodeOptions options;
    options.threads = threads;
    options.simd = simd;
    const pixpress::EncodeResult result = reference
                                              ? pixpress::EncodeJpegReference(rows, jpeg)
                                              : pixpress::EncodeJpeg(rows, jpeg, options, &stats);
    encodeTimes.push_back(std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - encodeStart).count());
    if (result != pixpress::EncodeResult::Ok || !WriteFile(output, jpeg)) {
      std::fprintf(stderr, "encoding failed\n");
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              start).count());
    bytes = jpeg.size();
  }
  std::sort(times.begin(), times.end());
  std::sort(encodeTimes.begin(), encodeTimes.end());
  std::printf("median_ms=%.2f min_ms=%.2f encode_ms=%.2f bytes=%zu threads=%d simd=%s exact_sums=%llu "
              "coefficients=%llu\n",
              times[times.size() / 2], times.front(), encodeTimes[encodeTimes.size() / 2], bytes, reference ? 1 : stats.threadsUsed,
              reference ? "reference"
                        : stats.simdUsed == pixpress::SimdLevel::Avx2 ? "avx2" : "sse2",
              static_cast<unsigned long long>(stats.exactSums),
              static_cast<unsigned long long>(stats.coefficients));
  return 0;
}
