/*
 * Sends the drawing of one paint into a bitmap or straight to the target; m_bMemory records which,
 * and the destructor copies and frees accordingly.
 */
#include "ui/BufferedPaintDC.h"

BufferedPaintDC::BufferedPaintDC(CDC* target) : m_pTarget(target) {
    if (!target->IsPrinting()) {
        target->GetClipBox(&m_rect);
        const int width = m_rect.right - m_rect.left;
        const int height = m_rect.bottom - m_rect.top;
        if (width > 0 && height > 0 && CreateCompatibleDC(target)) {
            if (m_bitmap.CreateCompatibleBitmap(target, width, height) && m_bitmapSelected.Select(m_hDC, m_bitmap)) {
                // Maps the clip box's corner to bitmap pixel (0, 0): with a box at (20, 199),
                // drawing at (25, 200) lands on (5, 1).
                SetWindowOrg(m_rect.left, m_rect.top);
                m_bMemory = true;
            } else {
                DeleteDC();
            }
        }
    }
    if (!m_bMemory) m_hDC = target->m_hDC;  // borrowed: never deleted here
}

BufferedPaintDC::~BufferedPaintDC() {
    if (!m_bMemory) {
        Detach();
        return;
    }
    m_pTarget->BitBlt(m_rect.left, m_rect.top, m_rect.right - m_rect.left, m_rect.bottom - m_rect.top, this,
                      m_rect.left, m_rect.top, SRCCOPY);
    // GDI does not delete a bitmap that is still selected into a context.
    m_bitmapSelected.Restore();
    m_bitmap.DeleteObject();
    DeleteDC();
}

RECT BufferedPaintDC::ToDevice(const RECT& logical) const {
    RECT r = logical;
    ::LPtoDP(m_hDC, reinterpret_cast<POINT*>(&r), 2);
    return r;
}
