#pragma once
// The window messages of the launcher, all numbered from WM_USER (1024) and
// delivered to the main window except WM_GAME_TOKEN_READY, which goes to the
// game; the main window's timers; the sizes of the two text tables.

#include <cstdint>

namespace quiv {

constexpr unsigned kWindowMessageBase = 0x0400;  // WM_USER

}  // namespace quiv

constexpr unsigned WM_LINK_CONNECTED = quiv::kWindowMessageBase + 1;        // 1025
constexpr unsigned WM_LINK_CLOSED = quiv::kWindowMessageBase + 2;           // 1026
constexpr unsigned WM_GAME_TOKEN_REQUEST = quiv::kWindowMessageBase + 5;    // 1029
constexpr unsigned WM_GAME_TOKEN_READY = quiv::kWindowMessageBase + 6;      // 1030, sent to the game
constexpr unsigned WM_GAME_CLOSE_LAUNCHER = quiv::kWindowMessageBase + 7;   // 1031
constexpr unsigned WM_NEWS_DOCK_STATE = quiv::kWindowMessageBase + 100;     // 1124
constexpr unsigned WM_OPTIMIZE_ARCHIVE = quiv::kWindowMessageBase + 102;    // 1126
constexpr unsigned WM_UPDATE_FINISHED = quiv::kWindowMessageBase + 777;     // 1801
constexpr unsigned WM_UPDATE_PROGRESS = quiv::kWindowMessageBase + 778;     // 1802

// Timers of the main window.
constexpr std::uintptr_t kDrainTimer = 0;
constexpr std::uintptr_t kBlinkTimer = 5;

constexpr int kMessageSlots = 30;
constexpr int kMessageSlotSize = 256;
constexpr int kOptionSlots = 30;
constexpr int kOptionSlotSize = 32;
