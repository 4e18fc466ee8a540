/*
 * Checks log lines first as text in a buffer, with fixed times, and then as written to files in a
 * temporary folder. File lines carry the real time, so those tests cut the stamp off and compare
 * the text behind it. The last test has several threads append to one file and counts what
 * arrives.
 */
#include "core/Log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

namespace {

// std::tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11.
std::tm Time(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(LogLine, FormatsMonthDayYearTimeAndText) {
    struct Case {
        std::tm time;
        const char* text;
        const char* expected;
    };
    // The third text holds printf conversions, which must come out unchanged: log text is data and
    // not a format.
    const Case cases[] = {
        {Time(2026, 12, 1, 9, 5, 3), "Launcher", "12/01/2026 09:05:03 : Launcher\n"},
        {Time(2027, 3, 7, 23, 59, 0), "", "03/07/2027 23:59:00 : \n"},
        {Time(2026, 1, 2, 0, 0, 0), "Down Loading %s %d %n", "01/02/2026 00:00:00 : Down Loading %s %d %n\n"},
    };
    for (const Case& c : cases) {
        char line[quiv::kLogLineSize];
        const std::size_t length = quiv::FormatLogLine(line, c.time, c.text);
        EXPECT_STREQ(c.expected, line);
        EXPECT_EQ(std::string(c.expected).size(), length);
    }
}

TEST(LogLine, LongTextIsCutAndTheLineStillEnds) {
    const std::string text(1000, 'x');
    char line[quiv::kLogLineSize];
    const std::size_t length = quiv::FormatLogLine(line, Time(2026, 5, 5, 5, 5, 5), text.c_str());
    // The length leaves out the terminator, so a full buffer gives its size less one. The cut
    // falls on the text, and the line feed keeps its place.
    EXPECT_EQ(quiv::kLogLineSize - 1, length);
    EXPECT_EQ('\n', line[length - 1]);
    EXPECT_EQ('\0', line[length]);
    // The stamp and separator take 22 characters and the line feed one, which leaves length - 23
    // for the text.
    EXPECT_EQ(std::string("05/05/2026 05:05:05 : ") + std::string(length - 23, 'x') + "\n", line);
}

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The colons inside the time have no spaces around them, so the first match is the separator. A
// line without one yields a marker that no expected text equals.
std::string TextOf(const std::string& line) {
    const std::size_t at = line.find(" : ");
    return at == std::string::npos ? "<no separator>" : line.substr(at + 3);
}

TEST(LogFile, StartingANewFileDropsThePreviousRun) {
    quiv::test::TempDir dir;
    const std::string path = dir.Path("QuivLauncher.log");
    quiv::WriteLogLine(path.c_str(), "Launcher", true);
    quiv::WriteLogLine(path.c_str(), "first run", false);
    // Passing true starts the file afresh, so both lines of the first run must vanish; false
    // appends.
    quiv::WriteLogLine(path.c_str(), "Launcher", true);
    quiv::WriteLogLine(path.c_str(), "second run", false);
    const std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("Launcher", TextOf(lines[0]));
    EXPECT_EQ("second run", TextOf(lines[1]));
}

TEST(LogFile, AppendCreatesAMissingFile) {
    quiv::test::TempDir dir;
    const std::string path = dir.Path("new.log");
    quiv::WriteLogLine(path.c_str(), "appended", false);
    const std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("appended", TextOf(lines[0]));
}

TEST(LogFile, AnUnopenableFileLosesTheLineQuietly) {
    quiv::test::TempDir dir;
    const std::string path = dir.Path("missing-folder/QuivLauncher.log");
    quiv::WriteLogLine(path.c_str(), "lost", false);
    EXPECT_FALSE(std::ifstream(path).good());
}

TEST(LogFile, LinesOfConcurrentWritersStayWhole) {
    quiv::test::TempDir dir;
    const std::string path = dir.Path("QuivLauncher.log");
    quiv::WriteLogLine(path.c_str(), "Launcher", true);
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&path, t] {
            // Each thread repeats its own letter 150 times, so a line mixed from two writers
            // cannot match the expected text.
            const std::string text = "thread " + std::to_string(t) + " " + std::string(150, char('a' + t));
            for (int i = 0; i < kLinesEach; ++i) quiv::WriteLogLine(path.c_str(), text.c_str(), false);
        });
    }
    for (std::thread& thread : threads) thread.join();

    const std::vector<std::string> lines = Lines(path);
    // The opening line plus 4 times 200 makes 801. A lost or split line changes this count.
    ASSERT_EQ(1u + kThreads * kLinesEach, lines.size());
    int perThread[kThreads] = {};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string text = TextOf(lines[i]);
        // A carriage return may be left at the end of a line, depending on how the file was
        // written and read.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        ASSERT_EQ(0u, text.rfind("thread ", 0)) << lines[i];
        // "thread " is 7 characters long, so the digit is at index 7. This works for single-digit
        // thread numbers only.
        const int t = text[7] - '0';
        ASSERT_EQ("thread " + std::to_string(t) + " " + std::string(150, char('a' + t)), text);
        ++perThread[t];
    }
    for (int count : perThread) EXPECT_EQ(kLinesEach, count);
}

}  // namespace
