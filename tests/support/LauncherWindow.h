#pragma once
// How the tests tell the launcher's main window from the program's other
// top-level windows. All of them may be up at once, in any order:
//
//   main window   class "QuivDialog", title "QuivUpdater"
//   message box   class "#32770",     title "QuivUpdater" (a connect failure can
//                                     show one before the main window appears)
//   news, options class "QuivDialog", another title
//
// so the main window is found by its class and its title together, never by
// the title alone. Header only, so that the helper programs that work the
// launcher from another process (boxwatch, windowprobe) need no library.

#include <windows.h>

#include <cstring>

namespace quiv::test {

constexpr char kLauncherWindowClass[] = "QuivDialog";
constexpr char kLauncherWindowTitle[] = "QuivUpdater";
constexpr char kMessageBoxClass[] = "#32770";

inline bool HasWindowClass(HWND window, const char* className) {
    char name[64] = {};
    ::GetClassNameA(window, name, sizeof name);
    return std::strcmp(name, className) == 0;
}

inline bool IsLauncherMainWindow(HWND window) {
    char title[64] = {};
    ::GetWindowTextA(window, title, sizeof title);
    return std::strcmp(title, kLauncherWindowTitle) == 0 && HasWindowClass(window, kLauncherWindowClass);
}

// The launcher's main window that `accept` takes (any, when null), or null.
inline HWND FindLauncherMainWindow(bool (*accept)(HWND window, const void* context) = nullptr,
                                   const void* context = nullptr) {
    for (HWND window = ::FindWindowExA(nullptr, nullptr, kLauncherWindowClass, kLauncherWindowTitle);
         window != nullptr; window = ::FindWindowExA(nullptr, window, kLauncherWindowClass, kLauncherWindowTitle)) {
        if (accept == nullptr || accept(window, context)) return window;
    }
    return nullptr;
}

}  // namespace quiv::test
