#pragma once
// What the update run asks of the window that shows it. The user-interface
// thread calls the first group, either thread the second (the implementation
// takes what must happen on the window's thread there), the worker the third,
// which returns once the window has taken the report.

#include <cstdint>
#include <string>

#include "update/DownloadProgress.h"

namespace quiv {

class UpdateHost {
public:
    virtual ~UpdateHost() = default;

    virtual void EnableRunButton() = 0;
    virtual void ShowProgressBar() = 0;  // shown, range 0 to 100
    // Starts the worker thread, which calls UpdateRun::RunWorker; false when
    // it could not.
    virtual bool StartWorker() = 0;

    virtual const char* Message(int slot) const = 0;  // a message slot's text
    virtual void SetStatusText(const char* text) = 0;
    virtual void SetBarPosition(int percent) = 0;
    virtual void ShowMessageBox(const char* text) = 0;
    virtual void Log(const char* line) = 0;
    virtual void StartGame() = 0;
    // The settings file's key in section "QUIV": false when it has no value.
    virtual bool ReadSetting(const char* key, std::string& value) = 0;
    virtual bool WriteSetting(const char* key, const char* value) = 0;
    // Key "Version" of section "QUIV" in the system's "win.ini".
    virtual void WriteWinIni(const char* text) = 0;
    // A settings file that came with the update: made current.
    virtual void ReloadSettingsFile() = 0;
    virtual std::uint32_t TickCount() = 0;  // milliseconds, wrapping

    // Every block received; the window decides what of it is worth showing.
    virtual void ReportProgress(const ProgressReport& report) = 0;
    virtual void ReportFinished(bool failed) = 0;
};

}  // namespace quiv
