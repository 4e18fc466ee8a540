#include <cstdio>
#include <cstring>

#include "QuivBuildConfig.h"
#include "core/Decimal.h"
#include "core/LauncherWindow.h"
#include "core/SettingsFile.h"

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

}  // namespace

void LauncherWindow::CheckLegacySettings() {
    if (!IsWindows98()) return;
    WriteLog("Youser Window : windowNT");
    char path[256];
    if (!BuildPath(quiv::kSettingsFileName, path)) return;
    char value[256] = {};
    if (::GetPrivateProfileStringA(quiv::kSettingsSection, "screen", "", value, sizeof value, path) == 0) {
        std::remove(path);
    }
}

bool LauncherWindow::CheckSettingsFile() {
    char path[256];
    if (!BuildPath(quiv::kSettingsFileName, path)) return false;
    WriteLog("Find VeltoBrask.ini");
    char value[256] = {};
    if (::GetPrivateProfileStringA(quiv::kSettingsSection, "screen", "", value, sizeof value, path) > 0) {
        WriteLog("Found VeltoBrask.ini");
        return true;
    }
    WriteLog("Not Found VeltoBrask.ini");

    switch (quiv::MigrateHeaderlessSettings(path, quiv::build::kSettingsLip, quiv::build::kSettingsWeb)) {
    case quiv::MigrationResult::Migrated:
        // The profile functions may hold the old content; make them read the file again.
        ::WritePrivateProfileStringA(nullptr, nullptr, nullptr, path);
        return true;
    case quiv::MigrationResult::Failed:
        return false;
    case quiv::MigrationResult::Missing:
        break;
    }
    WriteLog("Setting VeltoBrask.ini");
    for (std::size_t i = 0; i < quiv::kNewSettingsKeyCount; ++i) {
        const quiv::SettingsKey& key = quiv::kNewSettingsKeys[i];
        const char* keyValue = key.value;
        if (i == quiv::kLipKeyIndex) keyValue = quiv::build::kSettingsLip;
        if (i == quiv::kWebKeyIndex) keyValue = quiv::build::kSettingsWeb;
        ::WritePrivateProfileStringA(quiv::kSettingsSection, key.key, keyValue, path);
    }
    return false;
}

bool LauncherWindow::LoadSettings() {
    WriteLog("Loading VeltoBrask.ini");
    char path[256];
    if (!BuildPath(quiv::kSettingsFileName, path)) return false;
    char value[128] = {};
    if (::GetPrivateProfileStringA(quiv::kSettingsSection, "version", "", value, sizeof value, path) == 0) {
        WriteLog("Not Found GameVersion");
        return false;
    }
    m_nInstalledVersion = quiv::ParseDecimal(value);

    std::snprintf(m_szServerHost, sizeof m_szServerHost, "%s", quiv::build::kUpdateHost);
    m_nServerPort = quiv::build::kUpdatePort;
    std::snprintf(m_szNewsUrl, sizeof m_szNewsUrl, "%s", quiv::build::kNewsUrl);

    ::GetPrivateProfileStringA(quiv::kSettingsSection, "Language", "1", value, sizeof value, path);
    m_nLanguage = quiv::ParseDecimal(value);
    WriteLog("Loading Succ VeltoBrask.ini");
    return true;
}
