/*
 * Obtains device contexts and gives each back by the call that matches its origin. The base
 * destructor deletes only an owned handle; the paint, client and window classes never set m_owned,
 * so they release theirs and clear m_hDC in their own destructors.
 */
#include "framework/Dc.h"

#include "framework/Wnd.h"

CDC::~CDC() {
    if (m_owned) DeleteDC();
}

BOOL CDC::CreateCompatibleDC(CDC* reference) {
    if (m_owned) DeleteDC();
    m_hDC = ::CreateCompatibleDC(reference ? reference->m_hDC : nullptr);
    m_owned = m_hDC != nullptr;
    return m_owned;
}

BOOL CDC::DeleteDC() {
    if (!m_hDC) return FALSE;
    // A borrowed handle is merely forgotten, and the result is then FALSE.
    const BOOL ok = m_owned ? ::DeleteDC(m_hDC) : FALSE;
    m_hDC = nullptr;
    m_owned = false;
    return ok;
}

BOOL CDC::Attach(HDC dc) {
    if (m_owned) DeleteDC();
    m_hDC = dc;
    m_owned = dc != nullptr;
    return m_owned;
}

// Ownership goes with the handle: the caller must now delete a context this object owned.
HDC CDC::Detach() {
    HDC dc = m_hDC;
    m_hDC = nullptr;
    m_owned = false;
    return dc;
}

void CDC::FillSolidRect(const RECT* rect, COLORREF colour) {
    // ETO_OPAQUE fills the rectangle with the background colour, so that colour is swapped in for
    // the call and put back.
    const COLORREF previous = ::SetBkColor(m_hDC, colour);
    ::ExtTextOutA(m_hDC, 0, 0, ETO_OPAQUE, rect, nullptr, 0, nullptr);
    ::SetBkColor(m_hDC, previous);
}

CPoint CDC::SetWindowOrg(int x, int y) {
    POINT previous{};
    ::SetWindowOrgEx(m_hDC, x, y, &previous);
    return CPoint(previous.x, previous.y);
}

CPaintDC::CPaintDC(CWnd* window) : m_hWnd(window->m_hWnd) { m_hDC = ::BeginPaint(m_hWnd, &m_ps); }

CPaintDC::~CPaintDC() {
    ::EndPaint(m_hWnd, &m_ps);
    m_hDC = nullptr;
}

CClientDC::CClientDC(CWnd* window) : m_hWnd(window ? window->m_hWnd : nullptr) { m_hDC = ::GetDC(m_hWnd); }

CClientDC::~CClientDC() {
    ::ReleaseDC(m_hWnd, m_hDC);
    m_hDC = nullptr;
}

CWindowDC::CWindowDC(CWnd* window) : m_hWnd(window ? window->m_hWnd : nullptr) {
    m_hDC = ::GetWindowDC(m_hWnd);
}

CWindowDC::~CWindowDC() {
    ::ReleaseDC(m_hWnd, m_hDC);
    m_hDC = nullptr;
}
