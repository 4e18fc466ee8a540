/*
 * Puts the news page into a skinned dialog: it hosts the browser control, shapes the window from a
 * bitmap and keeps the main window told whether the two are docked. Creation runs in a fixed
 * order: Create stores the address and owner slot, OnCreate loads the pictures and sets the
 * outline, and OnInitDialog makes the browser, navigates and places both windows. ShowPicture
 * leaves the current bitmap selected in m_hPictureDC, and OnEraseBkgnd copies from there. Teardown
 * goes from OnDestroy, which frees the drawing objects, to PostNcDestroy, which deletes the
 * object.
 */
#include "ui/NewsWindow.h"

#include <oleauto.h>

#include "core/LauncherMessages.h"
#include "resources/resource.h"
#include "ui/RegionFromBitmap.h"
#include "ui/WindowGeometry.h"

namespace {

constexpr char kBrowserClassId[] = "{8856F961-340A-11D0-A96B-00C04FD705A2}";
constexpr DISPID kNavigateDispId = 104;

constexpr int kNewsWidth = 452;
constexpr int kNewsHeight = 321;
// Client coordinates inside the news picture: 442 by 274 pixels, ending at (447, 301) in a window
// of 452 by 321.
constexpr RECT kBrowserRect{5, 27, 5 + 442, 27 + 274};

// The control-hosting window class of the system's atl.dll, registered once
// per process; null functions when the library is missing.
struct AtlHost {
    using InitFn = BOOL(WINAPI*)();
    using GetControlFn = HRESULT(WINAPI*)(HWND, IUnknown**);
    GetControlFn getControl = nullptr;
    bool ready = false;

    // The static is built on the first call and kept, so a failed load is not tried again. The
    // library is not freed, because the window class and getControl live in it.
    static const AtlHost& Get() {
        static const AtlHost host = [] {
            AtlHost h;
            HMODULE atl = ::LoadLibraryA("atl.dll");
            if (!atl) return h;
            auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(::GetProcAddress(atl, "AtlAxWinInit")));
            h.getControl =
                reinterpret_cast<GetControlFn>(reinterpret_cast<void*>(::GetProcAddress(atl, "AtlAxGetControl")));
            // The && chain calls init only when both functions were found; ready therefore also
            // means that getControl can be called.
            h.ready = init && h.getControl && init();
            return h;
        }();
        return host;
    }
};

}  // namespace

CWebBrowser2::~CWebBrowser2() {
    if (m_pDispatch) m_pDispatch->Release();
}

BOOL CWebBrowser2::Create(CWnd* parent, const RECT& rect, UINT id) {
    const AtlHost& host = AtlHost::Get();
    if (!host.ready) return FALSE;
    // The hosting class reads the window text as the identifier of the control to create, which is
    // why the class identifier is passed as the title.
    m_hWnd = ::CreateWindowExA(0, "AtlAxWin", kBrowserClassId, WS_CHILD | WS_VISIBLE, rect.left, rect.top,
                               rect.right - rect.left, rect.bottom - rect.top, parent->m_hWnd,
                               reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), AfxGetResourceHandle(), nullptr);
    if (!m_hWnd) return FALSE;
    IUnknown* control = nullptr;
    // AtlAxGetControl hands out a counted reference. QueryInterface adds the one kept in
    // m_pDispatch, so the first is released here and the other in the destructor.
    if (SUCCEEDED(host.getControl(m_hWnd, &control)) && control) {
        control->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&m_pDispatch));
        control->Release();
    }
    return TRUE;
}

