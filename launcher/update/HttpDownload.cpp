#include "core/LauncherWindow.h"

void LauncherWindow::OpenHttpConnection() {}
bool LauncherWindow::DownloadFile(const char*, int, std::int32_t, CWnd*, bool) { return false; }
