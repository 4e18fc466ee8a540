// Works the launcher's main window (the top-level window titled
// "QuivUpdater" that is not one of its message boxes) from another process:
//
//   windowprobe.exe ping [MS]   answers within MS (default 1000) to WM_NULL?
//   windowprobe.exe escape      the Escape key, as the dialog's own loop sees it
//   windowprobe.exe cancel      a click on the Cancel button (control 1000)
//   windowprobe.exe post M W L [N]  posts message M (decimal) with wparam W and
//                               lparam L, N times (default 1), as any program may
//
// Prints one line and exits 0 when done ("responsive N ms", "escape sent",
// "cancel sent"), 1 when the window did not answer in time ("hung"), 2 when
// there is no such window.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kCancelButton = 1000;

HWND FindLauncherWindow() {
    for (HWND window = FindWindowExA(nullptr, nullptr, nullptr, "QuivUpdater"); window != nullptr;
         window = FindWindowExA(nullptr, window, nullptr, "QuivUpdater")) {
        char className[64] = {};
        GetClassNameA(window, className, sizeof className);
        if (std::strcmp(className, "#32770") != 0) return window;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: windowprobe ping [MS] | escape | cancel\n");
        return 3;
    }
    HWND window = FindLauncherWindow();
    if (window == nullptr) {
        std::printf("no window\n");
        return 2;
    }
    if (std::strcmp(argv[1], "ping") == 0) {
        const UINT limit = argc > 2 ? static_cast<UINT>(std::atoi(argv[2])) : 1000;
        const DWORD started = GetTickCount();
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, limit, &result)) {
            std::printf("hung\n");
            return 1;
        }
        std::printf("responsive %lu ms\n", GetTickCount() - started);
        return 0;
    }
    if (std::strcmp(argv[1], "escape") == 0) {
        PostMessageA(window, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
        PostMessageA(window, WM_KEYUP, VK_ESCAPE, 0xC0010001);
        std::printf("escape sent\n");
        return 0;
    }
    if (std::strcmp(argv[1], "cancel") == 0) {
        PostMessageA(window, WM_COMMAND, MAKEWPARAM(kCancelButton, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(window, kCancelButton)));
        std::printf("cancel sent\n");
        return 0;
    }
    if (std::strcmp(argv[1], "post") == 0 && argc >= 5) {
        const UINT message = static_cast<UINT>(std::strtoul(argv[2], nullptr, 10));
        const WPARAM wparam = static_cast<WPARAM>(std::strtoul(argv[3], nullptr, 10));
        const LPARAM lparam = static_cast<LPARAM>(std::strtol(argv[4], nullptr, 10));
        const int count = argc > 5 ? std::atoi(argv[5]) : 1;
        int posted = 0;
        for (int i = 0; i < count; ++i) posted += PostMessageA(window, message, wparam, lparam) ? 1 : 0;
        std::printf("posted %d\n", posted);
        return posted == count ? 0 : 1;
    }
    std::fprintf(stderr, "unknown command %s\n", argv[1]);
    return 3;
}
