/*
 * Paints owner-drawn buttons from bitmaps. A reflected WM_DRAWITEM arrives in OnChildNotify, which
 * calls the virtual DrawItem; the bitmap button's version picks a picture by state and copies it
 * through a memory context.
 */
#include "framework/Controls.h"

BOOL CButton::OnChildNotify(UINT message, WPARAM, LPARAM lParam, LRESULT* result) {
    if (message != WM_DRAWITEM) return FALSE;
    DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
    *result = TRUE;
    return TRUE;
}

BOOL CBitmapButton::LoadBitmaps(UINT normalId, UINT selectedId, UINT focusId, UINT disabledId) {
    // All four go first, so that an id of 0 leaves no picture behind from an earlier call.
    m_bitmap.DeleteObject();
    m_bitmapSel.DeleteObject();
    m_bitmapFocus.DeleteObject();
    m_bitmapDisabled.DeleteObject();
    BOOL ok = m_bitmap.LoadBitmap(normalId);
    if (selectedId && !m_bitmapSel.LoadBitmap(selectedId)) ok = FALSE;
    if (focusId && !m_bitmapFocus.LoadBitmap(focusId)) ok = FALSE;
    if (disabledId && !m_bitmapDisabled.LoadBitmap(disabledId)) ok = FALSE;
    return ok;
}

void CBitmapButton::SizeToContent() {
    BITMAP bm{};
    if (m_hWnd && m_bitmap.GetBitmap(&bm)) {
        SetWindowPos(nullptr, 0, 0, bm.bmWidth, bm.bmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void CBitmapButton::DrawItem(LPDRAWITEMSTRUCT item) {
    const CBitmap* picture = &m_bitmap;
    // A state without its picture falls through to the next test: a button both pressed and
    // focused, with no pressed picture, shows the focus picture.
    if ((item->itemState & ODS_SELECTED) && m_bitmapSel.m_hObject) {
        picture = &m_bitmapSel;
    } else if ((item->itemState & ODS_FOCUS) && m_bitmapFocus.m_hObject) {
        picture = &m_bitmapFocus;
    } else if ((item->itemState & ODS_DISABLED) && m_bitmapDisabled.m_hObject) {
        picture = &m_bitmapDisabled;
    }
    if (!picture->m_hObject) return;
    CDC target(item->hDC);
    CDC memory;
    if (!memory.CreateCompatibleDC(&target)) return;
    // Declared after the memory context, so the bitmap is deselected before that context is
    // deleted.
    const CSelection selected(memory, picture->m_hObject);
    const RECT& r = item->rcItem;
    target.BitBlt(r.left, r.top, r.right - r.left, r.bottom - r.top, &memory, 0, 0, SRCCOPY);
}
