#include "ui/ProgressBarMath.h"
#include "ui/WindowGeometry.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace quiv::ui;

TEST(ProgressBarMath, FilledWidthAndPercent) {
    struct Case {
        int position, lower, upper, width;
        int filled;
        const char* text;
    };
    const Case cases[] = {
        {37, 0, 100, 240, 88, "37%"},       // 88.8 truncated
        {0, 0, 100, 240, 0, "0%"},
        {100, 0, 100, 240, 240, "100%"},
        {150, 0, 100, 240, 360, "150%"},    // past the right edge
        {29, 0, 100, 240, 69, "28%"},       // 0.29 * 100 is just below 29
        {57, 0, 100, 240, 136, "56%"},
        {58, 0, 100, 240, 139, "57%"},
        {2, 0, 100, 50, 1, "2%"},
        {3, 0, 100, 50, 1, "3%"},           // same width as 2: no repaint
        {-20, 0, 100, 240, -48, "-20%"},
        {15, 10, 20, 100, 50, "50%"},
        {5, 5, 5, 240, 0, "0%"},            // empty range
        {7, 9, 3, 240, 0, "0%"},            // reversed range
        {INT_MAX, 0, 1, 240, INT_MAX, "2147483647%"},  // kept in range
        {INT_MIN, 0, 1, 240, INT_MIN, "-2147483648%"},
        {INT_MAX, INT_MIN, INT_MAX, 240, 240, "100%"}, // no overflow in the span
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << " in " << c.lower << ".." << c.upper);
        EXPECT_EQ(BarFilledWidth(c.position, c.lower, c.upper, c.width), c.filled);
        EXPECT_EQ(BarPercentText(c.position, c.lower, c.upper), c.text);
    }
}

TEST(ProgressBarMath, EveryPercentOfTheLauncherBar) {
    // On 0..100 every position reads as itself except 29, 57 and 58, and on the
    // 240-pixel bar every step of 1 changes the filled width.
    int previousWidth = -1;
    for (int p = 0; p <= 100; ++p) {
        int expected = p == 29 ? 28 : p == 57 ? 56 : p == 58 ? 57 : p;
        EXPECT_EQ(BarPercentText(p, 0, 100), std::to_string(expected) + "%") << p;
        int w = BarFilledWidth(p, 0, 100, 240);
        EXPECT_NE(w, previousWidth) << p;
        previousWidth = w;
    }
}

TEST(ProgressBarMath, TextCopyIsAlwaysTerminated) {
    struct Case {
        const char* text;
        std::size_t bufferSize;
        std::size_t copied;
        const char* expected;
    };
    const Case cases[] = {
        {"Hello", 16, 5, "Hello"},
        {"Hello", 6, 5, "Hello"},   // exactly fits with its NUL
        {"Hello", 5, 4, "Hell"},    // full buffer: cut, still terminated
        {"Hello", 1, 0, ""},
        {"", 8, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<char> buffer(c.bufferSize + 4, 'X');
        EXPECT_EQ(CopyBarText(c.text, buffer.data(), c.bufferSize), c.copied) << c.text << " " << c.bufferSize;
        EXPECT_STREQ(buffer.data(), c.expected);
        EXPECT_EQ(buffer[c.bufferSize], 'X') << "wrote past the buffer";
    }
    char untouched = 'X';
    EXPECT_EQ(CopyBarText("abc", &untouched, 0), 0u);
    EXPECT_EQ(untouched, 'X');
}

TEST(WindowGeometry, BlinkCycle) {
    // Timer periods from the start (index 1, hidden) and whether the picture
    // shows during each period; the first timer runs with 3000 ms.
    std::int32_t index = 1;
    std::uint8_t hidden = 1;
    std::vector<int> shownAt;
    int clock = 3000;  // the first step fires after the initial 3000 ms
    int shownTime = 0, shownCount = 0;
    const int expectedPeriods[] = {150, 4000, 100, 300, 100, 3000, 150, 4000, 100, 300, 100, 3000};
    for (int period : expectedPeriods) {
        EXPECT_EQ(BlinkStep(index, hidden), period);
        if (!hidden) {
            shownAt.push_back(clock);
            shownTime += period;
            ++shownCount;
        }
        clock += period;
    }
    EXPECT_EQ(shownAt.front(), 3000);
    EXPECT_EQ(shownAt, (std::vector<int>{3000, 7150, 7550, 10650, 14800, 15200}));
    // One cycle of 7650 ms shows the picture three times, 350 ms in all.
    EXPECT_EQ(shownCount, 6);
    EXPECT_EQ(shownTime, 2 * 350);
    EXPECT_EQ(3000 + 150 + 4000 + 100 + 300 + 100, 7650);
}

TEST(WindowGeometry, BlinkIndexOutOfRangeRestarts) {
    std::int32_t index = 17;
    std::uint8_t hidden = 0;
    EXPECT_EQ(BlinkStep(index, hidden), 3000);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(hidden, 1);
}

TEST(WindowGeometry, DockDistance) {
    struct Case {
        int dx, dy;
        bool near;
    };
    const Case cases[] = {
        {0, 0, true},   {9, 9, true},    {-9, -9, true},  {9, -9, true},
        {10, 0, false}, {0, 10, false},  {-10, 0, false}, {0, -10, false},
        {10, 10, false}, {9, 10, false}, {100, 0, false},
    };
    for (const Case& c : cases) {
        // Around the main window's lower-left corner at (300, 400).
        EXPECT_EQ(IsNearDockPoint(300 + c.dx, 400 + c.dy, 300, 400), c.near) << c.dx << "," << c.dy;
    }
}

TEST(WindowGeometry, NewsWindowHitAreas) {
    struct Case {
        int x, y;
        NewsHit hit;
    };
    const Case cases[] = {
        {439, 10, NewsHit::FoldButton}, {434, 7, NewsHit::FoldButton}, {444, 16, NewsHit::FoldButton},
        {433, 10, NewsHit::TitleStrip}, {439, 17, NewsHit::TitleStrip}, {445, 10, NewsHit::TitleStrip},
        {439, 6, NewsHit::TitleStrip},  {0, 0, NewsHit::TitleStrip},    {451, 26, NewsHit::TitleStrip},
        {2, 100, NewsHit::None},        {200, 27, NewsHit::None},       {452, 10, NewsHit::None},
    };
    for (const Case& c : cases) EXPECT_EQ(HitTestNewsWindow(c.x, c.y), c.hit) << c.x << "," << c.y;
}

}  // namespace
