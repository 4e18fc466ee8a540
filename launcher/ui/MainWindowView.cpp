// The main window as the player sees it: skin and outline, layout, painting
// of the status line and the blink picture, dragging, docking of the news
// window, the image buttons and the three button commands.

#include <algorithm>

#include "ui/LauncherWindow.h"
#include "resources/resource.h"
#include "ui/NewsWindow.h"
#include "ui/RegionFromBitmap.h"
#include "ui/WindowGeometry.h"

using quiv::ui::g_anBlinkPeriods;
using quiv::ui::g_bBlinkHidden;
using quiv::ui::g_nBlinkIndex;

namespace {

struct SkinLook {
    UINT background;
    RECT blink;  // where the blink picture goes (left, top, right, bottom)
};
const SkinLook kSkins[2] = {
    {IDB_SKIN_0, {303, 63, 303 + 52, 63 + 22}},
    {IDB_SKIN_1, {356, 78, 356 + 52, 78 + 22}},
};

const SkinLook& SkinOf(std::int32_t skin) { return kSkins[skin == 1 ? 1 : 0]; }

// Normal, pressed and disabled picture of each button, per language.
struct ButtonPictures {
    UINT normal, pressed, disabled;
};
const ButtonPictures kRunPictures[2] = {{IDB_RUN_NORMAL, IDB_RUN_PRESSED, IDB_RUN_DISABLED},
                                        {IDB_RUN_NORMAL_ENG, IDB_RUN_PRESSED_ENG, IDB_RUN_DISABLED_ENG}};
const ButtonPictures kCancelPictures[2] = {
    {IDB_CANCEL_NORMAL, IDB_CANCEL_PRESSED, IDB_CANCEL_DISABLED},
    {IDB_CANCEL_NORMAL_ENG, IDB_CANCEL_PRESSED_ENG, IDB_CANCEL_DISABLED_ENG}};
const ButtonPictures kOptionsPictures[2] = {
    {IDB_OPTIONS_NORMAL, IDB_OPTIONS_PRESSED, IDB_OPTIONS_DISABLED},
    {IDB_OPTIONS_NORMAL_ENG, IDB_OPTIONS_PRESSED_ENG, IDB_OPTIONS_DISABLED_ENG}};

void LoadPictures(CBitmapButton& button, const ButtonPictures (&sets)[2], std::int32_t language) {
    const ButtonPictures& p = sets[language == 1 ? 1 : 0];
    button.LoadBitmaps(p.normal, p.pressed, 0, p.disabled);
}

}  // namespace

void LauncherWindow::LoadBlinkPicture() { m_bmpBlink.LoadBitmap(m_nSkin == 1 ? IDB_BLINK_1 : IDB_BLINK_0); }

void LauncherWindow::BindControls(CDataExchange* dx) {
    DDX_Control(dx, IDC_OPTIONS_BUTTON, m_btnOptions);
    DDX_Control(dx, IDC_RUN_BUTTON, m_btnRun);
    DDX_Control(dx, IDC_CANCEL_BUTTON, m_btnCancel);
    DDX_Control(dx, IDC_PROGRESS, m_progress);
}

void LauncherWindow::LoadSkin() {
    m_hSkinBitmap.LoadDIBSection(SkinOf(m_nSkin).background);
    CRgn outline(RegionFromBitmap(m_hSkinBitmap, RGB(0, 0, 0), TRUE));
    if (outline.m_hObject) {
        // A window region is in window coordinates, the skin is painted in
        // client coordinates: move the outline onto the picture (the thin
        // border puts the client area one pixel in).
        RECT window{};
        POINT client{0, 0};
        GetWindowRect(&window);
        ClientToScreen(&client);
        ::OffsetRgn(outline, client.x - window.left, client.y - window.top);
        if (SetWindowRgn(outline, TRUE)) m_hWindowRegion = outline.Detach();  // the system owns it from here on
    }
    if (!m_hSkinBitmap.m_hObject) return;
    m_hSkinBitmap.GetBitmap(&m_bmSkin);
    if (m_hSkinDC.CreateCompatibleDC(nullptr)) m_hOldBitmap.Select(m_hSkinDC, m_hSkinBitmap);
}

void LauncherWindow::ReleaseSkin() {
    m_hOldBitmap.Restore();
    m_hSkinDC.DeleteDC();
    m_hSkinBitmap.DeleteObject();
}

void LauncherWindow::InitProgressColours() {
    m_progress.SetBackColour(0xFFFFFF);
    m_progress.SetBarColour(0xDF56E4);
}

void LauncherWindow::LayoutWindow() {
    MoveWindow(0, 0, 452, 284, TRUE);
    m_progress.MoveWindow(17, 176, 240, 14, TRUE);
    m_btnRun.MoveWindow(10, 228, 104, 38, TRUE);
    m_btnCancel.MoveWindow(123, 228, 67, 38, TRUE);
    m_btnOptions.MoveWindow(199, 228, 67, 38, TRUE);
    if (CWnd* status = GetDlgItem(IDC_STATUS)) status->MoveWindow(20, 201, 233, 13, TRUE);
}

void LauncherWindow::LoadButtonImages() {
    LoadPictures(m_btnRun, kRunPictures, m_nLanguage);
    LoadPictures(m_btnCancel, kCancelPictures, m_nLanguage);
    LoadPictures(m_btnOptions, kOptionsPictures, m_nLanguage);
}

