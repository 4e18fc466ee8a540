#pragma once
// CDialog: a dialog built from a resource template, modal (DoModal) or
// modeless (Create).
//
// Templates name the window class "QuivDialog" (kDialogClassName), which the
// framework registers with its own window procedure over DefDlgProc: so the
// object is bound before WM_CREATE, and OnCreate sees the window before the
// dialog initialises.

#include "framework/DataExchange.h"
#include "framework/Wnd.h"

constexpr char kDialogClassName[] = "QuivDialog";

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);

    virtual INT_PTR DoModal();
    // Modeless: creates the dialog window owned by parent.
    BOOL Create(UINT templateId, CWnd* parent = nullptr);
    void EndDialog(int result);

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();

    // Runs the data exchange: save = TRUE moves control values into members.
    BOOL UpdateData(BOOL save = TRUE);

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;

protected:
    virtual void DoDataExchange(CDataExchange* dx) {}
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    DECLARE_MESSAGE_MAP()

private:
    const DLGTEMPLATE* LoadTemplate(UINT templateId) const;
    HWND OwnerWindow() const;
};
