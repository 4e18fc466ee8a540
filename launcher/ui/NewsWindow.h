#pragma once
// The news window: a skinned, foldable window under the main window that
// shows the news page in the system's web browser control. It docks to the
// main window's lower edge (the main window keeps the docking flag, fed by
// WM_NEWS_DOCK_STATE after every move of this window) and deletes itself once
// its window is gone, clearing the owner's pointer to it.

#include <windows.h>
#include <ole2.h>

#include <cstdint>
#include <string>

#include "framework/Framework.h"

// The web browser control, hosted by the system's control-hosting window
// class. Where the control or the host is missing, the window is an empty
// child (or none) and Navigate does nothing.
class CWebBrowser2 : public CWnd {
public:
    ~CWebBrowser2() override;
    // Creates the hosting child window with the browser's class identifier.
    virtual BOOL Create(CWnd* parent, const RECT& rect, UINT id);
    // Calls the control's Navigate method (dispatch id 104) with the address
    // and four optional arguments.
    void Navigate(const char* url, VARIANT* flags, VARIANT* targetFrameName, VARIANT* postData, VARIANT* headers);
    // Whether a browser control is running in the window.
    bool HasControl() const { return m_pDispatch != nullptr; }

private:
    IDispatch* m_pDispatch = nullptr;
};

class NewsWindow : public CDialog {
public:
    NewsWindow();
    // Creates the window from its template as a modeless dialog owned by
    // parent, showing newsUrl. ownerSlot is the owner's pointer to this
    // window, cleared when the window is gone.
    virtual BOOL Create(CWnd* parent, const char* newsUrl, NewsWindow** ownerSlot);
    void SetOwnerSlot(NewsWindow** ownerSlot) { m_ppOwnerSlot = ownerSlot; }

    CWebBrowser2 m_browser;
    CBitmap m_hOpenBitmap;
    CBitmap m_hFoldedBitmap;
    HRGN m_hWindowRegion = nullptr;  // the current outline; the system's once it is the window's region
    BITMAP m_bmCurrent = {};
    CDC m_hPictureDC;
    // The current picture's selection into m_hPictureDC; puts the bitmap the
    // context held before back (declared after the pictures and the context,
    // so undone before they go).
    CSelection m_hOldBitmap;
    std::int32_t m_bFolded = 0;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void PostNcDestroy() override;

    int OnCreate(LPCREATESTRUCT createStruct);
    BOOL OnEraseBkgnd(CDC* dc);
    void OnLButtonDown(UINT flags, CPoint point);
    void OnDestroy();
    void OnMove(int x, int y);

    DECLARE_MESSAGE_MAP()

private:
    // Shows the open or the folded picture and its outline.
    void ShowPicture(HBITMAP picture);

    std::string m_newsUrl;
    NewsWindow** m_ppOwnerSlot = nullptr;
};
