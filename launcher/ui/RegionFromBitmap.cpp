#include "ui/RegionFromBitmap.h"

#include <new>

#include "ui/RegionRuns.h"

namespace {

// Unites a batch into *region (which takes the first batch as it is). A batch
// whose region cannot be made is left out.
void AddBatch(HRGN* region, const quiv::ui::RegionDataBlock& block) {
    HRGN part = ::ExtCreateRegion(nullptr, block.SizeInBytes(), static_cast<const RGNDATA*>(block.Data()));
    if (!part) return;
    if (!*region) {
        *region = part;
        return;
    }
    ::CombineRgn(*region, *region, part, RGN_OR);
    ::DeleteObject(part);
}

}  // namespace

HRGN RegionFromBitmap(HBITMAP picture, COLORREF colourKey, BOOL keepOthers) {
    if (!picture) return nullptr;
    HDC memory = ::CreateCompatibleDC(nullptr);
    if (!memory) return nullptr;
    BITMAP bm{};
    if (!::GetObjectA(picture, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0) {
        ::DeleteDC(memory);
        return nullptr;
    }

    // 32-bit bottom-up copy: the first image row is the last row in memory.
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = bm.bmWidth;
    header.biHeight = bm.bmHeight;
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP copy = ::CreateDIBSection(memory, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits,
                                      nullptr, 0);
    if (!copy || !bits) {
        if (copy) ::DeleteObject(copy);
        ::DeleteDC(memory);
        return nullptr;
    }
    HGDIOBJ oldCopy = ::SelectObject(memory, copy);
    HDC source = ::CreateCompatibleDC(memory);
    if (!source) {
        ::SelectObject(memory, oldCopy);
        ::DeleteObject(copy);
        ::DeleteDC(memory);
        return nullptr;
    }

    HRGN region = nullptr;
    BITMAP copyInfo{};
    ::GetObjectA(copy, sizeof copyInfo, &copyInfo);
    const LONG rowBytes = (copyInfo.bmWidthBytes + 3) & ~3;
    HGDIOBJ oldSource = ::SelectObject(source, picture);
    if (oldSource) {
        ::BitBlt(memory, 0, 0, bm.bmWidth, bm.bmHeight, source, 0, 0, SRCCOPY);
        ::GdiFlush();
        try {
            quiv::ui::RegionDataBlock block;
            const quiv::ui::PixelView32 view{static_cast<const std::uint8_t*>(bits), bm.bmWidth, bm.bmHeight,
                                             rowBytes};
            quiv::ui::CollectRegionRuns(view, colourKey, keepOthers != FALSE, block,
                                        [&](const quiv::ui::RegionDataBlock& b) { AddBatch(&region, b); });
            AddBatch(&region, block);
        } catch (const std::bad_alloc&) {
            if (region) ::DeleteObject(region);
            region = nullptr;
        }
        ::SelectObject(source, oldSource);
    }
    ::DeleteDC(source);
    ::SelectObject(memory, oldCopy);
    ::DeleteObject(copy);
    ::DeleteDC(memory);
    return region;
}
