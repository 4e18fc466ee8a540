/*
 * Turns small 32-bit pictures into one-row-high rectangles of the pixels that differ from a colour
 * key, or match it, and checks how those rectangles are stored. The run tests build a Picture,
 * pass its view to CollectRegionRuns through Collect and compare the returned tuples in order.
 * Collect joins two sources: full batches, copied out during the callback, and the remainder, read
 * from the block after the call. The last test drives RegionDataBlock by itself through its
 * header, growth, bounds and reset.
 */
#include "ui/RegionRuns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using quiv::ui::CollectRegionRuns;
using quiv::ui::PixelView32;
using quiv::ui::RegionDataBlock;
using quiv::ui::RunRect;

// A 32-bit bottom-up picture built from rows of characters, top row first:
// '.' black, '#' white, 'b' RGB(1, 0, 0), 'B' RGB(0, 0, 1), 'k' black with a set
// reserved byte.
struct Picture {
    std::int32_t width = 0, height = 0, rowBytes = 0;
    std::vector<std::uint8_t> bits;

    explicit Picture(const std::vector<std::string>& rows) {
        height = std::int32_t(rows.size());
        width = height ? std::int32_t(rows[0].size()) : 0;
        rowBytes = width * 4;
        bits.assign(std::size_t(rowBytes) * height, 0);
        for (std::int32_t y = 0; y < height; ++y)
            for (std::int32_t x = 0; x < width; ++x) Set(x, y, rows[y][x]);
    }
    // Starts all black with no padding between rows. A test that wants another stride has to
    // change rowBytes and bits together.
    Picture(std::int32_t w, std::int32_t h) : width(w), height(h), rowBytes(w * 4), bits(std::size_t(w) * 4 * h, 0) {}

    // Row y counts from the top while the buffer stores the bottom row first: in a picture two
    // rows high, y = 0 lands in the second stored row. Clearing all four bytes first lets a pixel
    // be set again and makes an unlisted character black.
    void Set(std::int32_t x, std::int32_t y, char c) {
        std::uint8_t* p = &bits[std::size_t(height - 1 - y) * rowBytes + std::size_t(x) * 4];
        p[0] = p[1] = p[2] = p[3] = 0;
        if (c == '#') p[0] = p[1] = p[2] = 0xFF;
        if (c == 'b') p[2] = 1;  // RGB(1, 0, 0): memory order is blue, green, red
        if (c == 'B') p[0] = 1;  // RGB(0, 0, 1)
        if (c == 'k') p[3] = 0xFF;
    }
    // Passes the address of bits, so the picture must outlive the view and bits must not be
    // resized while it is in use.
    PixelView32 View() const { return {bits.data(), width, height, rowBytes}; }
};

using Rects = std::vector<std::tuple<int, int, int, int>>;

// Every rectangle of every batch, in collection order.
Rects Collect(const Picture& pic, std::uint32_t key, bool keepOthers, int* batches = nullptr) {
    RegionDataBlock block;
    Rects out;
    int flushed = 0;
    auto take = [&](const RegionDataBlock& b) {
        for (std::uint32_t i = 0; i < b.Count(); ++i) {
            RunRect r = b.At(i);
            out.emplace_back(r.left, r.top, r.right, r.bottom);
        }
    };
    CollectRegionRuns(pic.View(), key, keepOthers, block, [&](const RegionDataBlock& b) {
        EXPECT_EQ(b.Count(), RegionDataBlock::kBatchSize);
        ++flushed;
        take(b);
    });
    // Rectangles after the last full batch are not passed to the callback; without this call a
    // small picture would give nothing.
    take(block);
    if (batches) *batches = flushed;
    return out;
}

TEST(RegionRuns, RunsPerRowForSmallPictures) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        // Red is in the low byte, so 0x000001 matches 'b' and leaves only 'B' in the last case.
        std::uint32_t key;
        bool keepOthers;
        Rects expected;
    };
    const Case cases[] = {
        {"all black gives nothing", {"....", "...."}, 0x000000, true, {}},
        {"no black: one full-width run per row", {"###", "###"}, 0x000000, true, {{0, 0, 3, 1}, {0, 1, 3, 2}}},
        {"alternating pixels: one 1x1 run each", {"#.#.#"}, 0x000000, true, {{0, 0, 1, 1}, {2, 0, 3, 1}, {4, 0, 5, 1}}},
        {"run ends at the right edge", {"..###"}, 0x000000, true, {{2, 0, 5, 1}}},
        {"rows are top first", {"#..", "..#"}, 0x000000, true, {{0, 0, 1, 1}, {2, 1, 3, 2}}},
        {"RGB(0,0,1) is not black", {".B."}, 0x000000, true, {{1, 0, 2, 1}}},
        {"RGB(1,0,0) is not black", {"b.."}, 0x000000, true, {{0, 0, 1, 1}}},
        {"reserved byte is ignored", {"#k#"}, 0x000000, true, {{0, 0, 1, 1}, {2, 0, 3, 1}}},
        {"flag 0 keeps the key pixels", {"#..#", "...."}, 0x000000, false, {{1, 0, 3, 1}, {0, 1, 4, 2}}},
        {"white key", {"#..#"}, 0xFFFFFF, true, {{1, 0, 3, 1}}},
        {"key compares red, green and blue separately", {"bB"}, 0x000001, true, {{1, 0, 2, 1}}},
    };
    for (const Case& c : cases) {
        Picture pic(c.rows);
        EXPECT_EQ(Collect(pic, c.key, c.keepOthers), c.expected) << c.name;
    }
}

