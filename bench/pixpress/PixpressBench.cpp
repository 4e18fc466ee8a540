// Converts bitmaps to JPEG file to file (read band by band, encode, write),
// the same work as one call of the library; run_bench.py times the calls
// inside the process and whole processes of it. With --repeat it prints the
// median time of the calls, with --times each call's. It writes the
// benchmark's pictures too.
//
//   pixpress_bench --picture out.bmp --width W --height H [--kind K] [--top-down]
//       write a test picture; K: photo (default), flat, noise, edges
//   pixpress_bench --encode in.bmp out.jpg [--threads N] [--simd LEVEL]
//                  [--repeat R] [--times] [--reference]
//       LEVEL: sse2, avx2, avx2fma, avx512; --times prints the microseconds of each
//       call, one a line, then "peak_kib K" (the process's peak resident
//       memory) and "loaded_kib L" (its peak before the first call)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/BitmapReader.h"
#include "core/JpegEncoder.h"

namespace {

class StdFile : public pixpress::RandomAccessFile {
 public:
  explicit StdFile(std::FILE* f) : f_(f) {}
  bool ReadAt(std::uint64_t offset, std::uint8_t* data, std::size_t size) override {
#ifdef _WIN32
    if (_fseeki64(f_, static_cast<long long>(offset), SEEK_SET) != 0) return false;
    return std::fread(data, 1, size, f_) == size;
#else
    // Straight into the band, past the stream's buffer.
    while (size > 0) {
      const ssize_t got = pread(fileno(f_), data, size, static_cast<off_t>(offset));
      if (got <= 0) return false;
      data += got;
      size -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return true;
#endif
  }
#ifndef _WIN32
  bool ConcurrentReads() const override { return true; }
#endif

 private:
  std::FILE* f_;
};

class StdOutput : public pixpress::ByteOutput {
 public:
  explicit StdOutput(std::FILE* f) : f_(f) {}
  bool Write(const std::uint8_t* data, std::size_t size) override {
    bytes += size;
    return std::fwrite(data, 1, size, f_) == size;
  }
  std::size_t bytes = 0;

 private:
  std::FILE* f_;
};

std::uint64_t FileLength(std::FILE* f) {
#ifdef _WIN32
  _fseeki64(f, 0, SEEK_END);
  return static_cast<std::uint64_t>(_ftelli64(f));
#else
  fseeko(f, 0, SEEK_END);
  return static_cast<std::uint64_t>(ftello(f));
#endif
}

void Put32(std::uint8_t* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One pixel of a test picture (blue, green, red).
void Pixel(const std::string& kind, int x, int y, int w, int h, std::uint32_t& rng,
           std::uint8_t* out) {
  rng ^= rng << 13;
  rng ^= rng >> 17;
  rng ^= rng << 5;
  double v[3];
  if (kind == "flat") {
    v[0] = 40, v[1] = 160, v[2] = 210;
  } else if (kind == "noise") {
    v[0] = rng & 0xFF, v[1] = (rng >> 8) & 0xFF, v[2] = (rng >> 16) & 0xFF;
  } else if (kind == "edges") {
    // Hard-edged shapes: checkers of several sizes and thin lines.
    const bool a = ((x / 7) + (y / 5)) % 2 == 0, b = (x % 29) < 2 || (y % 23) < 2;
    const bool c = ((x / 64) + (y / 64)) % 2 == 0;
    v[0] = b ? 0 : a ? 255 : 30;
    v[1] = b ? 255 : c ? 220 : 10;
    v[2] = a != c ? 255 : 0;
  } else {
    // A photograph-like picture: broad gradients, some texture and edges,
    // and sensor-like noise, so that the coder sees a realistic mix.
    const double fx = double(x) / w, fy = double(y) / h;
    const double base = 120 + 80 * std::sin(6.0 * fx + 2.0 * fy) * std::cos(4.0 * fy);
    const double texture = 18 * std::sin(x * 0.21) * std::sin(y * 0.17);
    const double edge = ((x / 97 + y / 61) % 3 == 0) ? 35 : 0;
    const double noise = int(rng % 17) - 8;
    v[0] = base * 0.8 + texture + noise + 20;
    v[1] = base + edge + noise;
    v[2] = base * 1.1 - texture + edge * 0.5 + noise;
  }
  for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(std::max(0.0, std::min(255.0, v[c])));
}

// Writes the picture a row at a time, so that a picture larger than memory
// can be made.
bool WritePicture(const std::string& path, int w, int h, const std::string& kind, bool topDown) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const std::size_t stride = (static_cast<std::size_t>(w) * 3 + 3) / 4 * 4;
  std::uint8_t header[54] = {'B', 'M'};
  Put32(header + 2, static_cast<std::uint32_t>(54 + stride * h));
  Put32(header + 10, 54);
  Put32(header + 14, 40);
  Put32(header + 18, static_cast<std::uint32_t>(w));
  Put32(header + 22, static_cast<std::uint32_t>(topDown ? -h : h));
  header[26] = 1;
  header[28] = 24;
  bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;
  std::vector<std::uint8_t> row(stride, 0);
  std::uint32_t rng = 2463534242u;
  for (int i = 0; i < h && ok; ++i) {
    const int y = topDown ? i : h - 1 - i;
    for (int x = 0; x < w; ++x) Pixel(kind, x, y, w, h, rng, &row[3 * x]);
    ok = std::fwrite(row.data(), 1, stride, f) == stride;
  }
  return std::fclose(f) == 0 && ok;
}

int Usage() {
  std::fprintf(stderr,
               "usage: pixpress_bench --picture out.bmp --width W --height H [--kind K] [--top-down]\n"
               "       pixpress_bench --encode in.bmp out.jpg [--threads N] [--simd sse2|avx2|avx2fma|avx512]"
               " [--repeat R] [--reference]\n");
  return 2;
}

bool Convert(const std::string& input, const std::string& output, const pixpress::EncodeOptions& options,
             bool reference, pixpress::EncodeStats& stats, std::size_t& bytes) {
  std::FILE* in = std::fopen(input.c_str(), "rb");
  if (in == nullptr) return false;
  const std::uint64_t length = FileLength(in);
  StdFile file(in);
  bool ok = false;
  if (reference) {
    std::vector<std::uint8_t> bmp(static_cast<std::size_t>(length));
    pixpress::PixelRows rows;
    std::vector<std::uint8_t> jpeg;
    if (file.ReadAt(0, bmp.data(), bmp.size()) &&
        pixpress::ParseBitmap(bmp.data(), bmp.size(), rows) == pixpress::BitmapStatus::Ok &&
        pixpress::EncodeJpegReference(rows, jpeg) == pixpress::EncodeResult::Ok) {
      std::FILE* out = std::fopen(output.c_str(), "wb");
      ok = out != nullptr && std::fwrite(jpeg.data(), 1, jpeg.size(), out) == jpeg.size();
      ok = out != nullptr && std::fclose(out) == 0 && ok;
      bytes = jpeg.size();
    }
    std::fclose(in);
    return ok;
  }
  std::uint8_t head[pixpress::kBitmapHeadSize];
  const std::size_t headSize = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof head));
  pixpress::BitmapLayout layout;
  if (file.ReadAt(0, head, headSize) &&
      pixpress::ParseBitmapHeader(head, headSize, length, layout) == pixpress::BitmapStatus::Ok) {
    std::FILE* out = std::fopen(output.c_str(), "wb");
    if (out != nullptr) {
      pixpress::BitmapRowSource rows(file, layout);
      StdOutput sink(out);
      ok = pixpress::EncodeJpegStream(layout.width, layout.height, rows, sink, options, &stats) ==
           pixpress::EncodeResult::Ok;
      ok = std::fclose(out) == 0 && ok;
      bytes = sink.bytes;
    }
  }
  std::fclose(in);
  return ok;
}

