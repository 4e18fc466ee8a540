/*
 * Pure integer tests for two windows; BlinkStep works on state the caller passes by reference.
 */
#include "ui/WindowGeometry.h"

namespace quiv::ui {

const std::int32_t g_anBlinkPeriods[6] = {3000, 150, 4000, 100, 300, 100};
std::int32_t g_nBlinkIndex = 1;
std::uint8_t g_bBlinkHidden = 1;

std::int32_t BlinkStep(std::int32_t& index, std::uint8_t& hidden) {
    // An index outside 0 to 5 restarts the cycle, so the table is never read out of bounds.
    if (index < 0 || index >= 6) index = 0;
    const std::int32_t period = g_anBlinkPeriods[index];
    if (++index == 6) index = 0;
    hidden = hidden ? 0 : 1;
    return period;
}

bool IsNearDockPoint(std::int32_t x, std::int32_t y, std::int32_t dockX, std::int32_t dockY) {
    constexpr std::int32_t kDockDistance = 10;
    return dockX - kDockDistance < x && x < dockX + kDockDistance &&
           dockY - kDockDistance < y && y < dockY + kDockDistance;
}

NewsHit HitTestNewsWindow(std::int32_t x, std::int32_t y) {
    // The button lies inside the strip, so it is tested first.
    if (433 < x && x < 445 && 6 < y && y < 17) return NewsHit::FoldButton;
    if (x < 452 && y < 27) return NewsHit::TitleStrip;
    return NewsHit::None;
}

}  // namespace quiv::ui
