#pragma once
// Point and rectangle helpers over the Win32 structures.

#include <windows.h>

class CPoint : public POINT {
public:
    CPoint() : POINT{0, 0} {}
    CPoint(int px, int py) : POINT{px, py} {}
    // From the packed coordinates of a mouse message (signed 16-bit each).
    explicit CPoint(LPARAM packed)
        : POINT{static_cast<short>(LOWORD(packed)), static_cast<short>(HIWORD(packed))} {}
};

class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}  // NOLINT
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool PtInRect(POINT p) const { return ::PtInRect(this, p) != FALSE; }
    bool IsRectEmpty() const { return ::IsRectEmpty(this) != FALSE; }
    operator LPRECT() { return this; }              // NOLINT
    operator const RECT*() const { return this; }   // NOLINT
};
