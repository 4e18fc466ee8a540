#include "ui/SkinProgressCtrl.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ui/BufferedPaintDC.h"
#include "ui/ProgressBarMath.h"

BEGIN_MESSAGE_MAP(SkinProgressCtrl, CProgressCtrl)
    ON_WM_ERASEBKGND()
    ON_WM_PAINT()
    ON_WM_SIZE()
    ON_MESSAGE(WM_SETTEXT, OnSetText)
    ON_MESSAGE(WM_GETTEXT, OnGetText)
END_MESSAGE_MAP()

void SkinProgressCtrl::SetBarRange(std::int32_t lower, std::int32_t upper) {
    m_nLower = lower;
    m_nUpper = upper;
}

std::int32_t SkinProgressCtrl::SetBarPosition(std::int32_t position) {
    if (!::IsWindow(m_hWnd)) return -1;
    const std::int32_t previous = m_nPosition.exchange(position);
    RECT client{};
    GetClientRect(&client);
    const std::int32_t width = quiv::ui::BarFilledWidth(position, m_nLower, m_nUpper, client.right - client.left);
    if (m_nBarWidth.exchange(width) != width) {
        // From another thread (the update worker) the repaint is only asked
        // for: waiting for the window's thread to paint could deadlock with a
        // window thread that is itself waiting for the worker.
        const bool ownThread = ::GetWindowThreadProcessId(m_hWnd, nullptr) == ::GetCurrentThreadId();
        RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | (ownThread ? RDW_UPDATENOW : 0));
    }
    return previous;
}

BOOL SkinProgressCtrl::OnEraseBkgnd(CDC*) { return TRUE; }

void SkinProgressCtrl::OnPaint() {
    // Begun and ended in every case, so that the paint request is answered
    // even when there is nothing to draw.
    CPaintDC paintDC(this);
    const std::int32_t lower = m_nLower, upper = m_nUpper, position = m_nPosition;
    if (lower >= upper) return;

    BufferedPaintDC dc(&paintDC);
    RECT client{};
    GetClientRect(&client);
    const int filledWidth = quiv::ui::BarFilledWidth(position, lower, upper, client.right - client.left);
    // Kept inside the client area, so that neither part turns inside out for
    // a position outside the range.
    const LONG edge = std::clamp<LONG>(LONG(client.left) + filledWidth, client.left, client.right);
    RECT filled = client;
    filled.right = edge;
    RECT rest = client;
    rest.left = edge;
    dc.FillSolidRect(&filled, m_crBar);
    dc.FillSolidRect(&rest, m_crBack);

    const std::string text = m_strText.IsEmpty() ? quiv::ui::BarPercentText(position, lower, upper)
                                                 : std::string(m_strText.GetString());
    HFONT font = reinterpret_cast<HFONT>(SendMessage(WM_GETFONT));
    const CSelection fontSelected(dc, font ? static_cast<HGDIOBJ>(font) : ::GetStockObject(DEFAULT_GUI_FONT));
    dc.SetBkMode(TRANSPARENT);
    const struct {
        const RECT& part;
        COLORREF colour;
    } passes[] = {{filled, m_crTextOnBar}, {rest, m_crTextOnBack}};
    for (const auto& pass : passes) {
        // Clip regions are in device coordinates; the buffer's origin is moved.
        const RECT device = dc.ToDevice(pass.part);
        CRgn clip;
        clip.CreateRectRgnIndirect(&device);
        dc.SelectClipRgn(clip);
        dc.SetTextColor(pass.colour);
        RECT area = client;
        dc.DrawText(text.c_str(), static_cast<int>(text.size()), &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        dc.SelectClipRgn(nullptr);
    }
}

void SkinProgressCtrl::OnSize(UINT type, int cx, int cy) {
    CProgressCtrl::OnSize(type, cx, cy);
    m_nBarWidth = -1;
}

LRESULT SkinProgressCtrl::OnSetText(WPARAM, LPARAM lParam) {
    const LRESULT result = Default();
    const char* text = reinterpret_cast<const char*>(lParam);
    if (!text) text = "";
    if (std::strcmp(text, m_strText.GetString()) != 0) {
        m_strText = text;
        Invalidate(TRUE);
    }
    return result;
}

LRESULT SkinProgressCtrl::OnGetText(WPARAM wParam, LPARAM lParam) {
    // Bounded so that a buffer the text fills completely still ends in a NUL.
    return static_cast<LRESULT>(quiv::ui::CopyBarText(std::string(m_strText.GetString()),
                                                      reinterpret_cast<char*>(lParam), static_cast<std::size_t>(wParam)));
}
