#include "core/LauncherWindow.h"

void LauncherWindow::CreateSharedBlock() {}
void LauncherWindow::ReleaseSharedBlock() {}
void LauncherWindow::StartGame() { WriteLog("Start VeltoBrask!!!"); }
LRESULT LauncherWindow::OnGameTokenRequest(WPARAM, LPARAM) { return 0; }
LRESULT LauncherWindow::OnGameCloseLauncher(WPARAM, LPARAM) {
    EndDialog(IDOK);
    return 0;
}
