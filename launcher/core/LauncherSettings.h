#pragma once
// Finding, creating, reading and changing the settings file "VeltoBrask.ini"
// in the base directory with the Windows profile functions.

#include <cstdint>
#include <mutex>
#include <string>

#include "core/LauncherLog.h"

namespace quiv {

// One change of the settings file, made whole or not at all. The keys go,
// through the profile functions, into a copy beside the file ("<file>.new",
// made from the file when there is one); Commit flushes the copy to the disk
// and moves it over the file in one step. Until then the file is as it was,
// and a transaction that is dropped without a commit, or whose commit fails,
// leaves it so and removes the copy. A process killed at any point leaves
// either the old file or the new one; a copy it leaves behind is not taken
// up by a later transaction.
//
// One transaction runs at a time in the process (the update worker and the
// options dialog may both write); a second one waits for the first to end.
// All keys are in section "QUIV".
class SettingsTransaction {
public:
    explicit SettingsTransaction(const char* path);
    ~SettingsTransaction();
    SettingsTransaction(const SettingsTransaction&) = delete;
    SettingsTransaction& operator=(const SettingsTransaction&) = delete;

    // False once anything has failed; the commit then fails too.
    bool Set(const char* key, const char* value);
    bool SetInt(const char* key, int value);
    // Replaces the file with the copy; false, the file untouched, when a step
    // failed. A transaction commits once.
    bool Commit();

private:
    void Discard();

    std::unique_lock<std::mutex> m_lock;
    std::string m_path;
    std::string m_copy;
    bool m_ok = true;
    bool m_done = false;
};

// One key written as its own transaction.
bool WriteSettingsKey(const char* path, const char* key, const char* value);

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
