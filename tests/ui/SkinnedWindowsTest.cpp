// The skinned interface pieces on the real Win32 calls under Wine: window
// outlines, the launcher's pictures, image buttons, the progress bar, the
// news window and the options dialog.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <ole2.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <zlib.h>

#include "ProcessDriver.h"
#include "TempDir.h"
#include "UiTestSupport.h"
#include "archive/ResourceArchive.h"
#include "LauncherWindowAccess.h"
#include "ui/LauncherWindow.h"
#include "framework/Controls.h"
#include "resources/resource.h"
#include "ui/NewsWindow.h"
#include "ui/OptionsDialog.h"
#include "ui/RegionFromBitmap.h"
#include "ui/SkinProgressCtrl.h"

namespace {

using namespace quiv::uitest;

// Initialising this constant runs the setup before main, and so before any test. The common
// controls must be registered by then, or creating a progress bar or a dialog with sliders would
// fail. The returned value only gives the constant something to hold.
const bool g_started = [] {
    ::OleInitialize(nullptr);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&controls);
    return true;
}();

// Under Wine without a window manager every top-level window that leaves the
// screen costs two seconds, so the tests share one host window for the whole
// program and give each test its own child controls.
HostWindow& SharedHost() {
    // Created on first use and never deleted, so no window is torn down during static destruction
    // at exit.
    static HostWindow* host = new HostWindow(0, 0, 452, 284);
    return *host;
}

// Lets Region own a GDI region and release it on every way out of a test, including a failed
// ASSERT. A region handed to SetWindowRgn belongs to the system and must not be kept in one.
struct RegionDeleter {
    void operator()(HRGN r) const { ::DeleteObject(r); }
};
using Region = std::unique_ptr<std::remove_pointer_t<HRGN>, RegionDeleter>;

// Builds the expected shape without the code under test: the rectangles follow an RGNDATAHEADER in
// one buffer, the layout ExtCreateRegion takes. The buffer starts zeroed, so the header fields not
// set here stay zero.
Region RegionOfRects(const std::vector<RECT>& rects) {
    std::vector<char> data(sizeof(RGNDATAHEADER) + rects.size() * sizeof(RECT));
    auto* header = reinterpret_cast<RGNDATAHEADER*>(data.data());
    header->dwSize = sizeof(RGNDATAHEADER);
    header->iType = RDH_RECTANGLES;
    header->nCount = static_cast<DWORD>(rects.size());
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!rects.empty()) std::memcpy(data.data() + sizeof(RGNDATAHEADER), rects.data(), rects.size() * sizeof(RECT));
    return Region(::ExtCreateRegion(nullptr, static_cast<DWORD>(data.size()), reinterpret_cast<RGNDATA*>(data.data())));
}

