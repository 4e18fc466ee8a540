#include "handoff/GameHandoff.h"

#include <shellapi.h>

#include <cstdio>
#include <cstring>

#include "QuivBuildConfig.h"
#include "core/LauncherMessages.h"
#include "core/Paths.h"

namespace quiv {
namespace {

constexpr DWORD kSharedBlockSize = 128;
constexpr char kSharedBlockName[] = "SHARE_CLIENT_UPDATER";
constexpr char kGameExecutable[] = "_____Brask.exe";

}  // namespace

bool GameHandoff::CreateSharedBlock() {
    // An existing mapping of that name is opened and used.
    m_hSharedBlock =
        ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSharedBlockSize, kSharedBlockName);
    if (m_hSharedBlock == nullptr) return false;
    m_pSharedView =
        static_cast<std::uint8_t*>(::MapViewOfFile(m_hSharedBlock, FILE_MAP_ALL_ACCESS, 0, 0, kSharedBlockSize));
    return m_pSharedView != nullptr;
}

void GameHandoff::ReleaseSharedBlock() {
    if (m_pSharedView != nullptr) {
        ::UnmapViewOfFile(m_pSharedView);
        m_pSharedView = nullptr;
    }
    if (m_hSharedBlock != nullptr) {
        ::CloseHandle(m_hSharedBlock);
        m_hSharedBlock = nullptr;
    }
}

bool GameHandoff::GameExists(const char* baseDir) {
    char path[256];
    return JoinPath(baseDir, kGameExecutable, path) && ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

void GameHandoff::Launch(const char* baseDir, std::int32_t currentVersion, std::int32_t gameArgument, HWND owner) {
    char path[256];
    if (!JoinPath(baseDir, kGameExecutable, path)) return;
    char arguments[256];
    std::snprintf(arguments, sizeof arguments, "%s %d %d", build::kLaunchToken, currentVersion, gameArgument);
    ::ShellExecuteA(owner, "open", path, arguments, nullptr, SW_SHOWNORMAL);
}

// The tokens are secrets: they go into the block and nowhere else.
LRESULT GameHandoff::OnTokenRequest(const HandoffTokens& tokens) {
    if (m_pSharedView != nullptr) {
        std::memset(m_pSharedView, 0, kSharedBlockSize);
        std::memcpy(m_pSharedView, tokens.token1, sizeof tokens.token1);
        std::memcpy(m_pSharedView + sizeof tokens.token1, tokens.token2, sizeof tokens.token2);
    }
    HWND game = ::FindWindowA(nullptr, "Velto Brask");
    if (game == nullptr) return 0;
    return ::SendMessageA(game, WM_GAME_TOKEN_READY, 0, 0);
}

}  // namespace quiv
