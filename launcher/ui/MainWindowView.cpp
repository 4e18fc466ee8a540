#include "app/LauncherApp.h"
#include "core/LauncherWindow.h"

void LauncherWindow::LoadBlinkPicture() {}
void LauncherWindow::BindControls(CDataExchange*) {}
void LauncherWindow::LoadSkin() {}
void LauncherWindow::InitProgressColours() {}
void LauncherWindow::LayoutWindow() {}
void LauncherWindow::LoadButtonImages() {}
void LauncherWindow::StartBlink() { SetTimer(kBlinkTimer, 3000); }
void LauncherWindow::CreateNewsWindow() {}
void LauncherWindow::ReleaseSkin() {}
void LauncherWindow::BlinkStep() {}

void LauncherWindow::OnPaint() { CDialog::OnPaint(); }
BOOL LauncherWindow::OnEraseBkgnd(CDC* dc) { return CDialog::OnEraseBkgnd(dc); }
HCURSOR LauncherWindow::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }
void LauncherWindow::OnLButtonDown(UINT flags, CPoint point) { CDialog::OnLButtonDown(flags, point); }
void LauncherWindow::OnMove(int x, int y) { CDialog::OnMove(x, y); }
LRESULT LauncherWindow::OnNewsDockState(WPARAM wParam, LPARAM) {
    m_bNewsDocked = HIWORD(wParam) == 1 ? 1 : 0;
    return 0;
}

void LauncherWindow::OnCancelButton() {
    if (m_bDownloading) {
        WriteLog("Cancel Update");
        m_bCancel = 1;
        return;
    }
    WriteLog("Cancel Launcher");
    CDialog::OnOK();
}

void LauncherWindow::OnRunButton() { StartGame(); }
void LauncherWindow::OnOptionsButton() {}
