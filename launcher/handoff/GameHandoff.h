#pragma once
// Starting the game and handing it the two encoded tokens: the shell opens
// "_____Brask.exe" with the launch token, the current version and the game
// argument; the game then asks for the tokens (WM_GAME_TOKEN_REQUEST) and
// reads them from the named shared block "SHARE_CLIENT_UPDATER".
//
// Everything here runs on the user-interface thread, except Launch, which the
// update worker may call at the end of an automatic run.

#include <windows.h>

#include <cstdint>

namespace quiv {

constexpr std::size_t kHandoffTokenSize = 12;

// What the command line gave the launcher for the game.
struct HandoffTokens {
    std::uint8_t token1[kHandoffTokenSize] = {};  // encoded
    std::uint8_t token2[kHandoffTokenSize] = {};  // encoded
    std::int32_t gameArgument = -1;
};

class GameHandoff {
public:
    GameHandoff() = default;
    ~GameHandoff() { ReleaseSharedBlock(); }
    GameHandoff(const GameHandoff&) = delete;
    GameHandoff& operator=(const GameHandoff&) = delete;

    // The 128-byte block, created when the window is; false when it could
    // not be made.
    bool CreateSharedBlock();
    void ReleaseSharedBlock();

    // Whether the game executable is in baseDir.
    static bool GameExists(const char* baseDir);
    // Asks the shell to open the game; owner is the launcher's window.
    static void Launch(const char* baseDir, std::int32_t currentVersion, std::int32_t gameArgument, HWND owner);

    // WM_GAME_TOKEN_REQUEST: writes the tokens into the block and tells the
    // game's window; the game's answer, or 0 when it has no window.
    LRESULT OnTokenRequest(const HandoffTokens& tokens);

private:
    HANDLE m_hSharedBlock = nullptr;
    std::uint8_t* m_pSharedView = nullptr;
};

}  // namespace quiv