// LR_CREATEDIBSECTION keeps the bitmap in its stored colour depth instead of converting it to the
// screen's, which the depth checks rely on. The caller deletes the returned bitmap.
HBITMAP LoadSection(UINT id) {
    return static_cast<HBITMAP>(
        ::LoadImageA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
}

// ---------------------------------------------------------------- outlines

TEST(RegionFromBitmap, SmallPictures) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        BOOL keepOthers;
        std::vector<RECT> expected;
    };
    const Case cases[] = {
        {"black everywhere: empty", {"....", "...."}, TRUE, {}},
        {"no black: the whole picture", {"####", "####", "####"}, TRUE, {{0, 0, 4, 3}}},
        {"alternating row", {"#.#.#"}, TRUE, {{0, 0, 1, 1}, {2, 0, 3, 1}, {4, 0, 5, 1}}},
        {"RGB(0,0,1) belongs to it", {"..b.", "...."}, TRUE, {{2, 0, 3, 1}}},
        {"rows are counted from the top", {"#...", "...#"}, TRUE, {{0, 0, 1, 1}, {3, 1, 4, 2}}},
        {"flag 0: the black pixels", {"#..#"}, FALSE, {{1, 0, 3, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HBITMAP picture = MakePicture(c.rows);
        ASSERT_NE(picture, nullptr);
        Region region(RegionFromBitmap(picture, RGB(0, 0, 0), c.keepOthers));
        ASSERT_TRUE(region);
        RECT box{};
        if (c.expected.empty()) {
            // An all-black picture still yields a valid region handle, only with nothing in it;
            // this differs from the null result for a null picture.
            EXPECT_EQ(::GetRgnBox(region.get(), &box), NULLREGION);
        } else {
            Region expected = RegionOfRects(c.expected);
            // EqualRgn compares the covered area and not the rectangles behind it, so the single 4
            // x 3 rectangle expected for the full picture also matches three runs of one row each.
            EXPECT_TRUE(::EqualRgn(region.get(), expected.get()));
        }
        ::DeleteObject(picture);
    }
}

TEST(RegionFromBitmap, NullPictureGivesNoRegion) { EXPECT_EQ(RegionFromBitmap(nullptr, 0, TRUE), nullptr); }

TEST(RegionFromBitmap, ManyRunsGiveTheSameRegionAsOneBatch) {
    // 452 x 283 in stripes of 1 to 16 pixels: about 5000 rectangles, more
    // than two batches of 2000.
    auto lit = [](int x, int y) { return ((x + y * 5) / (1 + (y % 16))) % 2 == 0; };
    HBITMAP picture = MakePicture(452, 283, [&](int x, int y) -> std::uint32_t { return lit(x, y) ? 0x8040C0 : 0; });
    std::vector<RECT> runs;
    // Finds the runs again with a plain scan, to compare against. Row 0 has stripes one pixel wide
    // and alone gives 226 runs; the stripes widen by a pixel per row up to row 15, then start
    // over.
    for (int y = 0; y < 283; ++y) {
        for (int x = 0; x < 452;) {
            if (!lit(x, y)) { ++x; continue; }
            const int x0 = x;
            while (x < 452 && lit(x, y)) ++x;
            // At this point x is the first unlit column or the width, which is the exclusive right
            // edge a RECT needs.
            runs.push_back({x0, y, x, y + 1});
        }
    }
    // Guards the test itself: with 4000 runs or fewer the picture would not go beyond two full
    // batches.
    ASSERT_GT(runs.size(), 4000u);
    Region expected = RegionOfRects(runs);
    Region region(RegionFromBitmap(picture, RGB(0, 0, 0), TRUE));
    ASSERT_TRUE(region);
    EXPECT_TRUE(::EqualRgn(region.get(), expected.get()));
    ::DeleteObject(picture);
}

TEST(LauncherPictures, SizesAndDepths) {
    struct Case {
        UINT id;
        int width, height, bits;
    };
    std::vector<Case> cases = {
        {IDB_SKIN_0, 452, 283, 24}, {IDB_SKIN_1, 452, 283, 24},  {IDB_BLINK_0, 41, 15, 24},
        {IDB_BLINK_1, 41, 12, 24},  {IDB_NEWS_FOLDED, 452, 27, 24}, {IDB_NEWS_OPEN, 452, 320, 24},
    };
    const UINT firstSets[2] = {IDB_RUN_NORMAL, IDB_RUN_NORMAL_ENG};
    const int depths[2] = {16, 32};
    for (int set = 0; set < 2; ++set) {
        for (int i = 0; i < 9; ++i) {
            // Adding i to the first id relies on the nine pictures of a set having consecutive
            // resource ids. The first three are 104 pixels wide, the other six 67.
            cases.push_back({firstSets[set] + i, i < 3 ? 104 : 67, 38, depths[set]});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bitmap " << c.id);
        HBITMAP picture = LoadSection(c.id);
        ASSERT_NE(picture, nullptr);
        BITMAP bm{};
        ::GetObjectA(picture, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, c.width);
        EXPECT_EQ(bm.bmHeight, c.height);
        EXPECT_EQ(bm.bmBitsPixel, c.bits);
        ::DeleteObject(picture);
    }
    // LoadIcon returns a shared icon, so nothing has to be destroyed here.
    EXPECT_NE(::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_LAUNCHER)), nullptr);
}

TEST(LauncherPictures, WindowOutlines) {
    // Each window picture is cut to a shape: its corners are outside, its
    // middle and the places of the controls inside.
    struct Case {
        UINT id;
        // Points are picture coordinates counted from the top left. The outside points are the
        // outermost pixels, such as {451, 319} in the 452 x 320 picture, so the corner pixels
        // themselves have to be black.
        std::vector<POINT> inside, outside;
    };
    const Case cases[] = {
        {IDB_SKIN_0, {{226, 150}, {17, 176}, {256, 189}, {20, 201}, {10, 228}, {265, 265}}, {{0, 0}, {451, 0}, {0, 282}}},
        {IDB_SKIN_1, {{226, 150}, {17, 176}, {256, 189}, {20, 201}, {10, 228}, {265, 265}}, {{0, 0}, {451, 0}, {0, 282}}},
        {IDB_NEWS_OPEN, {{226, 10}, {5, 27}, {446, 300}, {439, 10}}, {{0, 0}, {451, 319}}},
        {IDB_NEWS_FOLDED, {{226, 10}, {439, 10}}, {{0, 0}, {451, 26}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bitmap " << c.id);
        HBITMAP picture = LoadSection(c.id);
        Region region(RegionFromBitmap(picture, RGB(0, 0, 0), TRUE));
        ASSERT_TRUE(region);
        for (POINT p : c.inside) EXPECT_TRUE(::PtInRegion(region.get(), p.x, p.y)) << p.x << "," << p.y;
        for (POINT p : c.outside) EXPECT_FALSE(::PtInRegion(region.get(), p.x, p.y)) << p.x << "," << p.y;
        ::DeleteObject(picture);
    }
}

TEST(LauncherPictures, BlinkPicturesDifferFromTheSkinOnlyAtTheEyes) {
    // The blink picture replaces the skin's pixels under it: beside the eyes
    // it must match the skin, or the animation would show a seam.
    const struct {
        UINT skin, blink;
        // Top left corner of the blink picture within the skin; pixel (0, 0) of IDB_BLINK_0 is
        // compared with (303, 63) of IDB_SKIN_0.
        int x, y;
    } cases[] = {{IDB_SKIN_0, IDB_BLINK_0, 303, 63}, {IDB_SKIN_1, IDB_BLINK_1, 356, 78}};
    for (const auto& c : cases) {
        HBITMAP skin = LoadSection(c.skin), blink = LoadSection(c.blink);
        Pixels s = BitmapPixels(skin), b = BitmapPixels(blink);
        int differing = 0;
        for (int y = 0; y < b.height; ++y) {
            for (int x = 0; x < b.width; ++x) {
                // Only the first and last columns have to match. The top and bottom rows may
                // differ from the skin between them.
                const bool edge = x == 0 || x == b.width - 1;
                if (edge) EXPECT_EQ(b.At(x, y), s.At(c.x + x, c.y + y)) << x << "," << y;
                differing += b.At(x, y) != s.At(c.x + x, c.y + y);
            }
        }
        // A blink picture identical to the skin would pass the edge check as well, so a minimum
        // number of changed pixels is required.
        EXPECT_GT(differing, 20) << "the eyes do not close";
        ::DeleteObject(skin);
        ::DeleteObject(blink);
    }
}

// ------------------------------------------------------------ image buttons

TEST(CBitmapButton, ShowsThePictureOfItsState) {
    HostWindow& host = SharedHost();
    HWND hwnd = ::CreateWindowExA(0, "BUTTON", "b", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 10, 10, 104, 38, host.hwnd(),
                                  reinterpret_cast<HMENU>(7), ::GetModuleHandleA(nullptr), nullptr);
    CBitmapButton button;
    ASSERT_TRUE(button.SubclassWindow(hwnd));
    // The third picture, the one for the focused state, is left out on purpose: the focus check
    // below depends on the button falling back to the normal picture.
    ASSERT_TRUE(button.LoadBitmaps(IDB_RUN_NORMAL, IDB_RUN_PRESSED, 0, IDB_RUN_DISABLED));
    // The host is a plain window that does not pass WM_DRAWITEM on; draw as
    // the dialog's reflection would, with the button's real state.
    auto draw = [&] {
        HDC dc = ::GetDC(hwnd);
        DRAWITEMSTRUCT item{};
        item.CtlType = ODT_BUTTON;
        item.CtlID = 7;
        item.itemAction = ODA_DRAWENTIRE;
        item.hwndItem = hwnd;
        item.hDC = dc;
        ::GetClientRect(hwnd, &item.rcItem);
        // The state is read from the real window instead of being passed in, so the same lambda
        // follows each SetFocus, BM_SETSTATE and EnableWindow call made between the checks.
        const LRESULT state = ::SendMessageA(hwnd, BM_GETSTATE, 0, 0);
        if (state & BST_PUSHED) item.itemState |= ODS_SELECTED;
        if (!::IsWindowEnabled(hwnd)) item.itemState |= ODS_DISABLED;
        if (::GetFocus() == hwnd) item.itemState |= ODS_FOCUS;
        button.DrawItem(&item);
        ::ReleaseDC(hwnd, dc);
        ::ValidateRect(hwnd, nullptr);
        return WindowPixels(hwnd, {0, 0, 104, 38});
    };
    const Pixels normal = BitmapPixels(button.m_bitmap);
    const Pixels pressed = BitmapPixels(button.m_bitmapSel);
    const Pixels disabled = BitmapPixels(button.m_bitmapDisabled);
    // If two of the pictures were equal, the comparisons below could pass with the wrong one on
    // screen.
    ASSERT_FALSE(normal == pressed);
    ASSERT_FALSE(normal == disabled);

    EXPECT_TRUE(draw() == normal);
    ::SetFocus(hwnd);
    EXPECT_TRUE(draw() == normal) << "no focus picture: focused shows normal";
    ::SendMessageA(hwnd, BM_SETSTATE, TRUE, 0);
    EXPECT_TRUE(draw() == pressed);
    ::SendMessageA(hwnd, BM_SETSTATE, FALSE, 0);
    ::EnableWindow(hwnd, FALSE);
    // The push was released before the button was disabled, so the selected flag is no longer set
    // and cannot influence which picture is chosen.
    EXPECT_TRUE(draw() == disabled);
    EXPECT_FALSE(button.LoadBitmaps(IDB_RUN_NORMAL, 9999)) << "a missing picture is reported";
    // Detaches the local object first, so that the messages sent while the window is destroyed no
    // longer pass through it.
    button.UnsubclassWindow();
    ::DestroyWindow(hwnd);
}

// --------------------------------------------------------------- progress bar

class ProgressBar : public ::testing::Test {
protected:
    // Puts a bar of 240 x 14 pixels with the range 0..100 on the shared host, so one step of the
    // position is worth 2.4 pixels. The expected widths in the tests follow from that.
    void SetUp() override {
        hwnd = ::CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, 10, 10, 240, 14, host.hwnd(),
                                 reinterpret_cast<HMENU>(1001), ::GetModuleHandleA(nullptr), nullptr);
        ASSERT_TRUE(bar.SubclassWindow(hwnd));
        bar.SetBackColour(0xFFFFFF);
        bar.SetBarColour(0xDF56E4);
        bar.SetBarRange(0, 100);
    }
    // The window outlives the subclassing but not the fixture: it is detached from bar and then
    // destroyed, so the next test finds the shared host without it.
    void TearDown() override {
        bar.UnsubclassWindow();
        ::DestroyWindow(hwnd);
    }
    Pixels Shown(int width = 240) { return WindowPixels(hwnd, {0, 0, width, 14}); }

    HostWindow& host = SharedHost();
    HWND hwnd = nullptr;
    SkinProgressCtrl bar;
};

TEST_F(ProgressBar, FilledWidthFollowsThePosition) {
    // White reads the same whichever way round red and blue are stored, so only the bar colour
    // goes through Rgb.
    const std::uint32_t barColour = Rgb(0xDF56E4), backColour = 0xFFFFFF;
    struct Case {
        int position, width;
    };
    // Widths are truncated: 99 gives 237.6 and so 237. Position 150 gives 360, wider than the
    // window, and every column shows the bar colour. The order matters too, since going from 37
    // back to 0 shows that a shrinking bar is painted over.
    const Case cases[] = {{37, 88}, {0, 0}, {100, 240}, {150, 360}, {1, 2}, {99, 237}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        bar.SetBarPosition(c.position);
        EXPECT_EQ(bar.GetBarWidth(), c.width);
        const Pixels p = Shown();
        // The top row carries no text: bar colour left of the edge, back colour right of it.
        for (int x = 0; x < 240; ++x) ASSERT_EQ(p.At(x, 0), x < c.width ? barColour : backColour) << "x " << x;
    }
}

TEST_F(ProgressBar, TextColourChangesExactlyAtTheEdge) {
    const std::uint32_t onBar = Rgb(0xC8C8C8), onBack = Rgb(0x3C3C3C);
    // These positions put the edge at 120, 115 and 124, within the text in the middle of the bar,
    // so that it splits in different places.
    for (int position : {50, 48, 52}) {
        SCOPED_TRACE(position);
        bar.SetBarPosition(position);
        const int edge = bar.GetBarWidth();
        const Pixels p = Shown();
        // The checks on single pixels only forbid the wrong colour and would pass on a bar without
        // text. Counting the right colour on each side proves that text is there.
        int ownLeft = 0, ownRight = 0;
        for (int y = 0; y < 14; ++y) {
            for (int x = 0; x < 240; ++x) {
                const std::uint32_t c = p.At(x, y);
                if (x < edge) {
                    EXPECT_NE(c, onBack) << x << "," << y;
                    ownLeft += c == onBar;
                } else {
                    EXPECT_NE(c, onBar) << x << "," << y;
                    ownRight += c == onBack;
                }
            }
        }
        EXPECT_GT(ownLeft, 0) << "text over the bar";
        EXPECT_GT(ownRight, 0) << "text over the back";
    }
}

TEST_F(ProgressBar, RepaintsOnlyWhenTheWidthChanges) {
    ::MoveWindow(hwnd, 10, 10, 50, 14, TRUE);
    // At 50 pixels wide, positions 2 and 3 fill 1.0 and 1.5 pixels, both truncated to 1. The
    // return value is the previous position, here the initial 0.
    EXPECT_EQ(bar.SetBarPosition(2), 0);
    const Pixels at2 = Shown(50);
    // The position is stored even though nothing is repainted, which is why the forced repaint
    // further down can show the new percentage.
    EXPECT_EQ(bar.SetBarPosition(3), 2);
    EXPECT_EQ(bar.GetBarWidth(), 1);
    EXPECT_TRUE(Shown(50) == at2) << "same width: the old percentage stays";
    ::InvalidateRect(hwnd, nullptr, FALSE);
    ::UpdateWindow(hwnd);
    EXPECT_FALSE(Shown(50) == at2) << "a repaint shows 3%";
    // A size change forces the next position change to repaint.
    ::MoveWindow(hwnd, 10, 10, 50, 14, TRUE);
    ::MoveWindow(hwnd, 10, 10, 240, 14, TRUE);
    ::ValidateRect(hwnd, nullptr);
    // No position within the range gives a width of -1, so the next call sees a change even when
    // the position stays at 3. On 240 pixels that position fills 7.2, cut to 7.
    EXPECT_EQ(bar.GetBarWidth(), -1);
    bar.SetBarPosition(3);
    EXPECT_EQ(bar.GetBarWidth(), 7);
}

TEST_F(ProgressBar, WindowTextReplacesThePercentage) {
    bar.SetBarPosition(37);
    const Pixels percent = Shown();
    ::ValidateRect(hwnd, nullptr);
    ::SetWindowTextA(hwnd, "Wait");
    // GetUpdateRect is used only to ask whether a paint is pending. ValidateRect cleared the
    // update area just before the text was set, so anything found now comes from the new text.
    RECT update{};
    EXPECT_TRUE(::GetUpdateRect(hwnd, &update, FALSE)) << "a new text invalidates";
    ::UpdateWindow(hwnd);
    EXPECT_FALSE(Shown() == percent);
    ::SetWindowTextA(hwnd, "Wait");
    // UpdateWindow has painted the first text by now, so an update area here could only come from
    // setting the same text again.
    EXPECT_FALSE(::GetUpdateRect(hwnd, &update, FALSE)) << "the same text does not";
    ::SetWindowTextA(hwnd, "");
    ::UpdateWindow(hwnd);
    EXPECT_TRUE(Shown() == percent) << "an empty text brings the percentage back";
}

TEST_F(ProgressBar, TextRequestsAreBoundedAndTerminated) {
    ::SetWindowTextA(hwnd, "Hello");
    struct Case {
        // The size counts the terminator while the returned length does not: 6 bytes hold all of
        // "Hello", and 5 bytes hold "Hell".
        int size;
        int length;
        const char* text;
    };
    const Case cases[] = {{16, 5, "Hello"}, {6, 5, "Hello"}, {5, 4, "Hell"}, {1, 0, ""}};
    for (const Case& c : cases) {
        char buffer[32];
        // The filler makes a write at buffer[size], the first byte outside the stated size, show
        // up.
        std::memset(buffer, 'X', sizeof buffer);
        const LRESULT n = ::SendMessageA(hwnd, WM_GETTEXT, c.size, reinterpret_cast<LPARAM>(buffer));
        EXPECT_EQ(n, c.length) << c.size;
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(buffer[c.size], 'X') << "wrote past the buffer";
    }
    // With a size of zero there is no room even for a terminator, so the byte must stay as it was.
    char untouched = 'X';
    EXPECT_EQ(::SendMessageA(hwnd, WM_GETTEXT, 0, reinterpret_cast<LPARAM>(&untouched)), 0);
    EXPECT_EQ(untouched, 'X');
}

TEST_F(ProgressBar, EmptyRangeDrawsNothingAndStillAnswersThePaint) {
    bar.SetBarRange(5, 5);
    // The returned 0 is the earlier position: setting the range to 5..5 has not moved it.
    EXPECT_EQ(bar.SetBarPosition(5), 0);
    EXPECT_EQ(bar.GetBarWidth(), 0);
    ::InvalidateRect(hwnd, nullptr, FALSE);
    ::UpdateWindow(hwnd);
    RECT update{};
    // A paint handler that returns without validating the window leaves the update area in place,
    // and Windows would keep sending WM_PAINT. Skipping the drawing for an empty range must
    // therefore still finish the paint.
    EXPECT_FALSE(::GetUpdateRect(hwnd, &update, FALSE));
}

TEST_F(ProgressBar, PositionFromAnotherThreadWhileTheWindowThreadWaits) {
    // The update worker moves the bar while the window's thread may be
    // waiting for the worker: the call must not wait for the paint.
    struct Call {
        SkinProgressCtrl* bar;
        // Starts at -2, which is neither the expected 10 nor the -1 returned when there is no
        // window, so a call that never stored its result is noticed.
        std::int32_t previous;
        static DWORD WINAPI Run(LPVOID p) {
            auto* call = static_cast<Call*>(p);
            call->previous = call->bar->SetBarPosition(60);
            return 0;
        }
    } call{&bar, -2};
    bar.SetBarPosition(10);
    HANDLE thread = ::CreateThread(nullptr, 0, &Call::Run, &call, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // While this thread waits it handles no messages, so a worker that sent one to the window or
    // painted synchronously would be stuck until the timeout.
    const DWORD waited = ::WaitForSingleObject(thread, 5000);  // no message pumping here
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "SetBarPosition waited for the window's thread";
    // Reached only if the worker is blocked. Pumping messages lets it finish, because the wait
    // below has no timeout and both call and bar must stay alive until the thread has ended.
    if (waited != WAIT_OBJECT_0) Pump(500);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    EXPECT_EQ(call.previous, 10);
    // 60 percent of 240 is 144. The width is already updated here, before the window has painted
    // it.
    EXPECT_EQ(bar.GetBarWidth(), 144);
    ::UpdateWindow(hwnd);
    // Column 143 is the last one of the bar and 144 the first of the back.
    EXPECT_EQ(Shown().At(143, 0), Rgb(0xDF56E4)) << "the owning thread painted the new width";
    EXPECT_EQ(Shown().At(144, 0), 0xFFFFFFu);
}

TEST(ProgressBarWithoutWindow, SetPositionReportsMinusOne) {
    SkinProgressCtrl bar;
    // -1 tells the caller that there is no window, and the position given is not kept.
    EXPECT_EQ(bar.SetBarPosition(10), -1);
    EXPECT_EQ(bar.GetBarPosition(), 0);
}

// ---------------------------------------------------------- shared fixture

// A main window object (its window is never created) that gives the
// dialogs their base directory, texts and version.
class WithMainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        main = std::make_unique<LauncherWindow>(dir.Root().string());
        std::strcpy(LauncherWindowAccess::NewsUrl(*main), "about:blank");
    }
    std::string Settings() const { return dir.Path("VeltoBrask.ini"); }
    void WriteSettings(const std::string& text) const { std::ofstream(Settings(), std::ios::binary) << text; }
    std::string ReadSettings() const {
        std::ifstream in(Settings(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    quiv::test::TempDir dir;
    // Declared after dir and so destroyed before it.
    std::unique_ptr<LauncherWindow> main;
};

// ---------------------------------------------------------------- news window

// One news window for the whole suite (see SharedHost); the last case
// destroys it.
class News : public WithMainWindow {
protected:
    void SetUp() override {
        WithMainWindow::SetUp();
        if (!s_news) {
            s_news = new NewsWindow();
            LauncherWindowAccess::News(*main) = s_news;
            ASSERT_TRUE(s_news->Create(CWnd::FromHandle(host.hwnd()), LauncherWindowAccess::NewsUrl(*main), &LauncherWindowAccess::News(*main)));
            Pump(100);
        }
        LauncherWindowAccess::News(*main) = s_news;
        s_news->SetOwnerSlot(&LauncherWindowAccess::News(*main));
        news = s_news;
    }
    RECT Box() const {
        HRGN r = ::CreateRectRgn(0, 0, 0, 0);
        RECT box{};
        if (::GetWindowRgn(news->m_hWnd, r) != ERROR) ::GetRgnBox(r, &box);
        ::DeleteObject(r);
        return box;
    }
    bool Folded() const { return Box().bottom <= 27; }
    bool DragQueued() {
        MSG msg;
        return ::PeekMessageA(&msg, news->m_hWnd, WM_NCLBUTTONDOWN, WM_NCLBUTTONDOWN, PM_REMOVE) &&
               msg.wParam == HTCAPTION;
    }
    void Click(int x, int y) { ::SendMessageA(news->m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y)); }

    HostWindow& host = SharedHost();
    NewsWindow* news = nullptr;
    static NewsWindow* s_news;
};
NewsWindow* News::s_news = nullptr;

TEST_F(News, OpensDockedUnderItsOwner) {
    RECT owner{}, mine{};
    ::GetWindowRect(host.hwnd(), &owner);
    ::GetWindowRect(news->m_hWnd, &mine);
    EXPECT_EQ(mine.left, owner.left);
    EXPECT_EQ(mine.top, owner.bottom);
    EXPECT_EQ(mine.right - mine.left, 452);
    EXPECT_EQ(mine.bottom - mine.top, 321);
    // The report arrived while SetUp opened the window, so the host must not be reset before this
    // check.
    EXPECT_EQ(host.Last(WM_NEWS_DOCK_STATE), 0x10000u);
    // The pair is centred on the screen.
    EXPECT_EQ(owner.left, (::GetSystemMetrics(SM_CXSCREEN) - 452) / 2);
    // The height centred is that of both windows, 284 + 321 = 605; on a screen 768 pixels high the
    // owner's top is 81. The host was created at the origin, so opening the news window has moved
    // it.
    EXPECT_EQ(owner.top, (::GetSystemMetrics(SM_CYSCREEN) - 284 - 321) / 2);
    EXPECT_FALSE(Folded());
    EXPECT_GE(Box().bottom, 301) << "the browser area is inside the outline";
}

TEST_F(News, FoldButtonAndTitleStrip) {
    struct Case {
        int x, y;
        bool folds, drags;
    };
    const Case cases[] = {
        {439, 10, true, false}, {439, 10, true, false},  // folds, then opens again
        {433, 10, false, true}, {439, 17, false, true}, {0, 0, false, true}, {451, 26, false, true},
        {2, 100, false, false}, {200, 27, false, false},
    };
    // The cases run in sequence on one window. The first two clicks cancel out, so the remaining
    // ones hit an open window and the next test gets it open as well.
    bool folded = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        Click(c.x, c.y);
        if (c.folds) folded = !folded;
        EXPECT_EQ(news->m_bFolded, folded ? 1 : 0);
        EXPECT_EQ(Folded(), folded);
        EXPECT_EQ(DragQueued(), c.drags);
        RECT mine{};
        ::GetWindowRect(news->m_hWnd, &mine);
        EXPECT_EQ(mine.bottom - mine.top, 321) << "folding keeps the size";
    }
}

TEST_F(News, ReportsDockingAfterEveryMove) {
    RECT owner{};
    ::GetWindowRect(host.hwnd(), &owner);
    struct Case {
        int dx, dy;
        WPARAM state;
    };
    // Both distances have to stay below 10: {9, 9} is docked, while 10 on a single axis is enough
    // to undock. Each case differs from the position before it, because a move to the same place
    // would not produce a report. The last one puts the window back.
    const Case cases[] = {{9, 9, 0x10000}, {10, 0, 0}, {0, 10, 0}, {-9, -9, 0x10000}, {-10, 5, 0}, {0, 0, 0x10000}};
    for (const Case& c : cases) {
        // Clears the earlier reports, so that the count shows exactly one per move.
        host.Reset();
        ::SetWindowPos(news->m_hWnd, nullptr, owner.left + c.dx, owner.bottom + c.dy, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        EXPECT_EQ(host.Count(WM_NEWS_DOCK_STATE), 1) << c.dx << "," << c.dy;
        EXPECT_EQ(host.Last(WM_NEWS_DOCK_STATE), c.state) << c.dx << "," << c.dy;
    }
}

TEST_F(News, DeletesItselfAndClearsThePointer) {
    ASSERT_EQ(LauncherWindowAccess::News(*main), news);
    news->DestroyWindow();
    s_news = nullptr;
    EXPECT_EQ(LauncherWindowAccess::News(*main), nullptr);
}

// ------------------------------------------------------------- options dialog

class Options : public WithMainWindow {
protected:
    void SetUp() override {
        WithMainWindow::SetUp();
        dialog.SetHost(main.get());
    }
    // Create makes the dialog modeless, so the test keeps control and can send messages to its
    // controls. Each Open needs a Close before the next one, since the same dialog object is used
    // again.
    void Open(HWND parent = nullptr) {
        ASSERT_TRUE(dialog.Create(IDD_OPTIONS, parent ? CWnd::FromHandle(parent) : nullptr));
        Pump();
    }
    // Sends the click the way the button itself would report it. The handler has finished by the
    // time the window is destroyed, so anything OK saves is on disk when this returns.
    void Close(int button) {
        ::SendMessageA(dialog.m_hWnd, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(dialog.m_hWnd, button)));
        Pump();
        dialog.DestroyWindow();
    }
    int Checked(int id) const { return ::IsDlgButtonChecked(dialog.m_hWnd, id) == BST_CHECKED; }
    // Returns the index of the checked button and relies on the group having consecutive control
    // ids. -1 means that none is checked, the same value the settings file gets in that case.
    int Radio(int first, int count) const {
        for (int i = 0; i < count; ++i)
            if (Checked(first + i)) return i;
        return -1;
    }
    int Slider(int id) const {
        return static_cast<int>(::SendDlgItemMessageA(dialog.m_hWnd, id, TBM_GETPOS, 0, 0));
    }
    // What the dialog shows, in the order of the settings keys.
    std::vector<int> Shown() const {
        // CB_GETCURSEL gives -1 when no mode is selected. The defaults {2, 0, 3, 3, 1, 1, 1, 0, 0}
        // thus read as mode 2, window mode off, both sounds at 3, system cursor on, middle shadow,
        // hit effect on, and the first button of the last two groups.
        return {static_cast<int>(::SendDlgItemMessageA(dialog.m_hWnd, IDC_OPT_SCREEN, CB_GETCURSEL, 0, 0)),
                Checked(IDC_OPT_WINDOW_MODE),
                Slider(IDC_OPT_BGM_SOUND),
                Slider(IDC_OPT_EFFECT_SOUND),
                Checked(IDC_OPT_SYSTEM_CURSOR),
                Radio(IDC_OPT_SHADOW_LOW, 3),
                Checked(IDC_OPT_HIT_EFFECT),
                Radio(IDC_OPT_CONTROL_OLD, 2),
                Radio(IDC_OPT_LANGUAGE_DEFAULT, 2)};
    }

    // Being a member of the derived fixture, the dialog is destroyed before main, whose address it
    // was given.
    OptionsDialog dialog;
};

TEST_F(Options, ReadsTheSettingsAndWritesThemBackOnOk) {
    struct Case {
        const char* name;
        const char* file;  // null: no settings file
        std::vector<int> shown;
        const char* written;
    };
    // The key "version" is the update run's alone: the dialog leaves it as
    // the file has it, or without it.
    const char* const defaultsWritten =
        "[QUIV]\r\nscreen=2\r\nwindowmode=0\r\nBGMSound=3\r\nEffectSound=3\r\nsysmouse=1\r\n"
        "shadow=1\r\neffect=1\r\nGameType=0\r\nLanguage=0\r\n";
    const Case cases[] = {
        {"no file: the defaults, written in key order", nullptr, {2, 0, 3, 3, 1, 1, 1, 0, 0}, defaultsWritten},
        {"section without keys", "[QUIV]\r\n", {2, 0, 3, 3, 1, 1, 1, 0, 0}, defaultsWritten},
        {"every key set",
         "[QUIV]\r\nversion=1\r\nscreen=8\r\nwindowmode=1\r\nBGMSound=5\r\nEffectSound=1\r\nsysmouse=0\r\n"
         "shadow=2\r\neffect=0\r\nGameType=1\r\nLanguage=1\r\n",
         {8, 1, 5, 1, 0, 2, 0, 1, 1},
         "[QUIV]\r\nversion=1\r\nscreen=8\r\nwindowmode=1\r\nBGMSound=5\r\nEffectSound=1\r\nsysmouse=0\r\n"
         "shadow=2\r\neffect=0\r\nGameType=1\r\nLanguage=1\r\n"},
        {"out of range: nothing selected or checked, written as -1; non-zero flags as 1",
         "[QUIV]\r\nscreen=9\r\nwindowmode=5\r\nBGMSound=7\r\nEffectSound=0\r\nsysmouse=-3\r\nshadow=3\r\n"
         "effect=x\r\nGameType=-1\r\nLanguage=2\r\n",
         {-1, 1, 5, 1, 1, -1, 0, -1, -1},
         "[QUIV]\r\nscreen=-1\r\nwindowmode=1\r\nBGMSound=5\r\nEffectSound=1\r\nsysmouse=1\r\nshadow=-1\r\n"
         "effect=0\r\nGameType=-1\r\nLanguage=-1\r\n"},
        {"negative screen", "[QUIV]\r\nscreen=-4\r\n", {-1, 0, 3, 3, 1, 1, 1, 0, 0}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Settings());
        if (c.file) WriteSettings(c.file);
        Open();
        EXPECT_EQ(Shown(), c.shown);
        Close(IDOK);
        if (c.written) EXPECT_EQ(ReadSettings(), c.written);
    }
}

TEST_F(Options, OkChangesAllNineKeysOrNoneAndNeverTheVersion) {
    const std::string before = "[QUIV]\r\nversion=345\r\nscreen=5\r\nsysmouse=0\r\nLanguage=0\r\n";
    WriteSettings(before);
    LauncherWindowAccess::Update(*main).OnSettingsLoaded(350);
    // Another program holds the file open so that it cannot be replaced:
    // after OK not one of the nine keys has changed, and the log says so.
    HANDLE held = ::CreateFileA(Settings().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Open();
    ::SendMessageA(dialog.m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_OPT_DEFAULTS, BN_CLICKED), 0);
    Close(IDOK);
    ::CloseHandle(held);
    EXPECT_EQ(ReadSettings(), before);
    const std::vector<std::string> log = quiv::test::LauncherLogTexts(dir.Root().string());
    EXPECT_EQ(std::count(log.begin(), log.end(), "Not Saved VeltoBrask.ini"), 1);
    EXPECT_FALSE(std::filesystem::exists(Settings() + ".new"));

    // Let go of, the same OK writes them all.
    Open();
    ::SendMessageA(dialog.m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_OPT_DEFAULTS, BN_CLICKED), 0);
    Close(IDOK);
    // The version stays the file's, whatever the window knew.
    EXPECT_EQ(ReadSettings(), "[QUIV]\r\nversion=345\r\nscreen=0\r\nsysmouse=1\r\nLanguage=1\r\nwindowmode=0\r\n"
                              "BGMSound=3\r\nEffectSound=3\r\nshadow=1\r\neffect=1\r\nGameType=0\r\n");
}

TEST_F(Options, ConfirmedWithoutChangesKeepsTheSoundLevels) {
    // The two sounds get opposite levels, 1 with 5 and 2 with 4, so sliders that were mixed up
    // would show at every level but 3.
    for (int level = 1; level <= 5; ++level) {
        WriteSettings("[QUIV]\r\nBGMSound=" + std::to_string(level) + "\r\nEffectSound=" + std::to_string(6 - level) +
                      "\r\n");
        Open();
        Close(IDOK);
        const std::string text = ReadSettings();
        EXPECT_NE(text.find("BGMSound=" + std::to_string(level) + "\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("EffectSound=" + std::to_string(6 - level) + "\r\n"), std::string::npos) << text;
    }
}

TEST_F(Options, DefaultsButton) {
    // Each value differs from the one the defaults button sets, so a control the button missed
    // would be noticed.
    WriteSettings("[QUIV]\r\nscreen=5\r\nwindowmode=1\r\nBGMSound=1\r\nEffectSound=5\r\nsysmouse=0\r\nshadow=2\r\n"
                  "effect=0\r\nGameType=1\r\nLanguage=0\r\n");
    const std::string before = ReadSettings();

    // Defaults, then Cancel: nothing is written.
    Open();
    ::SendMessageA(dialog.m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_OPT_DEFAULTS, BN_CLICKED), 0);
    // These are not the values used for a missing file: the button picks screen 0 instead of 2 and
    // language 1 instead of 0.
    EXPECT_EQ(Shown(), (std::vector<int>{0, 0, 3, 3, 1, 1, 1, 0, 1}));
    Close(IDCANCEL);
    EXPECT_EQ(ReadSettings(), before);

    // Defaults, then OK.
    Open();
    ::SendMessageA(dialog.m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_OPT_DEFAULTS, BN_CLICKED), 0);
    Close(IDOK);
    const std::string after = ReadSettings();
    for (const char* line : {"screen=0\r\n", "windowmode=0\r\n", "BGMSound=3\r\n", "EffectSound=3\r\n",
                             "sysmouse=1\r\n", "shadow=1\r\n", "effect=1\r\n", "GameType=0\r\n", "Language=1\r\n"}) {
        EXPECT_NE(after.find(line), std::string::npos) << line << " in\n" << after;
    }
}

TEST_F(Options, ScreenModesAndResourceTexts) {
    Open();
    // The index in this list is the number stored under the screen key, so the order belongs to
    // the file format: screen=8 has to stay 1920 x 1080.
    const char* const modes[9] = {"800 x 600 16bit",  "800 x 600 32bit",  "1024 x 768 16bit",
                                  "1024 x 768 32bit", "1280 x 800 32bit", "1440 x 900 32bit",
                                  "1280 x 720 32bit", "1600 x 900 32bit", "1920 x 1080 32bit"};
    ASSERT_EQ(::SendDlgItemMessageA(dialog.m_hWnd, IDC_OPT_SCREEN, CB_GETCOUNT, 0, 0), 9);
    for (int i = 0; i < 9; ++i) {
        char text[64] = {};
        ::SendDlgItemMessageA(dialog.m_hWnd, IDC_OPT_SCREEN, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
        EXPECT_STREQ(text, modes[i]);
    }
    // No archive: the texts of the template stay (Korean, through code page 949).
    wchar_t caption[32] = {};
    ::GetWindowTextW(dialog.m_hWnd, caption, 32);
    EXPECT_STREQ(caption, L"옵션");
    wchar_t save[32] = {};
    ::GetDlgItemTextW(dialog.m_hWnd, IDOK, save, 32);
    EXPECT_STREQ(save, L"저장");
    // These limits are what holds an out-of-range sound level within 1..5 in the settings test.
    EXPECT_EQ(::SendDlgItemMessageA(dialog.m_hWnd, IDC_OPT_BGM_SOUND, TBM_GETRANGEMIN, 0, 0), 1);
    EXPECT_EQ(::SendDlgItemMessageA(dialog.m_hWnd, IDC_OPT_BGM_SOUND, TBM_GETRANGEMAX, 0, 0), 5);
    Close(IDCANCEL);
}

TEST_F(Options, TextsFromTheOptionTable) {
    // Option text table of the default language in the archive; slot 21 (the
    // caption) holds 31 bytes, the most a slot keeps.
    const std::string caption(31, 'C');
    const std::string table = "// option texts\n21\t" + caption + "\n17\tSave\n18\tCancel\n5\tMin\n6\tMax\n"
                              "24\tDefault language\n";
    uLongf packedSize = ::compressBound(static_cast<uLong>(table.size()));
    std::vector<Bytef> packed(packedSize);
    ASSERT_EQ(::compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(table.data()),
                          static_cast<uLong>(table.size()), 9), Z_OK);
    const std::string archivePath = dir.Path("main.cvf");
    {
        ResourceArchive archive;
        ASSERT_TRUE(ResourceArchive::Create(archivePath.c_str()));
        ASSERT_TRUE(archive.Open(archivePath.c_str()));
        ASSERT_TRUE(archive.AddFile("UpdaterOptionText.dat", packed.data(), static_cast<std::int32_t>(packedSize),
                                    static_cast<std::int32_t>(table.size())));
        archive.Close();
    }
    LauncherWindowAccess::Language(*main) = 0;
    Open();
    auto text = [&](int id) {
        char buffer[64] = {};
        if (id == 0) {
            ::GetWindowTextA(dialog.m_hWnd, buffer, sizeof buffer);
        } else {
            ::GetDlgItemTextA(dialog.m_hWnd, id, buffer, sizeof buffer);
        }
        return std::string(buffer);
    };
    const struct {
        int control;
        std::string expected;
    } cases[] = {
        {0, caption},
        {IDOK, "Save"},
        {IDCANCEL, "Cancel"},
        {IDC_OPT_EFFECT_MIN, "Min"},
        {IDC_OPT_BGM_MIN, "Min"},
        {IDC_OPT_EFFECT_MAX, "Max"},
        {IDC_OPT_BGM_MAX, "Max"},
        {IDC_OPT_LANGUAGE_DEFAULT, "Default language"},
        {IDC_OPT_GROUP_SCREEN, ""},  // slot 0 is empty in this table
    };
    for (const auto& c : cases) EXPECT_EQ(text(c.control), c.expected) << "control " << c.control;
    Close(IDCANCEL);
}

TEST_F(Options, OptimiseAsksFirst) {
    std::strcpy(LauncherWindowAccess::MessageSlot(*main, 15), "Rebuild the archive?");
    HostWindow& parent = SharedHost();
    struct Case {
        int answer;
        int requests;
    };
    for (const Case& c : {Case{IDNO, 0}, Case{IDYES, 1}}) {
        parent.Reset();
        Open(parent.hwnd());
        {
            MessageBoxAnswerer answerer(c.answer);
            ::SendMessageA(dialog.m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_OPT_OPTIMIZE, BN_CLICKED), 0);
            EXPECT_TRUE(answerer.Answered());
            EXPECT_EQ(answerer.Text(), "Rebuild the archive?");
        }
        EXPECT_EQ(parent.Count(WM_OPTIMIZE_ARCHIVE), c.requests);
        EXPECT_TRUE(::IsWindow(dialog.m_hWnd)) << "the dialog stays open";
        EXPECT_EQ(::GetParent(dialog.m_hWnd), parent.hwnd());
        Close(IDCANCEL);
    }
}

}  // namespace
