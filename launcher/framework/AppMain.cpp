/*
 * Enters the program: prepares the common controls, passes the start-up arguments to the
 * application object and runs it.
 */
#include <windows.h>
#include <commctrl.h>

#include "framework/WinApp.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int showCommand) {
    CWinApp* app = AfxGetApp();
    if (!app) return 1;
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&controls);
    app->SetStartupArguments(instance, commandLine, showCommand);
    // The block also covers Run and ExitInstance, so an exception leaving either one ends in exit
    // code 1 too.
    try {
        if (app->InitInstance()) return app->Run();
        return app->ExitInstance();
    } catch (...) {
        ::OutputDebugStringA("QuivUpdater: exception during start-up\n");
        return 1;
    }
}
