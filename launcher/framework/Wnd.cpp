/*
 * Ties window handles to CWnd objects and carries each message to a handler. StdWndProc finds the
 * object through a window property, or takes the pending object for a window that has none yet,
 * then calls WindowProc, which tries OnWndMsg and falls back to DefWindowProc. Two thread-local
 * values link these calls: the pending object, set before a window is created, and the message
 * being handled, which Default() replays.
 */
#include "framework/Wnd.h"

#include <memory>
#include <unordered_map>

#include "framework/WinApp.h"

namespace {

const char kObjectProperty[] = "QuivWndObject";

// The message being handled on this thread, for Default().
struct CurrentMessage {
    HWND hWnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};
thread_local CurrentMessage t_current;
thread_local CWnd* t_pendingWindow = nullptr;

}  // namespace

CWnd::~CWnd() {
    // A wrapper made by FromHandle holds a handle but is not the bound object, so this test fails
    // for it and its end leaves the window alone.
    if (m_hWnd && FromHandlePermanent(m_hWnd) == this) {
        // Destroyed while its window still exists: the window must not call
        // into a dead object any more.
        HWND hWnd = m_hWnd;
        UnsubclassWindow();
        // A window can be destroyed only by the thread that created it; on another thread it is
        // merely unbound.
        if (::IsWindow(hWnd) && GetWindowThreadProcessId(hWnd, nullptr) == GetCurrentThreadId()) {
            ::DestroyWindow(hWnd);
        }
    }
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
    if (!hWnd) return nullptr;
    return static_cast<CWnd*>(::GetPropA(hWnd, kObjectProperty));
}

CWnd* CWnd::FromHandle(HWND hWnd) {
    if (!hWnd) return nullptr;
    if (CWnd* bound = FromHandlePermanent(hWnd)) return bound;
    thread_local std::unordered_map<HWND, std::unique_ptr<CWnd>> wrappers;
    std::unique_ptr<CWnd>& wrapper = wrappers[hWnd];
    if (!wrapper) wrapper = std::make_unique<CWnd>();
    wrapper->m_hWnd = hWnd;
    return wrapper.get();
}

void CWnd::Bind(HWND hWnd) {
    m_hWnd = hWnd;
    ::SetPropA(hWnd, kObjectProperty, this);
}

void CWnd::Unbind() {
    if (m_hWnd) ::RemovePropA(m_hWnd, kObjectProperty);
    m_hWnd = nullptr;
}

void CWnd::SetPendingWindow(CWnd* window) { t_pendingWindow = window; }

BOOL CWnd::SubclassWindow(HWND hWnd) {
    // Keeps the binding one to one: an object that already has a window and a window that already
    // has an object are both refused.
    if (!hWnd || m_hWnd || FromHandlePermanent(hWnd)) return FALSE;
    // The property must be set before the procedure is swapped, because StdWndProc finds the
    // object through it.
    Bind(hWnd);
    m_pfnSuper = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWnd::StdWndProc)));
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
    return parent ? SubclassWindow(::GetDlgItem(parent->m_hWnd, static_cast<int>(id))) : FALSE;
}

