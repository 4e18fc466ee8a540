// The progress message between the update worker and the main window: what
// a report packs into, which reports are not sent, and what a message shows.

#include "ui/ProgressMessage.h"

#include <gtest/gtest.h>

#include <string>

namespace quiv {
namespace {

ProgressReport Report(int index, const char* name, float file, float total, float minutes) {
    ProgressReport report;
    report.fileIndex = index;
    report.fileName = name;
    report.fileFraction = file;
    report.totalFraction = total;
    report.minutesLeft = minutes;
    return report;
}

TEST(ProgressMessage, PacksOnlyWhatShowsSomethingNew) {
    ProgressMessage message;
    std::uint32_t w = 0, l = 0;
    ASSERT_TRUE(message.Pack(Report(2, "a.cvf", 0.455f, 0.601f, 12.345f), w, l));
    EXPECT_EQ(w, (45u << 16) | 2u);
    EXPECT_EQ(l, (60u << 16) | 1234u);
    EXPECT_FALSE(message.Pack(Report(2, "a.cvf", 0.4551f, 0.6011f, 12.3451f), w, l)) << "the same percentages";
    EXPECT_TRUE(message.Pack(Report(3, "b.cvf", 0.455f, 0.601f, 12.345f), w, l)) << "another file";
    // The index travels in 16 bits; the name travels beside it, so a long
    // list still shows the right one.
    ASSERT_TRUE(message.Pack(Report(65536 + 4, "far.dat", 0.03f, 0.5f, 0), w, l));
    EXPECT_EQ(w & 0xFFFF, 4u);
    EXPECT_STREQ(message.Show(w, l).text, "far.dat (3%)");
}

TEST(ProgressMessage, ShowsTheBarAndAChangedLine) {
    ProgressMessage message;
    std::uint32_t w = 0, l = 0;
    ASSERT_TRUE(message.Pack(Report(0, "data\\abcdefghij.cvf", 0.45f, 0.6f, 12.34f), w, l));
    struct Case {
        std::uint32_t wparam, lparam;
        const char* status;  // null: the line is not set again
        int bar;
    };
    const Case cases[] = {
        {(45u << 16) | 0u, (60u << 16) | 1234u, "abcdefg... (45%) - Total 12.34 min left...", 60},
        {(45u << 16) | 0u, (60u << 16) | 1234u, nullptr, 60},
        {(101u << 16) | 0u, (100u << 16) | 0u, "abcdefg... (100%)", 100},
        {(3u << 16) | 9u, (7u << 16) | 0u, " (3%)", 7},  // an index that was not reported shows no name
    };
    for (const Case& c : cases) {
        const ProgressMessage::Shown shown = message.Show(c.wparam, c.lparam);
        EXPECT_EQ(shown.barPercent, c.bar);
        EXPECT_EQ(shown.textChanged, c.status != nullptr);
        if (c.status) EXPECT_STREQ(shown.text, c.status);
    }
}

}  // namespace
}  // namespace quiv
