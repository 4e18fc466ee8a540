/*
 * Checks the arithmetic behind the download display: percentages and time left, their packing into
 * two 32-bit message values, the status line, the receive rate and the choice of the HTTP port.
 * The rate counted over a window feeds the time left, which travels as hundredths of a minute in
 * 16 bits. Most cases sit on an edge, such as zero sizes, totals above 2 GiB or a tick count that
 * wraps.
 */
#include "update/DownloadProgress.h"

#include <gtest/gtest.h>

namespace {

TEST(DownloadProgress, PercentagesAndMinutesLeft) {
    struct Case {
        std::int64_t done, total;
        std::int64_t position;
        std::int32_t size;
        std::uint32_t rate;
        int filePercent, totalPercent, minutes100;
    };
    // A rate of 0 gives 0 minutes instead of a division by zero. The rate is bytes per 8 s window,
    // so it is multiplied by 0.125 first. In the last row 2^30 bytes are left at 2^23 per window,
    // which is 2^20 a second: 1024 s, or 17.06 minutes, shown as 1706.
    const Case cases[] = {
        {0, 1000, 0, 1000, 0, 0, 0, 0},
        {1024, 2048, 1024, 2048, 0, 50, 50, 0},
        {2048, 2048, 2048, 2048, 0, 100, 100, 0},
        {999, 1000, 999, 1000, 0, 99, 99, 0},  // truncated, never rounded up
        {1, 3, 1, 3, 0, 33, 33, 0},
        // 8 MB in the last 8 s window: 1 MB/s; 60 MB left is one minute.
        {0, 60000000, 0, 1000, 8000000, 0, 0, 100},
        {30000000, 60000000, 0, 1000, 8000000, 0, 50, 50},
        // 1 byte per window: far more than 655.35 minutes; only the low 16 bits go.
        {0, 1000000, 0, 10, 1, 0, 0, static_cast<int>(static_cast<std::int64_t>(1000000 / 0.125 * 0.016666668 * 100) & 0xFFFF)},
        {5, 0, 5, 0, 0, 0, 0, 0},       // nothing listed: no division by zero
        {10, 100, 200, 100, 0, 200, 10, 0},  // a copy longer than listed shows above 100
        {10, 100, 10, -4, 0, 0, 10, 0},
        // Past 2 GiB in all: the counts do not wrap.
        {3LL << 30, 4LL << 30, 512, 1024, 0, 50, 75, 0},
        {(4LL << 30) - (50LL << 20), 4LL << 30, 1024, 1024, 0, 100, 98, 0},
        {3LL << 30, 4LL << 30, 0, 1024, 1u << 23, 0, 75, 1706},
    };
    for (const Case& c : cases) {
        const quiv::ProgressValues v = quiv::ComputeProgress(c.done, c.total, c.position, c.size, c.rate);
        EXPECT_EQ(c.filePercent, v.filePercent) << c.done << "/" << c.total;
        EXPECT_EQ(c.totalPercent, v.totalPercent) << c.done << "/" << c.total;
        // The minutes pass through floating point before they are truncated, so a difference of
        // one hundredth is allowed; the percentages must match exactly.
        EXPECT_NEAR(c.minutes100, v.minutes100, 1) << c.done << "/" << c.total;
    }
}

TEST(DownloadProgress, PackingAndUnpacking) {
    // The file percentage shares wparam with the file index, and the total percentage shares
    // lparam with the minutes; the percentage is the high half each time.
    const quiv::PackedProgress packed = quiv::PackProgress({45, 60, 1234}, 2);
    EXPECT_EQ((45u << 16) | 2u, packed.wparam);
    EXPECT_EQ((60u << 16) | 1234u, packed.lparam);
    // Index 65540 keeps only its low 16 bits, 4. Without the mask its bit 16 would change the
    // percentage from 3.
    EXPECT_EQ((3u << 16) | 4u, quiv::PackProgress({3, 0, 0}, 65536 + 4).wparam);

    struct Case {
        std::uint32_t wparam, lparam;
        int filePercent, index, totalPercent, minutes100;
    };
    // Unpacking limits both percentages to 100, as 101 and 65535 show, but passes the index and
    // the minutes on unchanged.
    const Case cases[] = {
        {(101u << 16) | 2u, (100u << 16) | 0u, 100, 2, 100, 0},
        {(45u << 16) | 7u, (65535u << 16) | 1234u, 45, 7, 100, 1234},
        {0u, 0u, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const quiv::UnpackedProgress u = quiv::UnpackProgress(c.wparam, c.lparam);
        EXPECT_EQ(c.filePercent, u.filePercent);
        EXPECT_EQ(c.index, u.fileIndex);
        EXPECT_EQ(c.totalPercent, u.totalPercent);
        EXPECT_EQ(c.minutes100, u.minutes100);
    }
}

TEST(DownloadProgress, StatusText) {
    struct Case {
        const char* name;
        int percent, minutes100;
        const char* text;
    };
    // The name is shortened as for display, and 1234 is printed as 12.34. With 0 minutes the whole
    // time part is left out, because 0 also stands for an unknown rate.
    const Case cases[] = {
        {"data\\abcdefghij.cvf", 45, 1234, "abcdefg... (45%) - Total 12.34 min left..."},
        {"abc.cvf", 100, 0, "abc.cvf (100%)"},
        {"x", 0, 1, "x (0%) - Total 0.01 min left..."},
        {"%s%n%d", 5, 0, "%s%n%d (5%)"},  // a listed name is data, never a format
    };
    for (const Case& c : cases) {
        char text[256];
        quiv::FormatProgressText(c.name, c.percent, c.minutes100, text, sizeof text);
        EXPECT_STREQ(c.text, text);
    }
}

TEST(DownloadProgress, RateWindow) {
    quiv::RateWindow rate;
    rate.windowStart = 1000;
    quiv::CountReceived(rate, 1024, 2000);
    EXPECT_EQ(0u, rate.rateBytes);
    EXPECT_EQ(1024u, rate.windowBytes);
    quiv::CountReceived(rate, 1024, 9000);  // exactly 8000 ms: the window stays open
    EXPECT_EQ(0u, rate.rateBytes);
    quiv::CountReceived(rate, 1024, 9001);
    // The block that closes the window is still counted in it: 3 x 1024 = 3072. The next window
    // starts empty at the current tick.
    EXPECT_EQ(3072u, rate.rateBytes);
    EXPECT_EQ(0u, rate.windowBytes);
    EXPECT_EQ(9001u, rate.windowStart);
    quiv::CountReceived(rate, 0, 20000);  // a window without bytes keeps the rate
    EXPECT_EQ(3072u, rate.rateBytes);
    EXPECT_EQ(20000u, rate.windowStart);

    quiv::RateWindow wrapped;
    wrapped.windowStart = 0xFFFFF000u;  // the tick count wraps after 49.7 days
    // Unsigned subtraction gives 0x1100, or 4352 ms, across the wrap, so the window stays open. At
    // 0x2000 the difference is 12288 ms and it closes with both blocks of 10 bytes.
    quiv::CountReceived(wrapped, 10, 0x00000100u);
    EXPECT_EQ(0u, wrapped.rateBytes);
    quiv::CountReceived(wrapped, 10, 0x00002000u);
    EXPECT_EQ(20u, wrapped.rateBytes);
}

TEST(DownloadProgress, HttpPortFromTheReply) {
    struct Case {
        std::int32_t value;
        std::uint16_t port;
    };
    // Values from 1 to 65535 are used as they are; anything else falls back to 80 and is not cut
    // to 16 bits, which would turn 65536 into port 0.
    const Case cases[] = {{80, 80}, {0, 80}, {8080, 8080}, {1, 1}, {65535, 65535}, {65536, 80}, {-1, 80}, {-80, 80}};
    for (const Case& c : cases) EXPECT_EQ(c.port, quiv::HttpPortFromReply(c.value)) << c.value;
}

}  // namespace
