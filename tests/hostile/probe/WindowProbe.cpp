// Works the launcher's main window (found by its class and title, see
// LauncherWindow.h) from another process, for the hostile scenarios and the
// demo:
//
//   windowprobe.exe ping [MS]       answers within MS (default 1000) to WM_NULL?
//   windowprobe.exe escape          the Escape key, as the dialog's own loop sees it
//   windowprobe.exe cancel          a click on the Cancel button (control 1000)
//   windowprobe.exe run             a click on the Run button (control 1003)
//   windowprobe.exe post M W L [N]  posts message M (decimal) with wparam W and
//                                   lparam L, N times (default 1), as any program may
//   windowprobe.exe wait [S]        waits up to S seconds (default 120) for the window
//   windowprobe.exe wait-run [S]    waits up to S seconds (default 120) for Run to be enabled
//   windowprobe.exe xid             the X window Wine shows it in, for screenshots
//                                   (imagemagick's import -window)
//
// Prints one line and exits 0 when done ("responsive N ms", "escape sent",
// "cancel sent", "run sent", "window", "run enabled", the X window as 0x...),
// 1 when the window did not answer or the wait ended ("hung", "not in time"),
// 2 when there is no such window (or, for xid, it has no X window).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LauncherWindow.h"

namespace {

constexpr int kCancelButton = 1000;
constexpr int kRunButton = 1003;

void Click(HWND window, int id) {
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(window, id)));
}

// Polls the condition until it holds or the seconds are over.
template <typename Condition>
bool WaitFor(DWORD seconds, Condition holds) {
    const DWORD start = GetTickCount();
    while (!holds()) {
        if (GetTickCount() - start >= seconds * 1000) return false;
        Sleep(50);
    }
    return true;
}

DWORD Seconds(int argc, char** argv) { return argc > 2 ? static_cast<DWORD>(std::atoi(argv[2])) : 120; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: windowprobe ping [MS] | escape | cancel | run | post M W L [N] | wait [S] | wait-run [S] | xid\n");
        return 3;
    }
    const char* command = argv[1];
    HWND window = nullptr;
    if (std::strcmp(command, "wait") == 0) {
        if (!WaitFor(Seconds(argc, argv), [&] { return (window = quiv::test::FindLauncherMainWindow()) != nullptr; })) {
            std::printf("not in time\n");
            return 1;
        }
        std::printf("window\n");
        return 0;
    }
    window = quiv::test::FindLauncherMainWindow();
    if (window == nullptr) {
        std::printf("no window\n");
        return 2;
    }
    if (std::strcmp(command, "ping") == 0) {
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
    if (std::strcmp(command, "escape") == 0) {
        PostMessageA(window, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
        PostMessageA(window, WM_KEYUP, VK_ESCAPE, 0xC0010001);
        std::printf("escape sent\n");
        return 0;
    }
    if (std::strcmp(command, "cancel") == 0) {
        Click(window, kCancelButton);
        std::printf("cancel sent\n");
        return 0;
    }
    if (std::strcmp(command, "run") == 0) {
        Click(window, kRunButton);
        std::printf("run sent\n");
        return 0;
    }
    if (std::strcmp(command, "wait-run") == 0) {
        if (!WaitFor(Seconds(argc, argv), [&] {
                return IsWindow(window) && IsWindowEnabled(GetDlgItem(window, kRunButton));
            })) {
            std::printf("not in time\n");
            return 1;
        }
        std::printf("run enabled\n");
        return 0;
    }
    if (std::strcmp(command, "xid") == 0) {
        // Wine's X11 driver keeps the X window of each top-level window in
        // this window property.
        const auto xid = reinterpret_cast<ULONG_PTR>(GetPropA(window, "__wine_x11_whole_window"));
        if (xid == 0) {
            std::printf("no X window\n");
            return 2;
        }
        std::printf("0x%lx\n", static_cast<unsigned long>(xid));
        return 0;
    }
    if (std::strcmp(command, "post") == 0 && argc >= 5) {
        const UINT message = static_cast<UINT>(std::strtoul(argv[2], nullptr, 10));
        const WPARAM wparam = static_cast<WPARAM>(std::strtoul(argv[3], nullptr, 10));
        const LPARAM lparam = static_cast<LPARAM>(std::strtol(argv[4], nullptr, 10));
        const int count = argc > 5 ? std::atoi(argv[5]) : 1;
        int posted = 0;
        for (int i = 0; i < count; ++i) posted += PostMessageA(window, message, wparam, lparam) ? 1 : 0;
        std::printf("posted %d\n", posted);
        return posted == count ? 0 : 1;
    }
    std::fprintf(stderr, "unknown command %s\n", command);
    return 3;
}
