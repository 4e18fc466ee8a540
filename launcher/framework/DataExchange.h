#pragma once
// Dialog data exchange: moving values between a dialog's controls and its
// members, in both directions, from one DoDataExchange function.

#include <windows.h>

#include "framework/String.h"

class CWnd;

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
    BOOL m_bSaveAndValidate;  // TRUE: controls -> members
    CWnd* m_pDlgWnd;
    HWND Control(int id) const;
};

// Binds the control to the object by subclassing it (once).
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
void DDX_Text(CDataExchange* dx, int id, CString& value);
// Check box state: 0 unchecked, 1 checked (2 indeterminate).
void DDX_Check(CDataExchange* dx, int id, int& value);
// Index of the checked radio button of the group that starts at id: the
// group runs to the next control with WS_GROUP, and only radio buttons count.
// -1 when none is checked; on loading, -1 (or an index past the group)
// unchecks them all.
void DDX_Radio(CDataExchange* dx, int id, int& value);