void CWebBrowser2::Navigate(const char* url, VARIANT* flags, VARIANT* targetFrameName, VARIANT* postData,
                            VARIANT* headers) {
    if (!m_pDispatch || !url) return;
    // With -1 as the source length the count includes the terminator. "ab" gives 3;
    // SysAllocStringLen is asked for 2 and adds room for the terminator itself, so the second
    // conversion fits exactly.
    const int length = ::MultiByteToWideChar(CP_ACP, 0, url, -1, nullptr, 0);
    if (length <= 0) return;
    BSTR address = ::SysAllocStringLen(nullptr, static_cast<UINT>(length - 1));
    if (!address) return;
    ::MultiByteToWideChar(CP_ACP, 0, url, -1, address, length);

    // Arguments go in reverse order: the address is the first parameter.
    VARIANTARG args[5];
    for (VARIANTARG& a : args) ::VariantInit(&a);
    VARIANT* optional[4] = {headers, postData, targetFrameName, flags};
    for (int i = 0; i < 4; ++i) {
        // The optional arguments go by reference, so the caller's four variants must stay alive
        // until Invoke returns.
        args[i].vt = VT_VARIANT | VT_BYREF;
        args[i].pvarVal = optional[i];
    }
    args[4].vt = VT_BSTR;
    args[4].bstrVal = address;
    DISPPARAMS params{args, nullptr, 5, 0};
    m_pDispatch->Invoke(kNavigateDispId, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                        nullptr);
    ::SysFreeString(address);
}

BEGIN_MESSAGE_MAP(NewsWindow, CDialog)
    ON_WM_CREATE()
    ON_WM_ERASEBKGND()
    ON_WM_LBUTTONDOWN()
    ON_WM_DESTROY()
    ON_WM_MOVE()
END_MESSAGE_MAP()

NewsWindow::NewsWindow() : CDialog(IDD_NEWS, nullptr) {}

BOOL NewsWindow::Create(CWnd* parent, const char* newsUrl, NewsWindow** ownerSlot) {
    // Both members are set before CDialog::Create, because OnInitDialog runs inside that call and
    // already reads m_newsUrl.
    m_newsUrl = newsUrl ? newsUrl : "";
    m_ppOwnerSlot = ownerSlot;
    return CDialog::Create(IDD_NEWS, parent);
}

void NewsWindow::DoDataExchange(CDataExchange* dx) { CDialog::DoDataExchange(dx); }

int NewsWindow::OnCreate(LPCREATESTRUCT createStruct) {
    if (CDialog::OnCreate(createStruct) == -1) return -1;
    m_hOpenBitmap.LoadDIBSection(IDB_NEWS_OPEN);
    m_hFoldedBitmap.LoadDIBSection(IDB_NEWS_FOLDED);
    m_hPictureDC.CreateCompatibleDC(nullptr);
    // Done here rather than in OnInitDialog because WM_CREATE comes first, so the outline is in
    // place before the window is sized and shown.
    ShowPicture(m_hOpenBitmap);
    m_bFolded = 0;
    return 0;
}

void NewsWindow::ShowPicture(HBITMAP picture) {
    if (!picture) return;  // keeps the previous shape and picture
    // Black pixels are cut out of the window. The outline is computed before the picture is
    // selected below, since a bitmap can be in only one drawing context at a time.
    CRgn outline(RegionFromBitmap(picture, RGB(0, 0, 0), TRUE));
    if (outline.m_hObject && SetWindowRgn(outline, TRUE)) {
        m_hWindowRegion = outline.Detach();  // the system owns it from here on
    }
    ::GetObjectA(picture, sizeof m_bmCurrent, &m_bmCurrent);
    m_hOldBitmap.Select(m_hPictureDC, picture);
}

