/*
 * Creates dialog windows from resource templates and ties them to their CDialog object. DoModal
 * and Create take the same path: LoadTemplate finds and checks the template, the window class is
 * registered, the object is made the pending window, and the system builds the dialog. WindowProc
 * then turns WM_INITDIALOG into OnInitDialog, which fills the controls through UpdateData; OnOK
 * reads them back the same way before closing.
 */
#include "framework/Dialog.h"

#include <cstdio>
#include <cstring>

#include "framework/WinApp.h"

namespace {

// DefDlgProc asks this procedure about each message it gets. FALSE means not handled, so its
// default work goes on; the object's own handling happens in the window procedure.
INT_PTR CALLBACK NoDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// Derives from CWnd only to reach its protected window procedure and the
// pending-window hook.
struct DialogClassRegistrar : CWnd {
    static void Register() {
        // The initialiser of a static local runs once, so the class is registered by the first
        // dialog and later calls do nothing.
        static const ATOM atom = [] {
            WNDCLASSEXA wc{};
            wc.cbSize = sizeof wc;
            wc.style = CS_DBLCLKS;
            wc.lpfnWndProc = &CWnd::StdWndProc;
            // DefDlgProc keeps its state for each dialog in these extra bytes, so a class that
            // uses it must reserve them.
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

// Reads the 16-bit words of a template, never past its end.
class TemplateWords {
public:
    TemplateWords(const void* data, DWORD size) : m_bytes(static_cast<const unsigned char*>(data)), m_size(size) {}
    bool Skip(DWORD bytes) {
        // m_at never passes m_size, so the subtraction cannot wrap, whereas m_at + bytes could for
        // a large count.
        if (bytes > m_size - m_at) return false;
        m_at += bytes;
        return true;
    }
    bool Next(WORD& word) {
        if (m_size - m_at < 2) return false;
        // Copying the bytes works at any alignment.
        std::memcpy(&word, m_bytes + m_at, 2);
        m_at += 2;
        return true;
    }

private:
    const unsigned char* m_bytes;
    DWORD m_size;
    DWORD m_at = 0;
};

// Skips a name-or-ordinal field: 0 (none), 0xFFFF and a number, or a string.
bool SkipNameOrOrdinal(TemplateWords& words) {
    WORD word = 0;
    if (!words.Next(word)) return false;
    if (word == 0) return true;
    if (word == 0xFFFF) return words.Skip(2);
    while (word != 0) {
        if (!words.Next(word)) return false;
    }
    return true;
}

}  // namespace

bool DialogTemplateHasFrameworkClass(const void* dialogTemplate, DWORD size) {
    if (!dialogTemplate) return false;
    TemplateWords words(dialogTemplate, size);
    WORD version = 0, signature = 0;
    if (!words.Next(version) || !words.Next(signature)) return false;
    // DLGTEMPLATEEX: version 1, signature 0xFFFF, then help id, extended
    // style, style, item count and the four coordinates. DLGTEMPLATE: style,
    // extended style, item count and the coordinates.
    const bool extended = version == 1 && signature == 0xFFFF;
    // Four bytes are already read. The extended header has 4 + 4 + 4 + 2 + 8 = 22 more; in the
    // plain one those four were the style, which leaves 4 + 2 + 8 = 14.
    if (!words.Skip(extended ? 22 : 14)) return false;
    if (!SkipNameOrOrdinal(words)) return false;  // the menu
    // The class: a string, compared as window classes are, without regard to case.
    WORD word = 0;
    // Walks the expected name and the template's string together, and both must end at once:
    // "quivdialog" matches, "QuivDialog2" does not. A template without a class has 0 here and
    // fails on the first letter.
    for (const char* expected = kDialogClassName;; ++expected) {
        if (!words.Next(word)) return false;
        if (*expected == '\0') return word == 0;
        const auto lower = [](unsigned c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        if (word == 0xFFFF || lower(word) != lower(static_cast<unsigned char>(*expected))) return false;
    }
}

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, OnOK)
    ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

const DLGTEMPLATE* CDialog::LoadTemplate(UINT templateId) {
    // Cleared first, so LastFault speaks of the latest attempt and not of an older one.
    m_lastFault = DialogFault::None;
    if (m_hWnd) {
        m_lastFault = DialogFault::AlreadyOpen;
        return nullptr;
    }
    HINSTANCE instance = AfxGetResourceHandle();
    HRSRC resource = ::FindResourceA(instance, MAKEINTRESOURCEA(templateId), reinterpret_cast<LPCSTR>(RT_DIALOG));
    HGLOBAL loaded = resource ? ::LoadResource(instance, resource) : nullptr;
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    if (!data) {
        m_lastFault = DialogFault::NoTemplate;
        return nullptr;
    }
    // The resource size bounds the check, so a truncated template is refused and not read past its
    // end.
    if (!DialogTemplateHasFrameworkClass(data, ::SizeofResource(instance, resource))) {
        m_lastFault = DialogFault::NotDialogClass;
        char line[128];
        std::snprintf(line, sizeof line, "QuivUpdater: dialog template %u is not of the window class %s\n", templateId,
                      kDialogClassName);
        ::OutputDebugStringA(line);
        return nullptr;
    }
    return static_cast<const DLGTEMPLATE*>(data);
}

HWND CDialog::OwnerWindow() const {
    if (m_pParentWnd) return m_pParentWnd->m_hWnd;
    CWnd* main = AfxGetMainWnd();
    // A dialog that is itself the main window gets no owner, since it cannot own itself.
    return main && main != this ? main->m_hWnd : nullptr;
}

INT_PTR CDialog::DoModal() {
    const DLGTEMPLATE* dialogTemplate = LoadTemplate(m_nIDTemplate);
    if (!dialogTemplate) return -1;
    DialogClassRegistrar::Register();
    // Set right before creation, because the window's first messages arrive while the create call
    // is still running and need the object by then.
    DialogClassRegistrar::Pending(this);
    // Returns only once the dialog has ended, with the value given to EndDialog, such as IDOK from
    // OnOK.
    const INT_PTR result = ::DialogBoxIndirectParamA(AfxGetResourceHandle(), dialogTemplate, OwnerWindow(),
                                                     &NoDialogProc, 0);
    // Cleared even after a failed creation, so that a later window is not bound to this object.
    DialogClassRegistrar::Pending(nullptr);
    return result;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    m_nIDTemplate = templateId;
    // A null parent keeps the one given to the constructor.
    if (parent) m_pParentWnd = parent;
    const DLGTEMPLATE* dialogTemplate = LoadTemplate(templateId);
    if (!dialogTemplate) return FALSE;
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
    // TRUE lets the system put the focus on the first control that can take it.
    return TRUE;
}

void CDialog::OnOK() {
    // The controls must be read while the window still exists. OnCancel skips this, so the members
    // keep their earlier values.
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
    // DefDlgProc takes the place of DefWindowProc here because it does the dialog's focus and
    // default-button work.
    return ::DefDlgProcA(m_hWnd, message, wParam, lParam);
}
