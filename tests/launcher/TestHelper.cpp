// A helper process of the launcher tests, started by them with one task:
//
//   squat-mapping <ready event>   makes the hand-off's block "SHARE_CLIENT_UPDATER"
//                                 first, filled with 0xA5, and waits to be ended
//   squat-mutex <ready event>     holds that name with a mutex instead
//   settings-loop <file> <ready event>
//                                 changes two keys of a settings file over and
//                                 over, each change one settings transaction,
//                                 until it is ended
//   settings-direct <file> <ready event>
//                                 the same with plain profile writes into the
//                                 file, as the launcher once did
//
// The ready event (made by the test) is set once the task is under way.
// Its resources hold the launcher's three dialog templates with window
// classes that are not the framework's, for the tests of refused templates.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/LauncherSettings.h"
#include "core/SettingsFile.h"

namespace {

constexpr char kBlockName[] = "SHARE_CLIENT_UPDATER";

void SignalReady(const char* eventName) {
    if (HANDLE ready = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName)) {
        ::SetEvent(ready);
        ::CloseHandle(ready);
    }
}

int SquatMapping(const char* eventName) {
    HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 128, kBlockName);
    if (!mapping || ::GetLastError() == ERROR_ALREADY_EXISTS) return 2;
    void* view = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 128);
    if (!view) return 3;
    std::memset(view, 0xA5, 128);
    SignalReady(eventName);
    ::Sleep(INFINITE);
    return 0;
}

int SquatMutex(const char* eventName) {
    HANDLE mutex = ::CreateMutexA(nullptr, FALSE, kBlockName);
    if (!mutex || ::GetLastError() == ERROR_ALREADY_EXISTS) return 2;
    SignalReady(eventName);
    ::Sleep(INFINITE);
    return 0;
}

int WriteSettingsForever(const char* path, const char* eventName, bool transactions) {
    for (unsigned round = 1;; ++round) {
        char version[16];
        std::snprintf(version, sizeof version, "%u", round);
        const char* mouse = round % 2 ? "0" : "1";
        if (transactions) {
            quiv::SettingsTransaction change(path);
            change.Set("version", version);
            change.Set("sysmouse", mouse);
            if (!change.Commit()) return 4;
        } else {
            ::WritePrivateProfileStringA(quiv::kSettingsSection, "version", version, path);
            ::WritePrivateProfileStringA(quiv::kSettingsSection, "sysmouse", mouse, path);
        }
        if (round == 1) SignalReady(eventName);
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (__argc == 3 && std::strcmp(__argv[1], "squat-mapping") == 0) return SquatMapping(__argv[2]);
    if (__argc == 3 && std::strcmp(__argv[1], "squat-mutex") == 0) return SquatMutex(__argv[2]);
    if (__argc == 4 && std::strcmp(__argv[1], "settings-loop") == 0) {
        return WriteSettingsForever(__argv[2], __argv[3], true);
    }
    if (__argc == 4 && std::strcmp(__argv[1], "settings-direct") == 0) {
        return WriteSettingsForever(__argv[2], __argv[3], false);
    }
    return 1;
}
