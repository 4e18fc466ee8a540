#pragma once
// CWnd: a C++ object bound to a window handle, with message dispatch through
// static message maps.
//
// Binding: windows of the framework's dialog class are bound in their first
// message (before WM_CREATE), controls by subclassing (SubclassWindow). The
// object is found again through a window property, so any thread can map a
// handle to its object.
//
// Dispatch: a message map is a static table of (message, notification code,
// control id, thunk). WindowProc looks the message up in the class's map, then
// in each base class's map; what no map names goes to DefWindowProc (the
// original window procedure of a subclassed control, DefDlgProc for dialogs).
// A handler that wants the default processing as well calls Default(), which
// replays the message being handled. Nothing escapes a window procedure.

#include <windows.h>

#include "framework/Dc.h"
#include "framework/String.h"
#include "framework/Types.h"

class CWnd;

// Runs one handler; returns false when the handler declined the message.
using MessageThunk = bool (*)(CWnd* self, WPARAM wParam, LPARAM lParam, LRESULT* result);

struct MessageMapEntry {
    UINT message;
    UINT code;  // WM_COMMAND: notification code
    UINT id;    // WM_COMMAND: control or command id
    MessageThunk thunk;
};

struct MessageMap {
    const MessageMap* (*base)();
    const MessageMapEntry* entries;  // ends with an entry whose thunk is null
};

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    operator HWND() const { return m_hWnd; }  // NOLINT
    HWND GetSafeHwnd() const { return m_hWnd; }

    // The bound object of a handle, or null.
    static CWnd* FromHandlePermanent(HWND hWnd);
    // The bound object, or a wrapper owned by the calling thread that lives
    // as long as the thread (for calls on windows we did not bind).
    static CWnd* FromHandle(HWND hWnd);

    BOOL SubclassWindow(HWND hWnd);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    HWND UnsubclassWindow();

    virtual BOOL DestroyWindow();

    // Thin wrappers.
    CWnd* GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
    BOOL ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE) {
        ::MoveWindow(m_hWnd, x, y, width, height, repaint);
    }
    BOOL SetWindowPos(HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
        return ::SetWindowPos(m_hWnd, insertAfter, x, y, cx, cy, flags);
    }
    void SetWindowText(const char* text) { ::SetWindowTextA(m_hWnd, text); }
    void GetWindowText(CString& text) const;
    void GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }
    void GetWindowRect(LPRECT rect) const { ::GetWindowRect(m_hWnd, rect); }
    void ClientToScreen(LPPOINT point) const { ::ClientToScreen(m_hWnd, point); }
    void ScreenToClient(LPPOINT point) const { ::ScreenToClient(m_hWnd, point); }
    void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
    void InvalidateRect(const RECT* rect, BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, rect, erase); }
    void UpdateWindow() { ::UpdateWindow(m_hWnd); }
    BOOL RedrawWindow(const RECT* rect = nullptr, HRGN region = nullptr,
                      UINT flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE) {
        return ::RedrawWindow(m_hWnd, rect, region, flags);
    }
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr) {
        return ::SetTimer(m_hWnd, id, elapse, proc);
    }
    BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendMessageA(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::PostMessageA(m_hWnd, message, wParam, lParam);
    }
    HICON SetIcon(HICON icon, BOOL bigIcon) {
        return reinterpret_cast<HICON>(SendMessage(WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL,
                                                   reinterpret_cast<LPARAM>(icon)));
    }
    int SetWindowRgn(HRGN region, BOOL redraw) { return ::SetWindowRgn(m_hWnd, region, redraw); }
    int MessageBox(const char* text, const char* caption = nullptr, UINT type = MB_OK);

    // Default handlers: each replays the current message to DefWindowProc.
    int OnCreate(LPCREATESTRUCT createStruct);
    void OnDestroy();
    void OnPaint();
    BOOL OnEraseBkgnd(CDC* dc);
    void OnTimer(UINT_PTR id);
    void OnMove(int x, int y);
    void OnSize(UINT type, int cx, int cy);
    void OnLButtonDown(UINT flags, CPoint point);

protected:
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    // WM_COMMAND: the map's command entries, then the application object.
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    // A notification the parent reflects back to this control (WM_DRAWITEM).
    virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Default();
    // Called after the window is gone (WM_NCDESTROY) and the handle unbound.
    virtual void PostNcDestroy() {}

    static const MessageMap* GetThisMessageMap();
    virtual const MessageMap* GetMessageMap() const;

    static LRESULT CALLBACK StdWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    // The next window of the framework's dialog class created on this thread
    // binds to this object.
    static void SetPendingWindow(CWnd* window);

    WNDPROC m_pfnSuper = nullptr;

private:
    void Bind(HWND hWnd);
    void Unbind();
};

