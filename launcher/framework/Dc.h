/*
 * Ties Win32 device contexts to the lifetime of C++ objects. The base class carries the handle, an
 * ownership flag and thin drawing calls; the derived classes get a window's context in their
 * constructor and return it in their destructor, so their scope decides how long the context is
 * held.
 */
#pragma once
// CDC: a drawing context. Owns its HDC only when it created it
// (CreateCompatibleDC); a CDC made from a handle just borrows it.

#include <windows.h>

#include "framework/Types.h"

class CWnd;

class CDC {
public:
    CDC() = default;
    explicit CDC(HDC borrowed) : m_hDC(borrowed) {}
    virtual ~CDC();
    // With copies, two owners would delete the same handle.
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    HDC m_hDC = nullptr;
    HDC GetSafeHdc() const { return m_hDC; }
    operator HDC() const { return m_hDC; }  // NOLINT

    BOOL CreateCompatibleDC(CDC* reference);
    BOOL DeleteDC();
    // Takes the handle over, unlike the constructor above, so it is deleted with this object.
    BOOL Attach(HDC dc);
    HDC Detach();

    // Returns the object selected before, which must go back before the new one is deleted.
    HGDIOBJ SelectObject(HGDIOBJ object) { return ::SelectObject(m_hDC, object); }
    BOOL BitBlt(int x, int y, int width, int height, CDC* source, int xSrc, int ySrc, DWORD rop) {
        return ::BitBlt(m_hDC, x, y, width, height, source ? source->m_hDC : nullptr, xSrc, ySrc, rop);
    }
    void FillSolidRect(const RECT* rect, COLORREF colour);
    COLORREF SetTextColor(COLORREF colour) { return ::SetTextColor(m_hDC, colour); }
    COLORREF SetBkColor(COLORREF colour) { return ::SetBkColor(m_hDC, colour); }
    int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
    int DrawText(const char* text, int length, LPRECT rect, UINT format) {
        return ::DrawTextA(m_hDC, text, length, rect, format);
    }
    int GetClipBox(LPRECT rect) const { return ::GetClipBox(m_hDC, rect); }
    CPoint SetWindowOrg(int x, int y);
    int SelectClipRgn(HRGN region) { return ::SelectClipRgn(m_hDC, region); }
    bool IsPrinting() const { return ::GetDeviceCaps(m_hDC, TECHNOLOGY) == DT_RASPRINTER; }

private:
    // Stays false for contexts from BeginPaint, GetDC and GetWindowDC, which must not go to
    // DeleteDC.
    bool m_owned = false;
};

// BeginPaint/EndPaint around a paint request.
class CPaintDC : public CDC {
public:
    // The window must not be null here, whereas the two classes below turn null into a context for
    // the screen.
    explicit CPaintDC(CWnd* window);
    ~CPaintDC() override;
    PAINTSTRUCT m_ps{};

private:
    HWND m_hWnd;
};

// GetDC/ReleaseDC (client area) or GetWindowDC/ReleaseDC (whole window).
class CClientDC : public CDC {
public:
    explicit CClientDC(CWnd* window);
    ~CClientDC() override;

protected:
    // Kept because ReleaseDC needs the same window that GetDC was given.
    HWND m_hWnd;
};

class CWindowDC : public CDC {
public:
    explicit CWindowDC(CWnd* window);
    ~CWindowDC() override;

private:
    HWND m_hWnd;
};
