/*
 * Finds, migrates or creates the settings file, reads it, and changes it through a copy that takes
 * its place on commit. Writers share one mutex: a transaction holds it from its construction until
 * it commits or is discarded, and the migration runs under it as well. The profile functions work
 * by path and may cache content, so a transaction drops that cache around its own copying, moving
 * and deleting. CheckSettingsFile prepares the file that LoadSettings then reads.
 */
#include "core/LauncherSettings.h"

#include <windows.h>

#include <cstdio>

#include "QuivBuildConfig.h"
#include "core/Decimal.h"
#include "core/FileReplace.h"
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

// The profile functions may keep a file's content in memory: this writes out
// and forgets what they hold for it, so the next call reads the disk.
void ForgetCachedProfile(const char* path) { ::WritePrivateProfileStringA(nullptr, nullptr, nullptr, path); }

// Opens an existing file only, so a commit for a new settings file fails when no key was ever
// written to the copy.
bool FlushFileToDisk(const char* path) {
    HANDLE file = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool flushed = ::FlushFileBuffers(file) != FALSE;
    ::CloseHandle(file);
    return flushed;
}

// Not recursive: a thread that starts a second transaction, or the migration, while its first is
// still open blocks itself.
std::mutex g_settingsWrites;

}  // namespace

// The members are initialized in their declared order: the lock comes before any work on the
// shared copy name, and m_path before m_copy, which is built from it.
SettingsTransaction::SettingsTransaction(const char* path)
    : m_lock(g_settingsWrites), m_path(path ? path : ""), m_copy(m_path + ".new") {
    if (m_path.empty()) {
        m_ok = false;
        return;
    }
    // What a killed transaction left is never a base: the copy is made afresh.
    if (!::CopyFileA(m_path.c_str(), m_copy.c_str(), FALSE)) {
        const DWORD error = ::GetLastError();
        const bool noFile = error == ERROR_FILE_NOT_FOUND;
        // A missing settings file is a valid start if no old copy remains, whether deleted here or
        // never there. Any other copy error, such as a locked file, makes the transaction fail.
        m_ok = noFile && (::DeleteFileA(m_copy.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND);
    }
    ForgetCachedProfile(m_copy.c_str());
}

SettingsTransaction::~SettingsTransaction() {
    if (!m_done) Discard();
}

// A null value makes the profile function delete the key.
bool SettingsTransaction::Set(const char* key, const char* value) {
    if (m_ok && !m_done) {
        m_ok = ::WritePrivateProfileStringA(kSettingsSection, key, value, m_copy.c_str()) != FALSE;
    }
    return m_ok && !m_done;
}

bool SettingsTransaction::SetInt(const char* key, int value) {
    // The longest int, "-2147483648", takes 12 bytes with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return Set(key, text);
}

bool SettingsTransaction::Commit() {
    if (m_done) return false;
    // Keys may still sit in the profile cache; they must reach the copy before it is flushed and
    // moved.
    ForgetCachedProfile(m_copy.c_str());
    if (!m_ok || !FlushFileToDisk(m_copy.c_str()) || !ReplaceFileAtomically(m_copy.c_str(), m_path.c_str())) {
        Discard();
        return false;
    }
    m_done = true;
    // Done before the lock is released, so that the next transaction does not start from the old
    // content.
    ForgetCachedProfile(m_path.c_str());
    m_lock.unlock();
    return true;
}

// The copy is deleted while the lock is still held, since the next transaction on this path uses
// the same file name.
void SettingsTransaction::Discard() {
    m_done = true;
    m_ok = false;
    ForgetCachedProfile(m_copy.c_str());
    ::DeleteFileA(m_copy.c_str());
    if (m_lock.owns_lock()) m_lock.unlock();
}

// When Set fails, Commit is skipped and the destructor discards the copy.
bool WriteSettingsKey(const char* path, const char* key, const char* value) {
    SettingsTransaction change(path);
    return change.Set(key, value) && change.Commit();
}

void CheckLegacySettings(const char* baseDir, const LauncherLog& log) {
    if (!IsWindows98()) return;
    log.Write("Youser Window : windowNT");
    char path[256];
    if (!SettingsPath(baseDir, path)) return;
    char value[256] = {};
    // The result is the length of the value read, so an empty "screen" counts as missing.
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

    // Declared outside the block so that the guard is gone before the creation below, which locks
    // the same mutex and would otherwise wait forever.
    MigrationResult migration;
    {
        // The migration writes the same copy beside the file as a transaction.
        const std::lock_guard<std::mutex> guard(g_settingsWrites);
        migration = MigrateHeaderlessSettings(path, build::kSettingsLip, build::kSettingsWeb);
    }
    switch (migration) {
    case MigrationResult::Migrated:
        ForgetCachedProfile(path);
        return true;
    // Returns before the creation below, so a failed migration is not followed by writing the
    // initial keys.
    case MigrationResult::Failed:
        return false;
    case MigrationResult::Missing:
        break;
    }
    log.Write("Setting VeltoBrask.ini");
    SettingsTransaction creation(path);
    for (std::size_t i = 0; i < kNewSettingsKeyCount; ++i) {
        const SettingsKey& key = kNewSettingsKeys[i];
        const char* keyValue = key.value;
        if (i == kLipKeyIndex) keyValue = build::kSettingsLip;
        if (i == kWebKeyIndex) keyValue = build::kSettingsWeb;
        // The result can be ignored here: one failed key makes the commit fail, and no partly
        // filled file appears.
        creation.Set(key.key, keyValue);
    }
    creation.Commit();
    return false;
}

bool LoadSettings(const char* baseDir, const LauncherLog& log, LauncherSettings& settings) {
    log.Write("Loading VeltoBrask.ini");
    char path[256];
    if (!SettingsPath(baseDir, path)) return false;
    char value[128] = {};
    // Checked before anything is assigned, so the caller's settings stay as they were when there
    // is no version.
    if (::GetPrivateProfileStringA(kSettingsSection, "version", "", value, sizeof value, path) == 0) {
        log.Write("Not Found GameVersion");
        return false;
    }
    settings.installedVersion = ParseDecimal(value);

    std::snprintf(settings.serverHost, sizeof settings.serverHost, "%s", build::kUpdateHost);
    settings.serverPort = build::kUpdatePort;
    std::snprintf(settings.newsUrl, sizeof settings.newsUrl, "%s", build::kNewsUrl);

    ::GetPrivateProfileStringA(kSettingsSection, "Language", "1", value, sizeof value, path);
    // A missing key gives language 1 through the default "1"; a value without leading digits, such
    // as "x", gives 0.
    settings.language = ParseDecimal(value);
    log.Write("Loading Succ VeltoBrask.ini");
    return true;
}

}  // namespace quiv
