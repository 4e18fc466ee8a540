#pragma once
// What the tests of the main window look at and set inside it, in one place:
// the window keeps its members private.

#include <cstdint>

#include "ui/LauncherWindow.h"

struct LauncherWindowAccess {
    static std::int32_t& Language(LauncherWindow& w) { return w.m_nLanguage; }
    static char (&ServerHost(LauncherWindow& w))[256] { return w.m_szServerHost; }
    static std::int32_t& ServerPort(LauncherWindow& w) { return w.m_nServerPort; }
    static char (&NewsUrl(LauncherWindow& w))[256] { return w.m_szNewsUrl; }
    static NewsWindow*& News(LauncherWindow& w) { return w.m_pNewsWindow; }
    static char* MessageSlot(LauncherWindow& w, int slot) { return w.MessageTable[slot]; }
    static const std::string& BaseDir(const LauncherWindow& w) { return w.m_baseDir; }
    static quiv::UpdateRun& Update(LauncherWindow& w) { return w.m_update; }
    static char (&Messages(LauncherWindow& w))[kMessageSlots][kMessageSlotSize] { return w.MessageTable; }
    static char (&OptionTexts(LauncherWindow& w))[kOptionSlots][kOptionSlotSize] { return w.OptionTextTable; }
    static ResourceArchive& Archive(LauncherWindow& w) { return w.m_archive; }
    static bool LoadMessageTable(LauncherWindow& w) { return w.LoadMessageTable(); }
};
