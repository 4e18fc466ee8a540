#include "app/LauncherApp.h"

#include <cstring>

#include "app/TokenScrambler.h"
#include "core/LauncherWindow.h"

LauncherApp theApp;

LauncherApp::LauncherApp() : CWinApp(nullptr) {}

BOOL LauncherApp::OnCmdMsg(UINT id, int code) {
    if (id == ID_HELP) {
        OnHelp();
        return TRUE;
    }
    return FALSE;
}

void LauncherApp::TakeCommandLine(char* commandLine) {
    quiv::LaunchArguments args;
    quiv::SplitCommandLine(commandLine, args);
    std::memcpy(m_abToken1, args.token1, sizeof m_abToken1);
    std::memcpy(m_abToken2, args.token2, sizeof m_abToken2);
    m_nGameArgument = args.gameArgument;
    g_tokenScrambler.Scramble(m_abToken1, sizeof m_abToken1);
    g_tokenScrambler.Scramble(m_abToken2, sizeof m_abToken2);
}

BOOL LauncherApp::InitInstance() {
    AfxEnableControlContainer();
    TakeCommandLine(m_lpCmdLine);
    {
        LauncherWindow window;
        m_pMainWnd = &window;
        window.DoModal();
        m_pMainWnd = nullptr;
    }
    return FALSE;
}
