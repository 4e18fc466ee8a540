#pragma once
// Control classes: CButton (owner drawing through the reflected WM_DRAWITEM),
// CBitmapButton (a picture per button state), CProgressCtrl, CComboBox and
// CSliderCtrl (a trackbar).

#include <windows.h>
#include <commctrl.h>

#include "framework/Gdi.h"
#include "framework/Wnd.h"

class CButton : public CWnd {
public:
    // Owner-drawn buttons paint here; the parent reflects WM_DRAWITEM.
    virtual void DrawItem(LPDRAWITEMSTRUCT item) {}

protected:
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
};

// An owner-drawn button shown as one of four pictures: normal, selected
// (pressed), focused and disabled. A picture that is not loaded falls back to
// the normal one.
class CBitmapButton : public CButton {
public:
    // Loads the pictures from bitmap resources; 0 leaves that picture out.
    // False when the normal picture (or any other one asked for) is missing.
    BOOL LoadBitmaps(UINT normalId, UINT selectedId = 0, UINT focusId = 0, UINT disabledId = 0);
    // Sizes the button to its normal picture.
    void SizeToContent();

    void DrawItem(LPDRAWITEMSTRUCT item) override;

    CBitmap m_bitmap;
    CBitmap m_bitmapSel;
    CBitmap m_bitmapFocus;
    CBitmap m_bitmapDisabled;
};

class CProgressCtrl : public CWnd {
public:
    void SetRange32(int lower, int upper) { SendMessage(PBM_SETRANGE32, lower, upper); }
    int SetPos(int position) { return static_cast<int>(SendMessage(PBM_SETPOS, position)); }
    int GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS)); }
};

class CComboBox : public CWnd {
public:
    int InsertString(int index, const char* text) {
        return static_cast<int>(SendMessage(CB_INSERTSTRING, index, reinterpret_cast<LPARAM>(text)));
    }
    int GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
    int GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
    int SetCurSel(int index) { return static_cast<int>(SendMessage(CB_SETCURSEL, index)); }
    void ResetContent() { SendMessage(CB_RESETCONTENT); }
};

class CSliderCtrl : public CWnd {
public:
    void SetRange(int minimum, int maximum, BOOL redraw = FALSE) {
        SendMessage(TBM_SETRANGE, redraw, MAKELPARAM(minimum, maximum));
    }
    void SetPos(int position) { SendMessage(TBM_SETPOS, TRUE, position); }
    int GetPos() const { return static_cast<int>(SendMessage(TBM_GETPOS)); }
};
