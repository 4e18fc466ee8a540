#pragma once
// Collection of a picture's pixel runs into region-data blocks: the portable
// half of RegionFromBitmap. The block is laid out exactly as the system's
// region data (a 32-byte header followed by rectangles), so the Win32 half
// hands it to the region functions as it is.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quiv::ui {

struct RunRect {
    std::int32_t left, top, right, bottom;
};

// Header and rectangles in one growing buffer of 32-bit words:
// size 32, type 1 (rectangles), count, region size 0, bounds, rectangles.
class RegionDataBlock {
public:
    static constexpr std::uint32_t kHeaderBytes = 32;
    static constexpr std::uint32_t kGrowBy = 100;      // rectangles per growth step
    static constexpr std::uint32_t kBatchSize = 2000;  // rectangles per region batch

    RegionDataBlock();

    // Appends a rectangle, growing the block by kGrowBy when it is full, and
    // widens the bounds. Returns true when the block now holds kBatchSize.
    bool Add(const RunRect& r);
    // Count 0 and bounds back to their start values; the capacity stays.
    void Reset();

    std::uint32_t Count() const { return m_words[2]; }
    std::uint32_t Capacity() const { return m_capacity; }
    RunRect Bounds() const;
    RunRect At(std::uint32_t i) const;
    // The block as region data, and its size as passed to the region call:
    // the header plus the whole capacity.
    const void* Data() const { return m_words.data(); }
    std::uint32_t SizeInBytes() const { return kHeaderBytes + m_capacity * 16; }

private:
    std::vector<std::int32_t> m_words;
    std::uint32_t m_capacity = 0;
};

// A 32-bit bottom-up pixel buffer (blue, green, red, reserved per pixel).
struct PixelView32 {
    const std::uint8_t* bits;   // first byte in memory: the last image row
    std::int32_t width;
    std::int32_t height;
    std::int32_t rowBytes;      // already rounded up to a multiple of 4
};

// Scans the image rows top to bottom and collects, per row, the runs of
// pixels that belong to the region: with keepOthers set, the pixels whose red,
// green and blue differ from colourKey (0x00BBGGRR); otherwise those equal to
// it. Each run becomes the rectangle (x0, y, x1, y + 1). Whenever the block
// reaches a full batch, flush is called with it and the block is reset; the
// last, possibly empty, batch is left in the block for the caller.
void CollectRegionRuns(const PixelView32& view, std::uint32_t colourKey, bool keepOthers,
                       RegionDataBlock& block, const std::function<void(const RegionDataBlock&)>& flush);

}  // namespace quiv::ui
