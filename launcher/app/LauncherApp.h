#pragma once
// LauncherApp: the application object. It takes the command line apart into
// the two hand-off tokens (encoded at once) and the game argument, then runs
// the main window as a modal dialog; when that ends, the program ends.

#include <cstdint>

#include "app/CommandLine.h"
#include "framework/WinApp.h"

class LauncherWindow;

class LauncherApp : public CWinApp {
public:
    LauncherApp();

    BOOL InitInstance() override;
    BOOL OnCmdMsg(UINT id, int code) override;

    // Written once by InitInstance before any other thread exists; read-only
    // afterwards.
    LauncherWindow* m_pLauncherWindow = nullptr;  // the main window while InitInstance runs it
    std::uint8_t m_abToken1[quiv::kTokenSize] = {};
    std::uint8_t m_abToken2[quiv::kTokenSize] = {};
    std::int32_t m_nGameArgument = -1;

    // InitInstance's command-line steps, apart from running the window.
    void TakeCommandLine(char* commandLine);
};

extern LauncherApp theApp;
