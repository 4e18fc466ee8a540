#pragma once
// CWinApp: the one application object. Its constructor registers it, so a
// single static instance of a derived class is the application; WinMain
// (AppMain.cpp) runs its InitInstance.

#include <windows.h>

#include <vector>

class CWnd;

// The standard help command.
constexpr UINT ID_HELP = 0xE146;

class CWinApp {
public:
    explicit CWinApp(const char* appName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitInstance() { return FALSE; }
    virtual int ExitInstance() { return 0; }
    // The message loop of an application whose InitInstance returned TRUE.
    virtual int Run();
    // Commands that no window handled (WM_COMMAND from a menu or accelerator).
    virtual BOOL OnCmdMsg(UINT id, int code) { return FALSE; }
    void OnHelp() {}

    // Called by WinMain before InitInstance; keeps a private, writable copy of
    // the command-line text.
    void SetStartupArguments(HINSTANCE instance, const char* commandLine, int showCommand);

    HINSTANCE m_hInstance = nullptr;
    char* m_lpCmdLine = nullptr;
    int m_nCmdShow = SW_SHOWNORMAL;
    CWnd* m_pMainWnd = nullptr;
    const char* m_pszAppName = nullptr;

private:
    std::vector<char> m_commandLine;
    char m_appName[MAX_PATH] = {};
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
HINSTANCE AfxGetResourceHandle();
const char* AfxGetAppName();

// Lets dialogs host ActiveX controls: initialises OLE on the calling thread.
void AfxEnableControlContainer();

// A message box owned by the main window while it is visible, with the
// application's name as caption. Safe to call from any thread.
int AfxMessageBox(const char* text, UINT type = MB_OK);
