/*
 * Does the handle bookkeeping for GDI objects. Loaders and creators pass the system's result to
 * Attach, which deletes the old object first, so a failed load leaves the owner empty.
 */
#include "framework/Gdi.h"

#include "framework/Dc.h"
#include "framework/WinApp.h"

BOOL CGdiObject::Attach(HGDIOBJ object) {
    // The new handle must not be the one already held, which is deleted here.
    DeleteObject();
    m_hObject = object;
    return object != nullptr;
}

HGDIOBJ CGdiObject::Detach() {
    HGDIOBJ object = m_hObject;
    m_hObject = nullptr;
    return object;
}

BOOL CGdiObject::DeleteObject() {
    if (!m_hObject) return FALSE;
    // Detach clears the member before the deletion, so the destructor cannot delete the handle
    // again.
    return ::DeleteObject(Detach());
}

BOOL CBitmap::LoadBitmap(UINT resourceId) {
    return Attach(::LoadBitmapA(AfxGetResourceHandle(), MAKEINTRESOURCEA(resourceId)));
}

BOOL CBitmap::LoadDIBSection(UINT resourceId) {
    return Attach(::LoadImageA(AfxGetResourceHandle(), MAKEINTRESOURCEA(resourceId), IMAGE_BITMAP, 0, 0,
                               LR_CREATEDIBSECTION));
}

BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int width, int height) {
    return Attach(::CreateCompatibleBitmap(dc ? dc->m_hDC : nullptr, width, height));
}

int CBitmap::GetBitmap(BITMAP* description) const {
    return m_hObject ? ::GetObjectA(m_hObject, sizeof(BITMAP), description) : 0;
}

bool CSelection::Select(HDC dc, HGDIOBJ object) {
    Restore();
    if (!dc || !object) return false;
    HGDIOBJ previous = ::SelectObject(dc, object);
    if (!previous || previous == HGDI_ERROR) return false;
    // Stored only after success, so Restore never acts on a refused selection.
    m_hDC = dc;
    m_hPrevious = previous;
    return true;
}

void CSelection::Restore() {
    if (!m_hDC) return;
    ::SelectObject(m_hDC, m_hPrevious);
    m_hDC = nullptr;
    m_hPrevious = nullptr;
}