TEST(RegionRuns, PaddedRowsAreReadAtTheirStride) {
    // 3 pixels wide with 4 bytes of padding per row: the padding must not be read as pixels.
    Picture pic(3, 2);
    pic.rowBytes = 16;
    // Everything starts white, padding included, and the loop blackens bytes 4 to 6, which is
    // pixel 1 of each row. Read as a fourth pixel, the padding would move the second run's right
    // edge from 3 to 4.
    pic.bits.assign(32, 0xFF);
    for (int y = 0; y < 2; ++y) pic.bits[std::size_t(y) * 16 + 4] = pic.bits[std::size_t(y) * 16 + 5] = pic.bits[std::size_t(y) * 16 + 6] = 0;
    EXPECT_EQ(Collect(pic, 0, true), (Rects{{0, 0, 1, 1}, {2, 0, 3, 1}, {0, 1, 1, 2}, {2, 1, 3, 2}}));
}

TEST(RegionRuns, BlockGrowsInStepsAndBatchesAtTwoThousand) {
    // A 452 x 283 checkerboard: 226 runs per row, 63958 in all.
    Picture pic(452, 283);
    for (int y = 0; y < 283; ++y)
        for (int x = 0; x < 452; ++x) pic.Set(x, y, (x + y) % 2 ? '#' : '.');
    int batches = 0;
    Rects all = Collect(pic, 0, true, &batches);
    ASSERT_EQ(all.size(), 226u * 283u);
    // 63958 rectangles make 31 full batches and leave 1958 in the block.
    EXPECT_EQ(batches, int(all.size() / 2000));

    // Batching loses and repeats nothing: every lit pixel is covered once.
    std::set<std::pair<int, int>> covered;
    for (auto& [l, t, r, b] : all) {
        EXPECT_EQ(b, t + 1);
        // The insert reports false for a pixel that is already there, which catches a repeated
        // rectangle.
        for (int x = l; x < r; ++x) EXPECT_TRUE(covered.insert({x, t}).second);
    }
    EXPECT_EQ(covered.size(), all.size());
}

TEST(RegionRuns, HeaderAndBounds) {
    RegionDataBlock block;
    const std::int32_t* words = static_cast<const std::int32_t*>(block.Data());
    EXPECT_EQ(words[0], 32);
    EXPECT_EQ(words[1], 1);
    EXPECT_EQ(block.Capacity(), 100u);
    // The size covers the whole capacity, used or not: 32 bytes of header and 100 rectangles of 16
    // bytes.
    EXPECT_EQ(block.SizeInBytes(), 1632u);
    RunRect start = block.Bounds();
    EXPECT_EQ(start.left, 0x7FFFFFFF);
    EXPECT_EQ(start.top, 0x7FFFFFFF);
    EXPECT_EQ(start.right, 0);
    EXPECT_EQ(start.bottom, 0);

    for (int i = 0; i < 100; ++i) EXPECT_FALSE(block.Add({5 + i, 3, 6 + i, 4}));
    EXPECT_EQ(block.Capacity(), 100u);
    // The first 100 rectangles fill the capacity exactly; only this one makes the block grow.
    block.Add({1, 7, 2, 8});
    EXPECT_EQ(block.Capacity(), 200u);
    EXPECT_EQ(block.SizeInBytes(), 32u + 200u * 16u);
    EXPECT_EQ(block.Count(), 101u);
    RunRect b = block.Bounds();
    // Left and bottom come from the last rectangle, top from the first hundred, and right from i =
    // 99: 6 + 99 = 105.
    EXPECT_EQ(std::tie(b.left, b.top, b.right, b.bottom), std::make_tuple(1, 3, 105, 8));
    // The first rectangles survive the growth.
    RunRect first = block.At(0);
    EXPECT_EQ(std::tie(first.left, first.top, first.right, first.bottom), std::make_tuple(5, 3, 6, 4));

    // Emptying the block restores the starting bounds but keeps the grown storage for reuse.
    block.Reset();
    EXPECT_EQ(block.Count(), 0u);
    EXPECT_EQ(block.Capacity(), 200u);
    EXPECT_EQ(block.Bounds().left, 0x7FFFFFFF);
}

}  // namespace
