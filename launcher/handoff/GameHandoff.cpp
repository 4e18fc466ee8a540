#include "handoff/GameHandoff.h"

#include <shellapi.h>

#include <cstdio>
#include <cstring>

#include "QuivBuildConfig.h"
#include "core/GameFiles.h"
#include "core/LauncherMessages.h"
#include "core/Paths.h"

namespace quiv {
namespace {

constexpr DWORD kSharedBlockSize = 128;
using files::kGameExecutable;

// Writes that the compiler may not drop although nothing reads the bytes
// afterwards in this process.
void Wipe(void* bytes, std::size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
    while (size-- > 0) *p++ = 0;
}

}  // namespace

GameHandoff::BlockOutcome GameHandoff::CreateSharedBlock() {
    // Drops a block from an earlier call first, so the launcher does not meet its own name as an
    // existing one.
    ReleaseSharedBlock();
    CCurrentUserSecurity security;
    if (!security.Init(FILE_MAP_ALL_ACCESS)) return BlockOutcome::Failed;
    switch (m_block.CreateNew(kSharedBlockName, kSharedBlockSize, security.Attributes())) {
    case CFileMapping::Outcome::Created:
        break;
    case CFileMapping::Outcome::Existed:
        return BlockOutcome::Existed;
    case CFileMapping::Outcome::NameTaken:
        return BlockOutcome::NameTaken;
    case CFileMapping::Outcome::Failed:
        return BlockOutcome::Failed;
    }
    if (!m_view.Map(m_block.Get(), FILE_MAP_ALL_ACCESS, kSharedBlockSize)) {
        // Block and view exist together or not at all.
        m_block.Close();
        return BlockOutcome::Failed;
    }
    return BlockOutcome::Created;
}

void GameHandoff::ClearTokens() {
    if (m_view) Wipe(m_view.Get(), kSharedBlockSize);
}

void GameHandoff::ReleaseSharedBlock() {
    ClearTokens();
    m_view.Unmap();
    m_block.Close();
}

bool GameHandoff::GameExists(const char* baseDir) {
    char path[256];
    return JoinPath(baseDir, kGameExecutable, path) && ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

void GameHandoff::Launch(const char* baseDir, std::int32_t currentVersion, std::int32_t gameArgument, HWND owner) {
    char path[256];
    if (!JoinPath(baseDir, kGameExecutable, path)) return;
    char arguments[256];
    // Version 12 without a game argument gives the launch token followed by "12 -1".
    std::snprintf(arguments, sizeof arguments, "%s %d %d", build::kLaunchToken, currentVersion, gameArgument);
    ::ShellExecuteA(owner, "open", path, arguments, nullptr, SW_SHOWNORMAL);
}

// The tokens are secrets: they go into the block and nowhere else.
LRESULT GameHandoff::OnTokenRequest(const HandoffTokens& tokens) {
    if (!m_view) return 0;
    auto* block = static_cast<std::uint8_t*>(m_view.Get());
    // Token 1 fills bytes 0 to 11 and token 2 bytes 12 to 23; the other 104 stay zero.
    std::memset(block, 0, kSharedBlockSize);
    std::memcpy(block, tokens.token1, sizeof tokens.token1);
    std::memcpy(block + sizeof tokens.token1, tokens.token2, sizeof tokens.token2);
    HWND game = ::FindWindowA(nullptr, "Velto Brask");
    if (game == nullptr) return 0;
    // SendMessageA waits for the game's answer, so the tokens must already be in place.
    return ::SendMessageA(game, WM_GAME_TOKEN_READY, 0, 0);
}

}  // namespace quiv
