// Time of the outline scan of a window picture: every pixel visited once,
// rectangles gathered into batches. Prints the time per picture and per pixel
// for a skin-like picture (a rounded outline, few runs per row) and for the
// worst case (alternating pixels, one run for every second pixel).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "ui/RegionRuns.h"

namespace {

using quiv::ui::PixelView32;
using quiv::ui::RegionDataBlock;

std::vector<std::uint8_t> Picture(int w, int h, bool worst) {
    std::vector<std::uint8_t> bits(std::size_t(w) * h * 4, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            bool lit;
            if (worst) {
                lit = (x + y) % 2 == 0;
            } else {
                const int dx = x < 16 ? 16 - x : x > w - 17 ? x - (w - 17) : 0;
                const int dy = y < 40 ? 40 - y : y > h - 17 ? y - (h - 17) : 0;
                lit = dx * dx + dy * dy <= 256 && y > 24;
            }
            if (lit) bits[(std::size_t(h - 1 - y) * w + x) * 4 + 1] = 0x80;
        }
    }
    return bits;
}

void Run(const char* name, bool worst) {
    const int w = 452, h = 283, rounds = 400;
    const std::vector<std::uint8_t> bits = Picture(w, h, worst);
    const PixelView32 view{bits.data(), w, h, w * 4};
    std::size_t rectangles = 0, batches = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        RegionDataBlock block;
        quiv::ui::CollectRegionRuns(view, 0, true, block, [&](const RegionDataBlock& b) {
            rectangles += b.Count();
            ++batches;
        });
        rectangles += block.Count();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-12s %8.1f us/picture %6.2f ns/pixel  %zu rectangles, %zu full batches per picture\n", name,
                seconds / rounds * 1e6, seconds / rounds / (double(w) * h) * 1e9, rectangles / rounds,
                batches / rounds);
}

}  // namespace

int main() {
    Run("skin-like", false);
    Run("alternating", true);
    return 0;
}
