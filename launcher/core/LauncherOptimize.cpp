#include "core/LauncherWindow.h"

LRESULT LauncherWindow::OnOptimizeArchive(WPARAM, LPARAM) { return 0; }
