/*
 * Runs quiv::SplitCommandLine over a table of command lines and compares the two fixed-width
 * tokens and the integer it leaves in LaunchArguments. Expected text is padded with zeros to the
 * token width, so stray bytes behind a short token fail as well. Two further tests pin what the
 * split does to the caller's buffer and what a null text leaves behind.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Takes the full width instead of stopping at a zero, because a token that fills the field has no
// terminator.
std::string Field(const std::uint8_t (&f)[quiv::kTokenSize]) {
    return std::string(reinterpret_cast<const char*>(f), quiv::kTokenSize);
}

std::string Padded(const char* s) {
    std::string out(s);
    out.resize(quiv::kTokenSize, '\0');
    return out;
}

TEST(CommandLine, SplitsTokensAndGameArgument) {
    struct Case {
        const char* text;
        const char* token1;
        const char* token2;
        int gameArgument;
    };
    // An over-long token loses its tail: the 20 digits leave 123456789012, and the next token is
    // still b.
    const Case cases[] = {
        {"", "", "", -1},
        {"   ", "", "", -1},
        {"abc", "abc", "", -1},
        {"abc defghijklmnop 7", "abc", "defghijklmnop", 7},
        {"  a   b   12  extra tokens", "a", "b", 12},
        {"a b x", "a", "b", 0},          // not a number: 0, which counts as given
        {"a b -1", "a", "b", -1},        // behaves like an absent argument
        {"a b +42z", "a", "b", 42},
        {"a b 99999999999", "a", "b", 2147483647},
        {"tab\tinside b 3", "tab\tinside", "b", 3},
        {"12345678901234567890 b 1", "123456789012", "b", 1},
    };
    for (const Case& c : cases) {
        // The split writes into its input, so each case gets a fresh copy.
        std::string buffer = c.text;
        quiv::LaunchArguments args;
        quiv::SplitCommandLine(buffer.data(), args);
        EXPECT_EQ(Padded(c.token1).substr(0, 12), Field(args.token1)) << '"' << c.text << '"';
        EXPECT_EQ(Padded(c.token2).substr(0, 12), Field(args.token2)) << '"' << c.text << '"';
        EXPECT_EQ(c.gameArgument, args.gameArgument) << '"' << c.text << '"';
    }
}

TEST(CommandLine, WritesTerminatorsIntoTheBuffer) {
    char buffer[] = "one two 3";
    quiv::LaunchArguments args;
    quiv::SplitCommandLine(buffer, args);
    EXPECT_STREQ("one", buffer);
    // "one" and the zero that replaced its space take bytes 0 to 3.
    EXPECT_STREQ("two", buffer + 4);
    EXPECT_STREQ("3", buffer + 8);
}

TEST(CommandLine, NullTextLeavesDefaults) {
    quiv::LaunchArguments args;
    quiv::SplitCommandLine(nullptr, args);
    EXPECT_EQ(-1, args.gameArgument);
    EXPECT_EQ(std::string(12, '\0'), Field(args.token1));
}

}  // namespace
