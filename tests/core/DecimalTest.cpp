/*
 * Checks number parsing and path joining at their limits: values beyond int, null text, and a
 * result one character too long.
 */
#include "core/Decimal.h"
#include "core/Paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Decimal, FollowsAtoiAndSaturates) {
    struct Case {
        const char* text;
        int value;
    };
    // The lowest int is spelled as a subtraction because 2147483648 does not fit an int literal.
    const Case cases[] = {
        {"345", 345},        {"  -12x", -12},    {"+7", 7},         {"", 0},
        {"abc", 0},          {"\t\n 9", 9},      {"-", 0},          {"2147483647", 2147483647},
        {"2147483648", 2147483647}, {"-2147483648", -2147483647 - 1},
        {"-99999999999999", -2147483647 - 1}, {"0012", 12},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, quiv::ParseDecimal(c.text)) << '"' << c.text << '"';
    EXPECT_EQ(0, quiv::ParseDecimal(nullptr));
}

TEST(Paths, JoinRefusesPathsThatDoNotFit) {
    // Room for 15 characters and the terminator: 7 for the folder, 1 separator, 7 for the name.
    char path[16];
    EXPECT_TRUE(quiv::JoinPath("C:\\Game", "a.ini", path));
    EXPECT_STREQ("C:\\Game\\a.ini", path);
    EXPECT_TRUE(quiv::JoinPath("C:\\Game", "abcdefg", path));  // 15 characters: fits exactly
    EXPECT_FALSE(quiv::JoinPath("C:\\Game", "abcdefgh", path));
    EXPECT_STREQ("", path);
}

}  // namespace
