#pragma once
// Starting the game and handing it the two encoded tokens: the shell opens
// "_____Brask.exe" with the launch token, the current version and the game
// argument; the game then asks for the tokens (WM_GAME_TOKEN_REQUEST) and
// reads them from the named shared block "SHARE_CLIENT_UPDATER".
//
// The block is the launcher's own or none: a name that another process took
// first (a block of its own, a mutex, any object) is refused, and then no
// token leaves the launcher and the game is never told they are ready. Only
// the user the launcher runs as can open the block. The tokens stay in it
// from the game's request until the game closes the launcher (the game may
// read them while it handles WM_GAME_TOKEN_READY or later), and are wiped
// then and whenever the block is released.
//
// Everything here runs on the user-interface thread, except Launch, which the
// update worker may call at the end of an automatic run.

#include <windows.h>

#include <cstdint>

#include "framework/Handle.h"

namespace quiv {

constexpr std::size_t kHandoffTokenSize = 12;
constexpr char kSharedBlockName[] = "SHARE_CLIENT_UPDATER";

// What the command line gave the launcher for the game.
struct HandoffTokens {
    std::uint8_t token1[kHandoffTokenSize] = {};  // encoded
    std::uint8_t token2[kHandoffTokenSize] = {};  // encoded
    std::int32_t gameArgument = -1;
};

class GameHandoff {
public:
    enum class BlockOutcome {
        Created,
        Existed,    // another process made a block of that name first
        NameTaken,  // another kind of object holds the name
        Failed,     // the block, its security or its view could not be made
    };

    GameHandoff() = default;
    ~GameHandoff() { ReleaseSharedBlock(); }
    GameHandoff(const GameHandoff&) = delete;
    GameHandoff& operator=(const GameHandoff&) = delete;

    // The 128-byte block, created when the window is.
    BlockOutcome CreateSharedBlock();
    bool HasSharedBlock() const { return static_cast<bool>(m_view); }
    // Wipes the tokens, then unmaps and closes the block.
    void ReleaseSharedBlock();
    // Zeroes the block, so the tokens are gone from it.
    void ClearTokens();

    // Whether the game executable is in baseDir.
    static bool GameExists(const char* baseDir);
    // Asks the shell to open the game; owner is the launcher's window.
    static void Launch(const char* baseDir, std::int32_t currentVersion, std::int32_t gameArgument, HWND owner);

    // WM_GAME_TOKEN_REQUEST: writes the tokens into the block and tells the
    // game's window; the game's answer, or 0 when it has no window. Without
    // a block nothing is written or sent, and the result is 0.
    LRESULT OnTokenRequest(const HandoffTokens& tokens);

private:
    CFileMapping m_block;
    CMappedView m_view;  // declared after the mapping: unmapped before it is closed
};

}  // namespace quiv
