#pragma once
// GDI object owners: CGdiObject deletes the object it holds when it goes,
// Detach gives it up (to the system, as SetWindowRgn takes a region). The
// typed owners add the calls the launcher makes. CSelection puts an object
// into a drawing context and the previous one back when it goes, so that no
// object is deleted while a context still holds it.
//
// A selection is for fonts, brushes, pens and bitmaps; a region goes into a
// context as its clip, with its own call. Declare a selection after the
// object and the context it joins: members and locals go in reverse order,
// so the selection is undone first.

#include <windows.h>

class CDC;

class CGdiObject {
public:
    CGdiObject() = default;
    virtual ~CGdiObject() { DeleteObject(); }
    CGdiObject(const CGdiObject&) = delete;
    CGdiObject& operator=(const CGdiObject&) = delete;

    HGDIOBJ m_hObject = nullptr;
    HGDIOBJ GetSafeHandle() const { return m_hObject; }

    // Takes the object over, deleting the one held before; false for null.
    BOOL Attach(HGDIOBJ object);
    HGDIOBJ Detach();
    BOOL DeleteObject();
};

class CBitmap : public CGdiObject {
public:
    operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }  // NOLINT

    // A bitmap resource of the program, as a bitmap compatible with the display.
    BOOL LoadBitmap(UINT resourceId);
    // A bitmap resource of the program as a device-independent section, its
    // pixels as stored.
    BOOL LoadDIBSection(UINT resourceId);
    BOOL CreateCompatibleBitmap(CDC* dc, int width, int height);
    // The bitmap's description; 0 when there is no bitmap.
    int GetBitmap(BITMAP* description) const;
};

class CFont : public CGdiObject {
public:
    operator HFONT() const { return static_cast<HFONT>(m_hObject); }  // NOLINT
    BOOL CreateFontIndirect(const LOGFONTW* font) { return Attach(::CreateFontIndirectW(font)); }
};

class CBrush : public CGdiObject {
public:
    operator HBRUSH() const { return static_cast<HBRUSH>(m_hObject); }  // NOLINT
    BOOL CreateSolidBrush(COLORREF colour) { return Attach(::CreateSolidBrush(colour)); }
};

class CRgn : public CGdiObject {
public:
    CRgn() = default;
    explicit CRgn(HRGN region) { Attach(region); }
    operator HRGN() const { return static_cast<HRGN>(m_hObject); }  // NOLINT
    BOOL CreateRectRgnIndirect(const RECT* rect) { return Attach(::CreateRectRgnIndirect(rect)); }
    HRGN Detach() { return static_cast<HRGN>(CGdiObject::Detach()); }
};

class CSelection {
public:
    CSelection() = default;
    CSelection(HDC dc, HGDIOBJ object) { Select(dc, object); }
    ~CSelection() { Restore(); }
    CSelection(const CSelection&) = delete;
    CSelection& operator=(const CSelection&) = delete;

    // Undoes an earlier selection of this guard, then selects object into dc;
    // false (and nothing selected) for a null context or object or when the
    // system refuses.
    bool Select(HDC dc, HGDIOBJ object);
    // Puts the object the context held before back; nothing when there is no
    // selection.
    void Restore();
    bool Selected() const { return m_hDC != nullptr; }

private:
    HDC m_hDC = nullptr;
    HGDIOBJ m_hPrevious = nullptr;
};
