/*
 * Keeps the registered application object and answers the global Afx functions from it. The
 * constructor sets g_app and the destructor clears it; in between, the startup arguments, main
 * window and name are read through that pointer. The lookups also work with no application object,
 * falling back to null, the process's own module or the executable's name.
 */
#include "framework/WinApp.h"

#include <ole2.h>

#include <cstring>

#include "framework/Wnd.h"

namespace {
CWinApp* g_app = nullptr;
}

CWinApp::CWinApp(const char* appName) : m_pszAppName(appName) { g_app = this; }

CWinApp::~CWinApp() {
    // A later object may have taken over the registration, which must then stay.
    if (g_app == this) g_app = nullptr;
}

void CWinApp::SetStartupArguments(HINSTANCE instance, const char* commandLine, int showCommand) {
    m_hInstance = instance;
    m_nCmdShow = showCommand;
    const char* text = commandLine ? commandLine : "";
    // The extra 1 copies the terminator, so m_lpCmdLine is a complete string even when the text is
    // empty.
    m_commandLine.assign(text, text + std::strlen(text) + 1);
    m_lpCmdLine = m_commandLine.data();
}

int CWinApp::Run() {
    MSG msg;
    // GetMessage returns 0 for WM_QUIT and -1 on an error; both end the loop.
    while (::GetMessageA(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
    return ExitInstance();
}

CWinApp* AfxGetApp() { return g_app; }

CWnd* AfxGetMainWnd() { return g_app ? g_app->m_pMainWnd : nullptr; }

HINSTANCE AfxGetResourceHandle() {
    if (g_app && g_app->m_hInstance) return g_app->m_hInstance;
    return ::GetModuleHandleA(nullptr);
}

const char* AfxGetAppName() {
    if (g_app && g_app->m_pszAppName) return g_app->m_pszAppName;
    // The executable's base name without extension, computed once.
    static char name[MAX_PATH] = {};
    if (!name[0]) {
        char path[MAX_PATH] = {};
        ::GetModuleFileNameA(nullptr, path, MAX_PATH - 1);
        const char* base = std::strrchr(path, '\\');
        base = base ? base + 1 : path;
        std::strncpy(name, base, MAX_PATH - 1);
        // Cuts at the last dot only: "C:\apps\my.tool.exe" gives "my.tool".
        if (char* dot = std::strrchr(name, '.')) *dot = '\0';
    }
    return name;
}

void AfxEnableControlContainer() { ::OleInitialize(nullptr); }

int AfxMessageBox(const char* text, UINT type) {
    HWND owner = nullptr;
    if (CWnd* main = AfxGetMainWnd()) {
        if (main->m_hWnd && ::IsWindowVisible(main->m_hWnd)) owner = main->m_hWnd;
    }
    return ::MessageBoxA(owner, text ? text : "", AfxGetAppName(), type);
}