HWND CWnd::UnsubclassWindow() {
    HWND hWnd = m_hWnd;
    if (!hWnd) return nullptr;
    // Null for a window bound through the pending object: its procedure was never replaced, so
    // there is none to put back.
    if (m_pfnSuper) {
        ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
        m_pfnSuper = nullptr;
    }
    Unbind();
    return hWnd;
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

void CWnd::GetWindowText(CString& text) const {
    // The length leaves out the terminating null, hence the + 1; an empty title gives 0 and a
    // buffer of one character.
    const int length = ::GetWindowTextLengthA(m_hWnd);
    char* buffer = text.GetBuffer(length + 1);
    ::GetWindowTextA(m_hWnd, buffer, length + 1);
    text.ReleaseBuffer();
}

int CWnd::MessageBox(const char* text, const char* caption, UINT type) {
    return ::MessageBoxA(m_hWnd, text, caption ? caption : AfxGetAppName(), type);
}

const MessageMap* CWnd::GetThisMessageMap() {
    // The root of every chain: no handlers, and a null base that ends the walk in OnWndMsg and
    // OnCommand.
    static const MessageMapEntry entries[] = {{0, 0, 0, nullptr}};
    static const MessageMap map = {nullptr, entries};
    return &map;
}

const MessageMap* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

LRESULT CALLBACK CWnd::StdWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* window = FromHandlePermanent(hWnd);
    if (!window && t_pendingWindow) {
        window = t_pendingWindow;
        // Cleared before the message is handled, so a second window created by the handler cannot
        // bind to the same object.
        t_pendingWindow = nullptr;
        window->Bind(hWnd);
    }
    if (!window) return ::DefDlgProcA(hWnd, message, wParam, lParam);

    // Handlers can cause nested messages that come through here again. If OnTimer triggers a
    // WM_PAINT, t_current must be WM_TIMER again afterwards, or a later Default() would replay the
    // paint.
    const CurrentMessage saved = t_current;
    t_current = {hWnd, message, wParam, lParam};
    LRESULT result = 0;
    try {
        result = window->WindowProc(message, wParam, lParam);
    } catch (...) {
        ::OutputDebugStringA("QuivUpdater: exception in a window procedure\n");
        // The message counts as answered with 0, and the restore and unbind steps below still run.
        result = 0;
    }
    t_current = saved;

    // WM_NCDESTROY is the last message a window gets. The property is compared again because a
    // handler may have unbound the object, and PostNcDestroy comes last so that an override may
    // delete it.
    if (message == WM_NCDESTROY && FromHandlePermanent(hWnd) == window) {
        window->m_pfnSuper = nullptr;
        window->Unbind();
        window->PostNcDestroy();
    }
    return result;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (OnWndMsg(message, wParam, lParam, &result)) return result;
    return DefWindowProc(message, wParam, lParam);
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (message == WM_COMMAND) {
        if (!OnCommand(wParam, lParam)) return FALSE;
        *result = 0;
        return TRUE;
    }
    if (message == WM_DRAWITEM && lParam) {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        // For a menu, hwndItem holds a menu handle, not a window, so it cannot be looked up.
        if (item->CtlType != ODT_MENU) {
            CWnd* child = FromHandlePermanent(item->hwndItem);
            if (child && child != this && child->OnChildNotify(message, wParam, lParam, result)) return TRUE;
        }
    }
    // The most derived map comes first, so its entry wins over a base entry for the same message;
    // a thunk that returns false lets the search go on.
    for (const MessageMap* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
        for (const MessageMapEntry* entry = map->entries; entry->thunk; ++entry) {
            if (entry->message == message && message != WM_COMMAND &&
                entry->thunk(this, wParam, lParam, result)) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    // A click on button 1003 arrives as wParam 0x000003EB: the low word is id 1003, the high word
    // 0 is BN_CLICKED.
    const UINT id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    LRESULT ignored = 0;
    for (const MessageMap* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
        for (const MessageMapEntry* entry = map->entries; entry->thunk; ++entry) {
            if (entry->message == WM_COMMAND && entry->id == id && entry->code == code &&
                entry->thunk(this, wParam, lParam, &ignored)) {
                return TRUE;
            }
        }
    }
    // Commands that no window handles (menus, accelerators) go to the application.
    if (lParam == 0 && code <= 1) {
        // A menu sends code 0 and an accelerator code 1, while a control passes its window handle
        // in lParam.
        if (CWinApp* app = AfxGetApp()) return app->OnCmdMsg(id, static_cast<int>(code));
    }
    return FALSE;
}

BOOL CWnd::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*) { return FALSE; }

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The saved value may be a special handle instead of a plain address, so it has to go through
    // CallWindowProcA.
    if (m_pfnSuper) return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::Default() {
    // Guards against replaying a message that was meant for another window.
    if (t_current.hWnd != m_hWnd) return 0;
    return DefWindowProc(t_current.message, t_current.wParam, t_current.lParam);
}

// These handlers ignore their arguments: Default() replays the raw message, so passing changed
// values to a base handler has no effect.
int CWnd::OnCreate(LPCREATESTRUCT) { return static_cast<int>(Default()); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnPaint() { Default(); }
BOOL CWnd::OnEraseBkgnd(CDC*) { return static_cast<BOOL>(Default()); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnMove(int, int) { Default(); }
void CWnd::OnSize(UINT, int, int) { Default(); }
void CWnd::OnLButtonDown(UINT, CPoint) { Default(); }
