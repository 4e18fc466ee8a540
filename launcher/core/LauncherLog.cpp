#include "app/LauncherApp.h"
#include "core/LauncherWindow.h"
#include "core/Log.h"
#include "core/Paths.h"

void LauncherWindow::WriteLog(const char* text, int startNewFile) {
    char path[256];
    if (!BuildPath("QuivLauncher.log", path)) return;
    quiv::WriteLogLine(path, text, startNewFile == 1);
}

void WriteLauncherLog(const char* text) {
    if (LauncherWindow* window = theApp.m_pLauncherWindow) window->WriteLog(text);
}
