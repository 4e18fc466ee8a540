/*
 * Copies a picture into a 32-bit bitmap whose pixels can be read directly, has CollectRegionRuns
 * turn them into batches of rectangles, and unites the batches into one region. The wrapper
 * objects free the contexts, copy and partial region on each early return.
 */
#include "ui/RegionFromBitmap.h"

#include <new>

#include "framework/Dc.h"
#include "framework/Gdi.h"
#include "ui/RegionRuns.h"

namespace {

// Unites a batch into region (which takes the first batch as it is). A batch
// whose region cannot be made is left out.
void AddBatch(CRgn& region, const quiv::ui::RegionDataBlock& block) {
    CRgn part(::ExtCreateRegion(nullptr, block.SizeInBytes(), static_cast<const RGNDATA*>(block.Data())));
    if (!part.m_hObject) return;
    if (!region.m_hObject) {
        // The handle moves over, so part no longer deletes it on return.
        region.Attach(part.Detach());
        return;
    }
    ::CombineRgn(region, region, part, RGN_OR);
}

}  // namespace

HRGN RegionFromBitmap(HBITMAP picture, COLORREF colourKey, BOOL keepOthers) {
    if (!picture) return nullptr;
    CDC memory;
    if (!memory.CreateCompatibleDC(nullptr)) return nullptr;
    BITMAP bm{};
    if (!::GetObjectA(picture, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0) return nullptr;

    // 32-bit bottom-up copy: the first image row is the last row in memory.
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = bm.bmWidth;
    // A positive height asks for bottom-up rows, the order PixelView32 expects.
    header.biHeight = bm.bmHeight;
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    void* bits = nullptr;
    CBitmap copy;
    copy.Attach(::CreateDIBSection(memory, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!copy.m_hObject || !bits) return nullptr;
    const CSelection copySelected(memory, copy);
    CDC source;
    if (!source.CreateCompatibleDC(&memory)) return nullptr;

    BITMAP copyInfo{};
    copy.GetBitmap(&copyInfo);
    const LONG rowBytes = (copyInfo.bmWidthBytes + 3) & ~3;
    const CSelection pictureSelected(source, picture);
    // Selecting fails when the picture is already held by another context; without this check an
    // empty copy would be scanned.
    if (!pictureSelected.Selected()) return nullptr;
    memory.BitBlt(0, 0, bm.bmWidth, bm.bmHeight, &source, 0, 0, SRCCOPY);
    ::GdiFlush();

    CRgn region;
    // The block's buffer grows during the scan and may run out of memory.
    try {
        quiv::ui::RegionDataBlock block;
        const quiv::ui::PixelView32 view{static_cast<const std::uint8_t*>(bits), bm.bmWidth, bm.bmHeight, rowBytes};
        quiv::ui::CollectRegionRuns(view, colourKey, keepOthers != FALSE, block,
                                    [&](const quiv::ui::RegionDataBlock& b) { AddBatch(region, b); });
        // The scan leaves its last batch here: 4500 runs give two flushed batches of 2000 and this
        // one of 500.
        AddBatch(region, block);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return region.Detach();
}
