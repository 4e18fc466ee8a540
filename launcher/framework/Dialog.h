#pragma once
// CDialog: a dialog built from a resource template, modal (DoModal) or
// modeless (Create).
//
// Templates name the window class "QuivDialog" (kDialogClassName), which the
// framework registers with its own window procedure over DefDlgProc: so the
// object is bound before WM_CREATE, and OnCreate sees the window before the
// dialog initialises. A template of any other class would run without a
// single handler of the object, so DoModal and Create refuse it: they fail,
// write a debug line and leave the reason in LastFault for the caller to
// report.

#include "framework/DataExchange.h"
#include "framework/Wnd.h"

constexpr char kDialogClassName[] = "QuivDialog";

enum class DialogFault {
    None,
    NoTemplate,       // no dialog resource of that id
    NotDialogClass,   // the template names another window class, or none
    AlreadyOpen,      // the object has a window already
};

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);

    // -1 when the dialog could not be run (LastFault says why, where the
    // template is at fault).
    virtual INT_PTR DoModal();
    // Modeless: creates the dialog window owned by parent.
    BOOL Create(UINT templateId, CWnd* parent = nullptr);
    // What kept the last DoModal or Create from creating a window.
    DialogFault LastFault() const { return m_lastFault; }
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
    // The template, or null with m_lastFault set.
    const DLGTEMPLATE* LoadTemplate(UINT templateId);
    HWND OwnerWindow() const;
    DialogFault m_lastFault = DialogFault::None;
};

// Whether a dialog template (DLGTEMPLATE or DLGTEMPLATEEX, size bytes) names
// the window class kDialogClassName; false for a damaged template.
bool DialogTemplateHasFrameworkClass(const void* dialogTemplate, DWORD size);
