// Starts QuivUpdater.exe under Wine as a player would, from a folder of its
// own, and checks what the first moments leave behind: the log, the settings
// file, the main window, and a clean end on Escape.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ProcessDriver.h"
#include "TempDir.h"

namespace {

using quiv::test::LauncherLogTexts;
using quiv::test::ProcessDriver;

// Only bounds a hang: on a loaded two-core machine Wine can take many
// seconds to show a window or end a process.
constexpr DWORD kHangMs = 120000;

class LauncherStartup : public ::testing::Test {
protected:
    void SetUp() override {
        exe = dir.Path("QuivUpdater.exe");
        ASSERT_TRUE(::CopyFileA(QUIV_LAUNCHER_EXE, exe.c_str(), FALSE)) << QUIV_LAUNCHER_EXE;
    }

    // Waits until the log holds the line, or the time is up.
    bool WaitForLogText(const std::string& text, DWORD timeoutMs) {
        const DWORD start = ::GetTickCount();
        do {
            const std::vector<std::string> texts = LauncherLogTexts(dir.Root().string());
            if (std::find(texts.begin(), texts.end(), text) != texts.end()) return true;
            ::Sleep(50);
        } while (::GetTickCount() - start < timeoutMs);
        return false;
    }

    // Closes what the launcher shows until it ends: message boxes with OK,
    // the main window with the Escape key.
    DWORD CloseLauncher(HWND window) {
        DWORD exitCode = 0;
        const DWORD start = ::GetTickCount();
        do {
            for (HWND box : launcher.MessageBoxes()) ProcessDriver::Answer(box, IDOK);
            if (::IsWindow(window)) {
                ::PostMessageA(window, WM_KEYDOWN, VK_ESCAPE, 0);
                ::PostMessageA(window, WM_KEYUP, VK_ESCAPE, 0xC0000001);
            }
            if (launcher.WaitForExit(500, &exitCode)) return exitCode;
        } while (::GetTickCount() - start < kHangMs);
        ADD_FAILURE() << "the launcher did not end";
        return 99;
    }

    quiv::test::TempDir dir;
    std::string exe;
    ProcessDriver launcher;
};

TEST_F(LauncherStartup, FirstRunWritesLogAndSettingsAndEndsOnEscape) {
    ASSERT_TRUE(launcher.Start(exe, "", dir.Root().string()));
    // Without an update server the launcher also shows a connect-failure
    // box titled "QuivUpdater", which may come up first.
    HWND window = launcher.WaitForLauncherWindow(kHangMs);
    ASSERT_NE(nullptr, window) << "no main window (class QuivDialog, titled QuivUpdater)";
    ASSERT_TRUE(WaitForLogText("Loading Succ VeltoBrask.ini", kHangMs));

    const std::vector<std::string> texts = LauncherLogTexts(dir.Root().string());
    const std::vector<std::string> firstLines = {
        "Launcher",
        "Launcher Name : QuivUpdater",
        "Find VeltoBrask.ini",
        "Not Found VeltoBrask.ini",
        "Setting VeltoBrask.ini",
        "Loading VeltoBrask.ini",
        "Loading Succ VeltoBrask.ini",
        "UpdaterMsg.dat Load",
    };
    ASSERT_GE(texts.size(), firstLines.size());
    EXPECT_EQ(firstLines, std::vector<std::string>(texts.begin(), texts.begin() + firstLines.size()));

    const std::vector<std::string> settings = quiv::test::ReadLines(dir.Path("VeltoBrask.ini"));
    ASSERT_EQ(14u, settings.size());
    EXPECT_EQ("[QUIV]", settings[0]);
    EXPECT_EQ("version=345", settings[1]);
    EXPECT_EQ("sysmouse=1", settings[13]);

    char title[64] = {};
    ::GetWindowTextA(window, title, sizeof title);
    EXPECT_STREQ("QuivUpdater", title);
    char className[64] = {};
    ::GetClassNameA(window, className, sizeof className);
    EXPECT_STREQ("QuivDialog", className);

    EXPECT_EQ(0u, CloseLauncher(window));
}

TEST_F(LauncherStartup, SecondRunStartsANewLog) {
    for (int run = 0; run < 2; ++run) {
        ProcessDriver driver;
        ASSERT_TRUE(driver.Start(exe, "abc defghijklmnop 7", dir.Root().string()));
        HWND window = driver.WaitForLauncherWindow(kHangMs);
        ASSERT_NE(nullptr, window);
        ASSERT_TRUE(WaitForLogText("Loading Succ VeltoBrask.ini", kHangMs));
        DWORD exitCode = 99;
        const DWORD start = ::GetTickCount();
        while (!driver.WaitForExit(500, &exitCode) && ::GetTickCount() - start < kHangMs) {
            for (HWND box : driver.MessageBoxes()) ProcessDriver::Answer(box, IDOK);
            if (::IsWindow(window)) ::PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
        }
        EXPECT_EQ(0u, exitCode);
    }
    const std::vector<std::string> texts = LauncherLogTexts(dir.Root().string());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ("Launcher", texts.front());
    EXPECT_EQ(1, std::count(texts.begin(), texts.end(), std::string("Launcher")));
    // The settings file of the first run is found by the second.
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), std::string("Found VeltoBrask.ini")));
}

}  // namespace
