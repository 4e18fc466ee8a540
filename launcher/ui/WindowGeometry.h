#pragma once
// Geometry of the two skinned windows that does not need the system: the
// blink cycle of the main window, the docking test between the windows and
// the hit areas of the news window's title strip.

#include <cstdint>

namespace quiv::ui {

// Timer periods of the blink animation in milliseconds, used in turn.
extern const std::int32_t g_anBlinkPeriods[6];
// The animation's state, one for the process: the index of the next period
// and whether the picture is hidden.
extern std::int32_t g_nBlinkIndex;
extern std::uint8_t g_bBlinkHidden;

// One blink step: returns the period for the next timer (g_anBlinkPeriods[index]),
// advances index cyclically and toggles hidden. Starting from index 1 with the
// picture hidden, the picture stays hidden 3000 ms, shows 150 ms, hides
// 4000 ms, shows 100 ms, hides 300 ms, shows 100 ms, and so on.
std::int32_t BlinkStep(std::int32_t& index, std::uint8_t& hidden);

// Whether the point (x, y) lies less than 10 pixels, both horizontally and
// vertically, from the dock point (dockX, dockY).
bool IsNearDockPoint(std::int32_t x, std::int32_t y, std::int32_t dockX, std::int32_t dockY);

enum class NewsHit { None, FoldButton, TitleStrip };

// What a click at client point (x, y) of the news window does.
NewsHit HitTestNewsWindow(std::int32_t x, std::int32_t y);

}  // namespace quiv::ui
