#pragma once
// Finding, creating and reading the settings file "VeltoBrask.ini" in the base
// directory with the Windows profile functions.

#include <cstdint>

#include "core/LauncherLog.h"

namespace quiv {

// What the launcher itself reads from the settings file.
struct LauncherSettings {
    std::int32_t installedVersion = 0;
    char serverHost[256] = {};
    std::int32_t serverPort = 0;
    char newsUrl[256] = {};
    std::int32_t language = 0;
};

// Makes sure a current-layout settings file exists: true when it was found or
// migrated, false when it was created or could not be rewritten.
bool CheckSettingsFile(const char* baseDir, const LauncherLog& log);
// Reads the version and the language and fills in the built-in update-server
// endpoint and news address; false, with nothing but the log written, when
// the file has no version.
bool LoadSettings(const char* baseDir, const LauncherLog& log, LauncherSettings& settings);
// On Windows 98 only: a settings file without key "screen" is deleted.
void CheckLegacySettings(const char* baseDir, const LauncherLog& log);

}  // namespace quiv
