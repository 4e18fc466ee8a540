#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>

#include "QuivBuildConfig.h"
#include "app/LauncherApp.h"
#include "core/LauncherWindow.h"
#include "ui/NewsWindow.h"
#include "core/TemplateFormat.h"

namespace {

constexpr DWORD kSharedBlockSize = 128;
constexpr char kSharedBlockName[] = "SHARE_CLIENT_UPDATER";

// The shared block lives from the window's creation to its destruction; only
// the user-interface thread touches these.
HANDLE g_hSharedBlock = nullptr;
std::uint8_t* g_pSharedView = nullptr;

}  // namespace

void LauncherWindow::CreateSharedBlock() {
    // An existing mapping of that name is opened and used.
    g_hSharedBlock =
        ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSharedBlockSize, kSharedBlockName);
    if (g_hSharedBlock == nullptr) return;
    g_pSharedView =
        static_cast<std::uint8_t*>(::MapViewOfFile(g_hSharedBlock, FILE_MAP_ALL_ACCESS, 0, 0, kSharedBlockSize));
}

void LauncherWindow::ReleaseSharedBlock() {
    if (g_pSharedView != nullptr) {
        ::UnmapViewOfFile(g_pSharedView);
        g_pSharedView = nullptr;
    }
    if (g_hSharedBlock != nullptr) {
        ::CloseHandle(g_hSharedBlock);
        g_hSharedBlock = nullptr;
    }
}

// Runs on the user-interface thread (Run button, up to date) or on the update
// worker at the end of an automatic run.
void LauncherWindow::StartGame() {
    WriteLog("Start VeltoBrask!!!");
    char path[256];
    if (!BuildPath("_____Brask.exe", path) || ::GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        WriteLog("Not Found _____Brask.exe");
        char text[quiv::kMessageTextSize];
        quiv::FormatTemplate(text, sizeof text, MessageTable[0]);
        AfxMessageBox(text, MB_OK);
        return;
    }
    char arguments[256];
    std::snprintf(arguments, sizeof arguments, "%s %d %d", quiv::build::kLaunchToken, m_nCurrentVersion,
                  theApp.m_nGameArgument);
    ::ShellExecuteA(m_hWnd, "open", path, arguments, nullptr, SW_SHOWNORMAL);
    // From the worker, hiding is only a request to the window's own thread.
    if (::GetWindowThreadProcessId(m_hWnd, nullptr) == ::GetCurrentThreadId()) ShowWindow(SW_HIDE);
    else ::ShowWindowAsync(m_hWnd, SW_HIDE);
    if (m_pNewsWindow != nullptr) m_pNewsWindow->DestroyWindow();
}

// The tokens are secrets: they go into the block and nowhere else.
LRESULT LauncherWindow::OnGameTokenRequest(WPARAM, LPARAM) {
    if (g_pSharedView != nullptr) {
        std::memset(g_pSharedView, 0, kSharedBlockSize);
        std::memcpy(g_pSharedView, theApp.m_abToken1, sizeof theApp.m_abToken1);
        std::memcpy(g_pSharedView + sizeof theApp.m_abToken1, theApp.m_abToken2, sizeof theApp.m_abToken2);
    }
    HWND game = ::FindWindowA(nullptr, "Velto Brask");
    if (game == nullptr) return 0;
    return ::SendMessageA(game, WM_GAME_TOKEN_READY, 0, 0);
}

LRESULT LauncherWindow::OnGameCloseLauncher(WPARAM, LPARAM) {
    if (m_pNewsWindow != nullptr) m_pNewsWindow->DestroyWindow();
    EndDialog(IDOK);
    return 0;
}
