// Watches for the message boxes of one program (by executable name), writes
// each box's caption and text to a file as it appears, and presses its OK
// (or first) button, so that tests of a program that shows message boxes can
// run unattended and assert on what was shown.
//
//   boxwatch.exe PROGRAM.exe LOGFILE [SECONDS]
//
// Ends when the file LOGFILE.stop appears, or after SECONDS (default 300).
// Log lines: "box: <caption> | <text>", line breaks in the text written as \n;
// "run: enabled" / "run: disabled" when the Run button (control 1003) of the
// program's main window (found by its class and title, see LauncherWindow.h)
// changes; "window: gone" when that window goes away after having been seen.
// A file LOGFILE.cmd holds one command, removed once done and logged as
// "<command>: clicked": "cancel" and "options" click that window's Cancel
// (1000) and Options (1004) buttons; "escape" sends the window what the
// Escape key does (IDCANCEL); "optimize" and "options-ok" click the
// optimise button (1014) and OK of its options dialog; "game-close" posts the
// window the message 1031 with which the game closes the launcher. "options:
// open" and "options: closed" are logged as the options dialog comes and goes.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "LauncherWindow.h"

namespace {

using quiv::test::HasWindowClass;

struct Watch {
    const char* program;
    std::FILE* log;
    std::set<HWND> seen;
    int runState = -1;  // -1 unknown, 0 disabled, 1 enabled
    bool windowSeen = false;
    bool optionsOpen = false;
};

constexpr int kRunButton = 1003;
constexpr int kCancelButton = 1000;
constexpr int kOptionsButton = 1004;
constexpr int kOptimizeButton = 1014;
constexpr int kLanguageRadio = 1041;  // a control only the options dialog has
constexpr UINT kGameCloseLauncher = WM_USER + 7;  // 1031, sent by the game

bool IsFromProgram(HWND window, const char* program) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    char path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    const bool ok = QueryFullProcessImageNameA(process, 0, path, &size) != FALSE;
    CloseHandle(process);
    if (!ok) return false;
    const char* base = std::strrchr(path, '\\');
    base = base ? base + 1 : path;
    return _stricmp(base, program) == 0;
}

std::string Escaped(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\r') continue;
        if (*p == '\n') out += "\\n";
        else out += *p;
    }
    return out;
}

BOOL CALLBACK OnWindow(HWND window, LPARAM parameter) {
    Watch& watch = *reinterpret_cast<Watch*>(parameter);
    if (!HasWindowClass(window, quiv::test::kMessageBoxClass) || !IsWindowVisible(window)) return TRUE;
    if (watch.seen.count(window) || !IsFromProgram(window, watch.program)) return TRUE;
    watch.seen.insert(window);
    char caption[256] = {}, text[2048] = {};
    GetWindowTextA(window, caption, sizeof caption);
    GetDlgItemTextA(window, 0xFFFF, text, sizeof text);  // a message box's text control
    std::fprintf(watch.log, "box: %s | %s\n", Escaped(caption).c_str(), Escaped(text).c_str());
    std::fflush(watch.log);
    HWND button = GetDlgItem(window, IDOK);
    if (button == nullptr) button = FindWindowExA(window, nullptr, "Button", nullptr);
    if (button != nullptr) PostMessageA(window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                                        reinterpret_cast<LPARAM>(button));
    return TRUE;
}

// The program's main window (its message boxes carry the same caption).
HWND FindLauncherWindow(const Watch& watch) {
    return quiv::test::FindLauncherMainWindow(
        [](HWND window, const void* program) { return IsFromProgram(window, static_cast<const char*>(program)); },
        watch.program);
}

struct DialogSearch {
    const Watch* watch;
    HWND found;
};

BOOL CALLBACK FindOptionsDialog(HWND window, LPARAM parameter) {
    auto& search = *reinterpret_cast<DialogSearch*>(parameter);
    if (!HasWindowClass(window, quiv::test::kLauncherWindowClass) || !IsWindowVisible(window)) return TRUE;
    if (GetDlgItem(window, kLanguageRadio) == nullptr || !IsFromProgram(window, search.watch->program)) return TRUE;
    search.found = window;
    return FALSE;
}

HWND OptionsDialog(const Watch& watch) {
    DialogSearch search{&watch, nullptr};
    EnumWindows(FindOptionsDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

void Click(HWND dialog, int id) {
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

void ProbeLauncher(Watch& watch, const std::string& commandFile) {
    HWND launcher = FindLauncherWindow(watch);
    if (launcher == nullptr) {
        if (watch.windowSeen) {
            std::fprintf(watch.log, "window: gone\n");
            std::fflush(watch.log);
            watch.windowSeen = false;
            watch.runState = -1;
        }
        return;
    }
    watch.windowSeen = true;
    if (HWND run = GetDlgItem(launcher, kRunButton)) {
        const int state = IsWindowEnabled(run) ? 1 : 0;
        if (state != watch.runState) {
            std::fprintf(watch.log, "run: %s\n", state ? "enabled" : "disabled");
            std::fflush(watch.log);
            watch.runState = state;
        }
    }
    HWND options = OptionsDialog(watch);
    if ((options != nullptr) != watch.optionsOpen) {
        watch.optionsOpen = options != nullptr;
        std::fprintf(watch.log, "options: %s\n", watch.optionsOpen ? "open" : "closed");
        std::fflush(watch.log);
    }
    if (std::FILE* command = std::fopen(commandFile.c_str(), "r")) {
        char word[32] = {};
        const bool read = std::fscanf(command, "%31s", word) == 1;
        std::fclose(command);
        DeleteFileA(commandFile.c_str());
        bool clicked = true;
        if (!read) clicked = false;
        else if (std::strcmp(word, "cancel") == 0) Click(launcher, kCancelButton);
        else if (std::strcmp(word, "options") == 0) Click(launcher, kOptionsButton);
        else if (std::strcmp(word, "escape") == 0) Click(launcher, IDCANCEL);
        else if (std::strcmp(word, "optimize") == 0 && options) Click(options, kOptimizeButton);
        else if (std::strcmp(word, "options-ok") == 0 && options) Click(options, IDOK);
        else if (std::strcmp(word, "game-close") == 0) PostMessageA(launcher, kGameCloseLauncher, 0, 0);
        else clicked = false;
        std::fprintf(watch.log, "%s: %s\n", word, clicked ? "clicked" : "not possible");
        std::fflush(watch.log);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: boxwatch PROGRAM.exe LOGFILE [SECONDS]\n");
        return 2;
    }
    Watch watch{argv[1], std::fopen(argv[2], "a"), {}};
    if (watch.log == nullptr) return 3;
    const std::string stopFile = std::string(argv[2]) + ".stop";
    const std::string commandFile = std::string(argv[2]) + ".cmd";
    const DWORD limit = (argc > 3 ? static_cast<DWORD>(std::atoi(argv[3])) : 300) * 1000;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < limit && GetFileAttributesA(stopFile.c_str()) == INVALID_FILE_ATTRIBUTES) {
        EnumWindows(OnWindow, reinterpret_cast<LPARAM>(&watch));
        ProbeLauncher(watch, commandFile);
        Sleep(50);
    }
    std::fclose(watch.log);
    return 0;
}
