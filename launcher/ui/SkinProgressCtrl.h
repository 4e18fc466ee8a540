#pragma once
// The launcher's progress bar: a progress control that paints itself in two
// flat colours, filled part on the left, with a centred text (the percentage
// unless a window text is set) whose colour changes exactly at the edge of
// the filled part.
//
// Threads: the update worker calls SetBarPosition while the window's own
// thread paints, so position and width are atomic; range and colours are set
// on the window's thread before the worker runs.

#include <atomic>
#include <cstdint>

#include "framework/Controls.h"
#include "framework/String.h"

class SkinProgressCtrl : public CProgressCtrl {
public:
    SkinProgressCtrl() = default;
    ~SkinProgressCtrl() override = default;

    void SetBarColour(COLORREF colour) { m_crBar = colour; }
    void SetBackColour(COLORREF colour) { m_crBack = colour; }
    void SetBarRange(std::int32_t lower, std::int32_t upper);
    // Returns the previous position, or -1 when there is no window. Repaints
    // at once when the filled width in pixels changes.
    std::int32_t SetBarPosition(std::int32_t position);

    std::int32_t GetBarPosition() const { return m_nPosition; }
    std::int32_t GetBarWidth() const { return m_nBarWidth; }

protected:
    BOOL OnEraseBkgnd(CDC* dc);
    void OnPaint();
    void OnSize(UINT type, int cx, int cy);
    LRESULT OnSetText(WPARAM wParam, LPARAM lParam);
    LRESULT OnGetText(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()

private:
    std::atomic<std::int32_t> m_nPosition{0};
    std::atomic<std::int32_t> m_nLower{0};
    std::atomic<std::int32_t> m_nUpper{100};
    CString m_strText;
    // Filled width at the last position change; -1: none since construction or
    // the last size change, so the next position change repaints.
    std::atomic<std::int32_t> m_nBarWidth{-1};
    COLORREF m_crBar = RGB(60, 60, 60);
    COLORREF m_crBack = RGB(200, 200, 200);
    COLORREF m_crTextOnBack = RGB(60, 60, 60);
    COLORREF m_crTextOnBar = RGB(200, 200, 200);
};
