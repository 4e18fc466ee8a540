#include "core/LauncherWindow.h"

bool LauncherWindow::DownloadAndApplyAll(CWnd*) { return false; }
bool LauncherWindow::ApplyPatchArchive(const char*) { return false; }
void LauncherWindow::WriteSettingsVersion(std::int32_t) {}
void LauncherWindow::WriteWinIniVersion(const char*) {}
