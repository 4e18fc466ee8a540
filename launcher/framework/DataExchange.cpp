/*
 * Moves values between controls and variables, one control per call, in the direction
 * m_bSaveAndValidate gives. The text, check and radio functions leave the value untouched when the
 * dialog has no control of that id.
 */
#include "framework/DataExchange.h"

#include "framework/Wnd.h"

namespace {

bool IsRadioButton(HWND control) {
    return (::SendMessageA(control, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) != 0;
}

}  // namespace

HWND CDataExchange::Control(int id) const { return ::GetDlgItem(m_pDlgWnd->m_hWnd, id); }

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    // The exchange runs on every UpdateData call; this test keeps later runs from subclassing the
    // control again.
    if (control.m_hWnd) return;
    control.SubclassWindow(dx->Control(id));
}

void DDX_Text(CDataExchange* dx, int id, CString& value) {
    HWND control = dx->Control(id);
    if (!control) return;
    if (dx->m_bSaveAndValidate) {
        const int length = ::GetWindowTextLengthA(control);
        // The extra character is for the terminator, which GetWindowTextA includes in its count.
        char* buffer = value.GetBuffer(length + 1);
        ::GetWindowTextA(control, buffer, length + 1);
        value.ReleaseBuffer();
    } else {
        ::SetWindowTextA(control, value);
    }
}

void DDX_Check(CDataExchange* dx, int id, int& value) {
    HWND control = dx->Control(id);
    if (!control) return;
    if (dx->m_bSaveAndValidate) {
        value = static_cast<int>(::SendMessageA(control, BM_GETCHECK, 0, 0));
    } else {
        ::SendMessageA(control, BM_SETCHECK, static_cast<WPARAM>(value), 0);
    }
}

void DDX_Radio(CDataExchange* dx, int id, int& value) {
    HWND control = dx->Control(id);
    if (!control) return;
    if (dx->m_bSaveAndValidate) value = -1;
    int index = 0;
    // The group's first control normally carries WS_GROUP itself, so the style is tested only
    // after stepping to the next control.
    do {
        if (IsRadioButton(control)) {
            if (dx->m_bSaveAndValidate) {
                if (::SendMessageA(control, BM_GETCHECK, 0, 0) == BST_CHECKED) value = index;
            } else {
                ::SendMessageA(control, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
            }
            // Other controls take no index: in radio, label, radio the second radio button is 1.
            ++index;
        }
        control = ::GetWindow(control, GW_HWNDNEXT);
    } while (control && !(::GetWindowLongA(control, GWL_STYLE) & WS_GROUP));
}
