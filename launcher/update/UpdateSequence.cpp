#include "core/LauncherWindow.h"

bool LauncherWindow::StartWinsock() { return true; }
void LauncherWindow::InitPacketSizes() {}
void LauncherWindow::AttachUpdateLink() {}
void LauncherWindow::ConnectUpdateLink() {}
void LauncherWindow::LogLinkAddress() {}
void LauncherWindow::OnDrainTimer() {}
void LauncherWindow::StopUpdateWorker() {}
void LauncherWindow::DrainReceived() {}
void LauncherWindow::ShowUpdateFailure() { SetStatusText(MessageTable[12]); }
UINT __cdecl LauncherWindow::UpdateWorker(LPVOID) { return 0; }
LRESULT LauncherWindow::OnLinkConnected(WPARAM, LPARAM) { return 0; }
LRESULT LauncherWindow::OnLinkClosed(WPARAM, LPARAM) { return 0; }
LRESULT LauncherWindow::OnUpdateFinished(WPARAM, LPARAM) { return 0; }
LRESULT LauncherWindow::OnUpdateProgress(WPARAM, LPARAM) { return 0; }
