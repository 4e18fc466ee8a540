#include "app/LauncherApp.h"

#include <cstring>
#include <string>

#include "app/BaseDirectory.h"
#include "app/ReleaseKey.h"
#include "app/TokenScrambler.h"
#include "ui/LauncherWindow.h"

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
    // Twelve bytes make three whole groups of four, so no tail stays unencoded.
    g_tokenScrambler.Scramble(m_abToken1, sizeof m_abToken1);
    g_tokenScrambler.Scramble(m_abToken2, sizeof m_abToken2);
}

BOOL LauncherApp::InitInstance() {
    AfxEnableControlContainer();
    TakeCommandLine(m_lpCmdLine);
    quiv::HandoffTokens tokens;
    std::memcpy(tokens.token1, m_abToken1, sizeof tokens.token1);
    std::memcpy(tokens.token2, m_abToken2, sizeof tokens.token2);
    tokens.gameArgument = m_nGameArgument;
    {
        // Empty when it cannot be had: the window then says so and does not open.
        std::string baseDir;
        if (!quiv::ComputeBaseDirectory(baseDir)) baseDir.clear();
        LauncherWindow window(baseDir, tokens, quiv::LauncherReleaseKey());
        m_pLauncherWindow = &window;
        m_pMainWnd = &window;
        window.DoModal();
        m_pMainWnd = nullptr;
        m_pLauncherWindow = nullptr;
    }
    return FALSE;
}