void LauncherWindow::StartBlink() { SetTimer(kBlinkTimer, static_cast<UINT>(g_anBlinkPeriods[0])); }

void LauncherWindow::BlinkStep() {
    KillTimer(kBlinkTimer);
    SetTimer(kBlinkTimer, static_cast<UINT>(quiv::ui::BlinkStep(g_nBlinkIndex, g_bBlinkHidden)));
    InvalidateRect(&SkinOf(m_nSkin).blink, TRUE);
}

void LauncherWindow::CreateNewsWindow() {
    // Stored first: a window that fails during its creation deletes itself
    // and clears the pointer on the way.
    NewsWindow* news = new NewsWindow();
    m_pNewsWindow = news;
    if (!news->Create(this, m_szNewsUrl, &m_pNewsWindow) && m_pNewsWindow == news) {
        LogDialogFault(*news);
        m_pNewsWindow = nullptr;
        delete news;
    }
}

BOOL LauncherWindow::OnEraseBkgnd(CDC* dc) {
    if (!m_hOldBitmap.Selected()) return CDialog::OnEraseBkgnd(dc);
    dc->BitBlt(0, 0, m_bmSkin.bmWidth, m_bmSkin.bmHeight, &m_hSkinDC, 0, 0, SRCCOPY);
    return 0;
}

void LauncherWindow::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.m_hDC), 0);
        RECT client{};
        GetClientRect(&client);
        const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
        const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
        ::DrawIcon(dc.m_hDC, x, y, m_hIcon);
        return;
    }
    CDialog::OnPaint();
    PaintStatusText();
    if (!g_bBlinkHidden && m_bmpBlink.m_hObject) PaintBlink();
}

void LauncherWindow::PaintStatusText() {
    CWindowDC dc(this);
    // 8.5 points. The face name is the one the launcher has always asked
    // for; DEFAULT_CHARSET lets the font mapper pick a face that covers the
    // system's code page when it is not installed.
    LOGFONTW lf{};
    lf.lfHeight = -::MulDiv(85, ::GetDeviceCaps(dc.m_hDC, LOGPIXELSY), 720);
    lf.lfCharSet = DEFAULT_CHARSET;
    ::lstrcpynW(lf.lfFaceName, L"돋음", LF_FACESIZE);
    CFont font;
    CBrush brush;
    font.CreateFontIndirect(&lf);
    brush.CreateSolidBrush(RGB(255, 255, 255));
    const CSelection fontSelected(dc, font);
    const CSelection brushSelected(dc, brush);
    dc.SetTextColor(RGB(3, 3, 3));
    dc.SetBkColor(RGB(255, 255, 255));
    const CString status = GetStatusText();
    RECT area = m_rcStatus;
    dc.DrawText(status, status.GetLength(), &area, 0);
}

void LauncherWindow::PaintBlink() {
    // Client coordinates, like the skin under it; no more than the picture
    // itself, so nothing undefined is copied.
    BITMAP bm{};
    m_bmpBlink.GetBitmap(&bm);
    const RECT& at = SkinOf(m_nSkin).blink;
    CClientDC dc(this);
    CDC memory;
    if (!memory.CreateCompatibleDC(&dc)) return;
    const CSelection blinkSelected(memory, m_bmpBlink);
    dc.BitBlt(at.left, at.top, std::min<LONG>(52, bm.bmWidth), std::min<LONG>(22, bm.bmHeight), &memory, 0, 0,
              SRCCOPY);
}

HCURSOR LauncherWindow::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

void LauncherWindow::OnLButtonDown(UINT flags, CPoint point) {
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
    CDialog::OnLButtonDown(flags, point);
}

void LauncherWindow::OnMove(int x, int y) {
    CDialog::OnMove(x, y);
    if (!m_pNewsWindow || !m_pNewsWindow->m_hWnd) return;
    // The news window hangs from the main window's lower-left corner, the
    // same point at which the news window reports itself docked.
    RECT mine{};
    GetWindowRect(&mine);
    if (m_bNewsDocked) {
        m_pNewsWindow->SetWindowPos(HWND_NOTOPMOST, mine.left, mine.bottom, 0, 0,
                                    SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    } else {
        RECT news{};
        m_pNewsWindow->GetWindowRect(&news);
        if (quiv::ui::IsNearDockPoint(news.left, news.top, mine.left, mine.bottom)) m_bNewsDocked = 1;
    }
}

LRESULT LauncherWindow::OnNewsDockState(WPARAM wParam, LPARAM) {
    m_bNewsDocked = HIWORD(wParam) == 1 ? 1 : 0;
    return 0;
}

void LauncherWindow::OnCancelButton() {
    if (m_update.Cancel()) return;
    if (m_pNewsWindow) m_pNewsWindow->DestroyWindow();
    CDialog::OnOK();
}

// The button, its key and a posted command alike: the game starts once, and
// only when the update run allows it.
void LauncherWindow::OnRunButton() {
    if (m_update.ClaimGameStart()) StartGame();
}

void LauncherWindow::OnOptionsButton() {
    if (m_update.GetSnapshot().updateDone && m_optionsDialog.DoModal() == -1) LogDialogFault(m_optionsDialog);
}
