#include <cstring>

#include "core/LauncherWindow.h"
#include "core/TextTables.h"

// Both tables come from the base directory's main.cvf, in the language the
// settings chose; they leave m_archive closed.

bool LauncherWindow::LoadMessageTable() {
    WriteLog("UpdaterMsg.dat Load");
    char path[256];
    BuildPath("main.cvf", path);
    if (!quiv::LoadTextTable(m_archive, path, quiv::MessageTableEntry(m_nLanguage), MessageTable)) {
        WriteLog("Not Found UpdaterMsg.dat");
        return false;
    }
    WriteLog("UpdaterMsg.dat Load");
    return true;
}

bool LauncherWindow::LoadOptionTexts() {
    char path[256];
    BuildPath("main.cvf", path);
    if (!quiv::LoadTextTable(m_archive, path, quiv::OptionTextEntry(m_nLanguage), OptionTextTable)) {
        WriteLog("Not Found UpdaterOptionText.dat");
        return false;
    }
    WriteLog("UpdaterOptionText.dat Load");
    return true;
}
