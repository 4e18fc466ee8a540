#include "core/LauncherSettings.h"

#include <windows.h>

#include <cstdio>

#include "QuivBuildConfig.h"
#include "core/Decimal.h"
#include "core/Paths.h"
#include "core/SettingsFile.h"

namespace quiv {
namespace {

bool IsWindows98() {
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!::GetVersionExA(&version)) return false;
#pragma GCC diagnostic pop
    return version.dwMajorVersion == 4 && version.dwMinorVersion == 10;
}

bool SettingsPath(const char* baseDir, char (&path)[256]) {
    return baseDir[0] != '\0' && JoinPath(baseDir, kSettingsFileName, path);
}

}  // namespace

void CheckLegacySettings(const char* baseDir, const LauncherLog& log) {
    if (!IsWindows98()) return;
    log.Write("Youser Window : windowNT");
    char path[256];
    if (!SettingsPath(baseDir, path)) return;
    char value[256] = {};
    if (::GetPrivateProfileStringA(kSettingsSection, "screen", "", value, sizeof value, path) == 0) {
        std::remove(path);
    }
}

bool CheckSettingsFile(const char* baseDir, const LauncherLog& log) {
    char path[256];
    if (!SettingsPath(baseDir, path)) return false;
    log.Write("Find VeltoBrask.ini");
    char value[256] = {};
    if (::GetPrivateProfileStringA(kSettingsSection, "screen", "", value, sizeof value, path) > 0) {
        log.Write("Found VeltoBrask.ini");
        return true;
    }
    log.Write("Not Found VeltoBrask.ini");

    switch (MigrateHeaderlessSettings(path, build::kSettingsLip, build::kSettingsWeb)) {
    case MigrationResult::Migrated:
        // The profile functions may hold the old content; make them read the file again.
        ::WritePrivateProfileStringA(nullptr, nullptr, nullptr, path);
        return true;
    case MigrationResult::Failed:
        return false;
    case MigrationResult::Missing:
        break;
    }
    log.Write("Setting VeltoBrask.ini");
    for (std::size_t i = 0; i < kNewSettingsKeyCount; ++i) {
        const SettingsKey& key = kNewSettingsKeys[i];
        const char* keyValue = key.value;
        if (i == kLipKeyIndex) keyValue = build::kSettingsLip;
        if (i == kWebKeyIndex) keyValue = build::kSettingsWeb;
        ::WritePrivateProfileStringA(kSettingsSection, key.key, keyValue, path);
    }
    return false;
}

bool LoadSettings(const char* baseDir, const LauncherLog& log, LauncherSettings& settings) {
    log.Write("Loading VeltoBrask.ini");
    char path[256];
    if (!SettingsPath(baseDir, path)) return false;
    char value[128] = {};
    if (::GetPrivateProfileStringA(kSettingsSection, "version", "", value, sizeof value, path) == 0) {
        log.Write("Not Found GameVersion");
        return false;
    }
    settings.installedVersion = ParseDecimal(value);

    std::snprintf(settings.serverHost, sizeof settings.serverHost, "%s", build::kUpdateHost);
    settings.serverPort = build::kUpdatePort;
    std::snprintf(settings.newsUrl, sizeof settings.newsUrl, "%s", build::kNewsUrl);

    ::GetPrivateProfileStringA(kSettingsSection, "Language", "1", value, sizeof value, path);
    settings.language = ParseDecimal(value);
    log.Write("Loading Succ VeltoBrask.ini");
    return true;
}

}  // namespace quiv
