/*
 * Scans pixels row by row and packs the matching runs into a block laid out as region data.
 * CollectRegionRuns fills the block through Add, and hands it to the callback and resets it
 * whenever Add reports a full batch.
 */
#include "ui/RegionRuns.h"

#include <algorithm>

namespace quiv::ui {

namespace {
// The left and top bounds start at the largest value, so the first rectangle added replaces them.
constexpr std::int32_t kNoBound = 0x7FFFFFFF;
constexpr std::size_t kHeaderWords = 8;
}  // namespace

RegionDataBlock::RegionDataBlock() : m_words(kHeaderWords + kGrowBy * 4, 0), m_capacity(kGrowBy) {
    m_words[0] = static_cast<std::int32_t>(kHeaderBytes);
    m_words[1] = 1;
    Reset();
}

void RegionDataBlock::Reset() {
    m_words[2] = 0;
    m_words[3] = 0;
    m_words[4] = kNoBound;
    m_words[5] = kNoBound;
    m_words[6] = 0;
    m_words[7] = 0;
}

bool RegionDataBlock::Add(const RunRect& r) {
    std::uint32_t count = Count();
    if (count == m_capacity) {
        m_capacity += kGrowBy;
        m_words.resize(kHeaderWords + std::size_t(m_capacity) * 4, 0);
    }
    // Taken after the resize, which may move the buffer. Rectangle 100, the first beyond the
    // initial capacity, raises it to 200.
    std::int32_t* slot = &m_words[kHeaderWords + std::size_t(count) * 4];
    slot[0] = r.left;
    slot[1] = r.top;
    slot[2] = r.right;
    slot[3] = r.bottom;
    m_words[4] = std::min(m_words[4], r.left);
    m_words[5] = std::min(m_words[5], r.top);
    m_words[6] = std::max(m_words[6], r.right);
    m_words[7] = std::max(m_words[7], r.bottom);
    m_words[2] = static_cast<std::int32_t>(count + 1);
    return count + 1 == kBatchSize;
}

RunRect RegionDataBlock::Bounds() const { return {m_words[4], m_words[5], m_words[6], m_words[7]}; }

RunRect RegionDataBlock::At(std::uint32_t i) const {
    const std::int32_t* slot = &m_words[kHeaderWords + std::size_t(i) * 4];
    return {slot[0], slot[1], slot[2], slot[3]};
}

void CollectRegionRuns(const PixelView32& view, std::uint32_t colourKey, bool keepOthers,
                       RegionDataBlock& block, const std::function<void(const RegionDataBlock&)>& flush) {
    // Red is the lowest byte: 0x00112233 gives red 0x33, green 0x22 and blue 0x11.
    const std::uint8_t keyRed = colourKey & 0xFF;
    const std::uint8_t keyGreen = (colourKey >> 8) & 0xFF;
    const std::uint8_t keyBlue = (colourKey >> 16) & 0xFF;
    for (std::int32_t y = 0; y < view.height; ++y) {
        // Bottom-up storage: image row y is memory row height - 1 - y.
        const std::uint8_t* row = view.bits + std::size_t(view.height - 1 - y) * std::size_t(view.rowBytes);
        std::int32_t x = 0;
        while (x < view.width) {
            const std::int32_t x0 = x;
            while (x < view.width) {
                const std::uint8_t* p = row + std::size_t(x) * 4;
                const bool isKey = p[0] == keyBlue && p[1] == keyGreen && p[2] == keyRed;
                // With keepOthers set a key pixel ends the run, otherwise a non-key pixel does.
                // For a row K..K. with K as the key, the runs are 1 to 3 and 4 to 5, right ends
                // excluded.
                if (isKey == keepOthers) break;
                ++x;
            }
            // An empty run, as between two neighbouring excluded pixels, is not added. The flush
            // must finish with the block before Reset clears its count.
            if (x > x0 && block.Add({x0, y, x, y + 1})) {
                flush(block);
                block.Reset();
            }
            ++x;  // the pixel that ended the run is not in the region
        }
    }
}

}  // namespace quiv::ui
