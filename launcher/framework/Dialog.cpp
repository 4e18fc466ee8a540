#include "framework/Dialog.h"

#include "framework/WinApp.h"

namespace {

INT_PTR CALLBACK NoDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// Derives from CWnd only to reach its protected window procedure and the
// pending-window hook.
struct DialogClassRegistrar : CWnd {
    static void Register() {
        static const ATOM atom = [] {
            WNDCLASSEXA wc{};
            wc.cbSize = sizeof wc;
            wc.style = CS_DBLCLKS;
            wc.lpfnWndProc = &CWnd::StdWndProc;
            wc.cbWndExtra = DLGWINDOWEXTRA;
            wc.hInstance = AfxGetResourceHandle();
            wc.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
            wc.lpszClassName = kDialogClassName;
            return ::RegisterClassExA(&wc);
        }();
        (void)atom;
    }
    static void Pending(CWnd* w) { SetPendingWindow(w); }
};

}  // namespace

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, OnOK)
    ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

const DLGTEMPLATE* CDialog::LoadTemplate(UINT templateId) const {
    HINSTANCE instance = AfxGetResourceHandle();
    HRSRC resource = ::FindResourceA(instance, MAKEINTRESOURCEA(templateId), reinterpret_cast<LPCSTR>(RT_DIALOG));
    if (!resource) return nullptr;
    HGLOBAL loaded = ::LoadResource(instance, resource);
    return loaded ? static_cast<const DLGTEMPLATE*>(::LockResource(loaded)) : nullptr;
}

HWND CDialog::OwnerWindow() const {
    if (m_pParentWnd) return m_pParentWnd->m_hWnd;
    CWnd* main = AfxGetMainWnd();
    return main && main != this ? main->m_hWnd : nullptr;
}

INT_PTR CDialog::DoModal() {
    const DLGTEMPLATE* dialogTemplate = LoadTemplate(m_nIDTemplate);
    if (!dialogTemplate || m_hWnd) return -1;
    DialogClassRegistrar::Register();
    DialogClassRegistrar::Pending(this);
    const INT_PTR result = ::DialogBoxIndirectParamA(AfxGetResourceHandle(), dialogTemplate, OwnerWindow(),
                                                     &NoDialogProc, 0);
    DialogClassRegistrar::Pending(nullptr);
    return result;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    m_nIDTemplate = templateId;
    if (parent) m_pParentWnd = parent;
    const DLGTEMPLATE* dialogTemplate = LoadTemplate(templateId);
    if (!dialogTemplate || m_hWnd) return FALSE;
    DialogClassRegistrar::Register();
    DialogClassRegistrar::Pending(this);
    HWND hWnd = ::CreateDialogIndirectParamA(AfxGetResourceHandle(), dialogTemplate, OwnerWindow(),
                                             &NoDialogProc, 0);
    DialogClassRegistrar::Pending(nullptr);
    return hWnd != nullptr;
}

void CDialog::EndDialog(int result) {
    if (m_hWnd) ::EndDialog(m_hWnd, result);
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::UpdateData(BOOL save) {
    if (!m_hWnd) return FALSE;
    CDataExchange dx(this, save);
    DoDataExchange(&dx);
    return TRUE;
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) return OnInitDialog();
    return CWnd::WindowProc(message, wParam, lParam);
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_pfnSuper) return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefDlgProcA(m_hWnd, message, wParam, lParam);
}
