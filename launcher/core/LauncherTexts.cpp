#include <cstring>

#include "core/LauncherWindow.h"

bool LauncherWindow::LoadMessageTable() {
    WriteLog("UpdaterMsg.dat Load");
    std::memset(MessageTable, 0, sizeof MessageTable);
    WriteLog("Not Found UpdaterMsg.dat");
    return false;
}

bool LauncherWindow::LoadOptionTexts() {
    std::memset(OptionTextTable, 0, sizeof OptionTextTable);
    WriteLog("Not Found UpdaterOptionText.dat");
    return false;
}