// The process's peak resident memory in KiB (its own, not a parent's from
// before the exec, which the resource usage would report).
long PeakKib() {
  long kib = 0;
#ifndef _WIN32
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
    }
    std::fclose(f);
  }
#endif
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  std::string picture, input, output, kind = "photo";
  int width = 0, height = 0, threads = 0, repeat = 1;
  bool reference = false, topDown = false, eachCall = false;
  pixpress::SimdLevel simd = pixpress::SimdLevel::Auto;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--picture") picture = next();
    else if (a == "--width") width = std::atoi(next().c_str());
    else if (a == "--height") height = std::atoi(next().c_str());
    else if (a == "--kind") kind = next();
    else if (a == "--top-down") topDown = true;
    else if (a == "--encode") { input = next(); output = next(); }
    else if (a == "--threads") threads = std::atoi(next().c_str());
    else if (a == "--repeat") repeat = std::max(1, std::atoi(next().c_str()));
    else if (a == "--reference") reference = true;
    else if (a == "--times") eachCall = true;
    else if (a == "--simd") {
      const std::string s = next();
      simd = s == "sse2"      ? pixpress::SimdLevel::Sse2
             : s == "avx2"    ? pixpress::SimdLevel::Avx2
             : s == "avx2fma" ? pixpress::SimdLevel::Avx2Fma
             : s == "avx512"  ? pixpress::SimdLevel::Avx512
                              : pixpress::SimdLevel::Auto;
    } else return Usage();
  }
  if (!picture.empty()) {
    if (width <= 0 || height <= 0) return Usage();
    return WritePicture(picture, width, height, kind, topDown) ? 0 : 1;
  }
  if (input.empty() || output.empty()) return Usage();

  pixpress::EncodeOptions options;
  options.threads = threads;
  options.simd = simd;
  std::vector<double> times;
  pixpress::EncodeStats stats;
  std::size_t bytes = 0;
  const long loaded = PeakKib();
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    if (!Convert(input, output, options, reference, stats, bytes)) {
      std::fprintf(stderr, "%s: conversion failed\n", input.c_str());
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              start).count());
  }
  if (eachCall) {
    for (double ms : times) std::printf("%.0f\n", ms * 1000);
    std::printf("peak_kib %ld\nloaded_kib %ld\n", PeakKib(), loaded);
    return 0;
  }
  std::sort(times.begin(), times.end());
  std::printf("median_ms=%.2f min_ms=%.2f bytes=%zu threads=%d simd=%s exact_sums=%llu "
              "coefficients=%llu\n",
              times[times.size() / 2], times.front(), bytes, reference ? 1 : stats.threadsUsed,
              reference ? "reference"
                        : stats.simdUsed == pixpress::SimdLevel::Avx512  ? "avx512"
                        : stats.simdUsed == pixpress::SimdLevel::Avx2Fma ? "avx2fma"
                        : stats.simdUsed == pixpress::SimdLevel::Avx2    ? "avx2"
                                                                         : "sse2",
              static_cast<unsigned long long>(stats.exactSums),
              static_cast<unsigned long long>(stats.coefficients));
  return 0;
}