// Message map declaration and definition.
#define DECLARE_MESSAGE_MAP()                                   \
protected:                                                      \
    static const ::MessageMap* GetThisMessageMap();             \
    const ::MessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                          \
    const ::MessageMap* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const ::MessageMap* theClass::GetThisMessageMap() {                                 \
        using ThisClass = theClass;                                                     \
        using TheBaseClass = baseClass;                                                 \
        static const ::MessageMapEntry entries[] = {
#define END_MESSAGE_MAP()                                                \
    {0, 0, 0, nullptr}};                                                 \
    static const ::MessageMap map = {&TheBaseClass::GetThisMessageMap, entries}; \
    return &map;                                                         \
    }

// Thunks from the raw message to a typed handler.
namespace quiv::msg {
template <class T, void (T::*F)()>
bool Void(CWnd* w, WPARAM, LPARAM, LRESULT* r) {
    (static_cast<T*>(w)->*F)();
    *r = 0;
    return true;
}
template <class T, int (T::*F)(LPCREATESTRUCT)>
bool Create(CWnd* w, WPARAM, LPARAM lp, LRESULT* r) {
    *r = (static_cast<T*>(w)->*F)(reinterpret_cast<LPCREATESTRUCT>(lp));
    return true;
}
template <class T, BOOL (T::*F)(CDC*)>
bool EraseBkgnd(CWnd* w, WPARAM wp, LPARAM, LRESULT* r) {
    CDC dc(reinterpret_cast<HDC>(wp));
    *r = (static_cast<T*>(w)->*F)(&dc);
    return true;
}
template <class T, HCURSOR (T::*F)()>
bool QueryDragIcon(CWnd* w, WPARAM, LPARAM, LRESULT* r) {
    *r = reinterpret_cast<LRESULT>((static_cast<T*>(w)->*F)());
    return true;
}
template <class T, void (T::*F)(UINT, CPoint)>
bool Mouse(CWnd* w, WPARAM wp, LPARAM lp, LRESULT* r) {
    (static_cast<T*>(w)->*F)(static_cast<UINT>(wp), CPoint(lp));
    *r = 0;
    return true;
}
template <class T, void (T::*F)(int, int)>
bool Move(CWnd* w, WPARAM, LPARAM lp, LRESULT* r) {
    (static_cast<T*>(w)->*F)(static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp)));
    *r = 0;
    return true;
}
template <class T, void (T::*F)(UINT, int, int)>
bool Size(CWnd* w, WPARAM wp, LPARAM lp, LRESULT* r) {
    (static_cast<T*>(w)->*F)(static_cast<UINT>(wp), static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp)));
    *r = 0;
    return true;
}
template <class T, void (T::*F)(UINT_PTR)>
bool Timer(CWnd* w, WPARAM wp, LPARAM, LRESULT* r) {
    (static_cast<T*>(w)->*F)(static_cast<UINT_PTR>(wp));
    *r = 0;
    return true;
}
template <class T, LRESULT (T::*F)(WPARAM, LPARAM)>
bool Message(CWnd* w, WPARAM wp, LPARAM lp, LRESULT* r) {
    *r = (static_cast<T*>(w)->*F)(wp, lp);
    return true;
}
}  // namespace quiv::msg

#define ON_WM_CREATE() {WM_CREATE, 0, 0, &::quiv::msg::Create<ThisClass, &ThisClass::OnCreate>},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, &::quiv::msg::Void<ThisClass, &ThisClass::OnDestroy>},
#define ON_WM_PAINT() {WM_PAINT, 0, 0, &::quiv::msg::Void<ThisClass, &ThisClass::OnPaint>},
#define ON_WM_ERASEBKGND() {WM_ERASEBKGND, 0, 0, &::quiv::msg::EraseBkgnd<ThisClass, &ThisClass::OnEraseBkgnd>},
#define ON_WM_QUERYDRAGICON() \
    {WM_QUERYDRAGICON, 0, 0, &::quiv::msg::QueryDragIcon<ThisClass, &ThisClass::OnQueryDragIcon>},
#define ON_WM_LBUTTONDOWN() {WM_LBUTTONDOWN, 0, 0, &::quiv::msg::Mouse<ThisClass, &ThisClass::OnLButtonDown>},
#define ON_WM_MOVE() {WM_MOVE, 0, 0, &::quiv::msg::Move<ThisClass, &ThisClass::OnMove>},
#define ON_WM_SIZE() {WM_SIZE, 0, 0, &::quiv::msg::Size<ThisClass, &ThisClass::OnSize>},
#define ON_WM_TIMER() {WM_TIMER, 0, 0, &::quiv::msg::Timer<ThisClass, &ThisClass::OnTimer>},
#define ON_MESSAGE(message, handler) {message, 0, 0, &::quiv::msg::Message<ThisClass, &ThisClass::handler>},
#define ON_COMMAND(id, handler) {WM_COMMAND, 0, id, &::quiv::msg::Void<ThisClass, &ThisClass::handler>},
#define ON_BN_CLICKED(id, handler) {WM_COMMAND, BN_CLICKED, id, &::quiv::msg::Void<ThisClass, &ThisClass::handler>},