BOOL NewsWindow::OnInitDialog() {
    m_browser.Create(this, kBrowserRect, IDC_NEWS_BROWSER);
    CDialog::OnInitDialog();

    if (!m_newsUrl.empty()) {
        VARIANT empty;
        ::VariantInit(&empty);
        // One empty variant serves all four optional arguments, as none of them carries a value.
        m_browser.Navigate(m_newsUrl.c_str(), &empty, &empty, &empty, &empty);
    }

    SetWindowPos(HWND_NOTOPMOST, 0, 0, kNewsWidth, kNewsHeight, SWP_NOACTIVATE);
    if (m_browser.m_hWnd) {
        m_browser.MoveWindow(kBrowserRect.left, kBrowserRect.top, kBrowserRect.right - kBrowserRect.left,
                             kBrowserRect.bottom - kBrowserRect.top, TRUE);
    }

    // Centre the pair on the screen, the news window under the main window.
    HWND owner = ::GetWindow(m_hWnd, GW_OWNER);
    if (owner) {
        RECT mainRect{};
        ::GetWindowRect(owner, &mainRect);
        const int mainWidth = mainRect.right - mainRect.left;
        const int mainHeight = mainRect.bottom - mainRect.top;
        const int x = (::GetSystemMetrics(SM_CXSCREEN) - mainWidth) / 2;
        // The two heights are centred as one block. On a 1024 by 768 screen with a 600 by 400 main
        // window, x is 212 and y is (768 - 400 - 321) / 2 = 23, so the news window starts at (212,
        // 423).
        const int y = (::GetSystemMetrics(SM_CYSCREEN) - mainHeight - kNewsHeight) / 2;
        ::SetWindowPos(owner, HWND_NOTOPMOST, x, y, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
        ::GetWindowRect(owner, &mainRect);
        SetWindowPos(HWND_NOTOPMOST, mainRect.left, mainRect.bottom, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
    }
    return TRUE;
}

BOOL NewsWindow::OnEraseBkgnd(CDC* dc) {
    // Until a picture has been selected there is nothing to copy, so the dialog's normal
    // background is drawn.
    if (!m_hOldBitmap.Selected()) return CDialog::OnEraseBkgnd(dc);
    dc->BitBlt(0, 0, m_bmCurrent.bmWidth, m_bmCurrent.bmHeight, &m_hPictureDC, 0, 0, SRCCOPY);
    return 0;
}

void NewsWindow::OnLButtonDown(UINT flags, CPoint point) {
    switch (quiv::ui::HitTestNewsWindow(point.x, point.y)) {
    case quiv::ui::NewsHit::FoldButton: {
        const HBITMAP picture = m_bFolded ? m_hOpenBitmap : m_hFoldedBitmap;
        // If the other picture did not load, the click changes nothing, so m_bFolded keeps
        // matching what is on screen.
        if (picture) {
            m_bFolded = m_bFolded ? 0 : 1;
            ShowPicture(picture);
            Invalidate(TRUE);
        }
        break;
    }
    case quiv::ui::NewsHit::TitleStrip:
        // Posing as a press on the caption lets the system run its own window dragging, although
        // the strip is only part of the picture.
        PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
        break;
    case quiv::ui::NewsHit::None:
        break;
    }
    CDialog::OnLButtonDown(flags, point);
}

void NewsWindow::OnMove(int x, int y) {
    CDialog::OnMove(x, y);
    HWND owner = ::GetWindow(m_hWnd, GW_OWNER);
    if (!owner) return;
    RECT ownerRect{};
    ::GetWindowRect(owner, &ownerRect);
    // The dock point is the owner's lower left corner, the same point where OnInitDialog puts this
    // window.
    const bool docked = quiv::ui::IsNearDockPoint(x, y, ownerRect.left, ownerRect.bottom);
    ::SendMessageA(owner, WM_NEWS_DOCK_STATE, docked ? 0x10000 : 0, 0);
}

void NewsWindow::OnDestroy() {
    CDialog::OnDestroy();
    // The order matters: a bitmap cannot be deleted while it is selected in a context, so the
    // selection is undone before the context and the pictures go.
    m_hOldBitmap.Restore();
    m_hPictureDC.DeleteDC();
    m_hOpenBitmap.DeleteObject();
    m_hFoldedBitmap.DeleteObject();
}

void NewsWindow::PostNcDestroy() {
    // The slot is cleared only if it still points here, so a pointer to a newer window survives.
    // Because of the delete, the object must come from new, and no member may be touched
    // afterwards.
    if (m_ppOwnerSlot != nullptr && *m_ppOwnerSlot == this) *m_ppOwnerSlot = nullptr;
    delete this;
}
