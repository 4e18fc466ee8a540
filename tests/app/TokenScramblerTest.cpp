/*
 * Checks the byte scrambler at two levels: one four-byte group with known constants against a
 * feedback loop written out here, and whole fields through the shared g_tokenScrambler. The field
 * tests rest on the group rule: each group starts afresh, feedback runs only forward inside it,
 * and a tail shorter than four bytes stays as it was. Unscramble must undo Scramble exactly.
 */
#include "app/TokenScrambler.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using Bytes12 = std::array<std::uint8_t, 12>;

// Text shorter than 12 bytes is padded with zeros before scrambling, and longer text is cut.
Bytes12 Encoded(const char* text) {
    Bytes12 field{};
    std::memcpy(field.data(), text, std::min<std::size_t>(std::strlen(text), 12));
    g_tokenScrambler.Scramble(field.data(), field.size());
    return field;
}

// A scrambler with small known constants, checked against a hand computation
// of the feedback step, so that a change of the formula cannot go unnoticed.
TEST(TokenScrambler, GroupMatchesHandComputedFeedback) {
    const TokenScrambler s(3, 5, 0x120);
    const std::uint8_t in[4] = {0x41, 0x00, 0xFF, 0x10};
    std::uint8_t out[4];
    s.ScrambleGroup(in, out);

    std::uint32_t k = 0x120;
    std::uint8_t expected[4];
    for (int i = 0; i < 4; ++i) {
        expected[i] = static_cast<std::uint8_t>(in[i] ^ ((k >> 4) & 0xFF));
        // The output byte feeds the next key: after 0x41 gives 0x53, k is (0x53 + 0x240) * 3 - 5 =
        // 0x7B4, so the second byte is XORed with 0x7B.
        k = (expected[i] + 2 * k) * 3u - 5u;
    }
    EXPECT_EQ(0, std::memcmp(out, expected, 4));
    EXPECT_EQ(0x41 ^ 0x12, out[0]);
}

TEST(TokenScrambler, ScrambleTouchesWholeGroupsOnly) {
    const std::uint8_t original[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case { std::size_t length; std::size_t changedPrefix; };
    // The changed prefix is the length rounded down to a multiple of four: 11 gives 8, 3 gives 0.
    for (const Case c : {Case{12, 12}, Case{5, 4}, Case{3, 0}, Case{0, 0}, Case{11, 8}}) {
        std::uint8_t buffer[12];
        std::memcpy(buffer, original, 12);
        g_tokenScrambler.Scramble(buffer, c.length);
        EXPECT_EQ(0, std::memcmp(buffer + c.changedPrefix, original + c.changedPrefix, 12 - c.changedPrefix))
            << "length " << c.length;
        if (c.changedPrefix > 0) {
            EXPECT_NE(0, std::memcmp(buffer, original, c.changedPrefix)) << "length " << c.length;
        }
    }
}

TEST(TokenScrambler, GroupsAreIndependentAndDeterministic) {
    EXPECT_EQ(Encoded("abcdefghijkl"), Encoded("abcdefghijkl"));
    const Bytes12 same = Encoded("wxyzwxyzwxyz");
    EXPECT_EQ(0, std::memcmp(same.data(), same.data() + 4, 4));
    EXPECT_EQ(0, std::memcmp(same.data(), same.data() + 8, 4));

    // Changing the last byte of the middle group changes only that byte.
    const Bytes12 a = Encoded("aaaabbbbcccc");
    const Bytes12 b = Encoded("aaaabbbXcccc");
    for (int i = 0; i < 12; ++i) {
        if (i == 7) EXPECT_NE(a[i], b[i]);
        else EXPECT_EQ(a[i], b[i]) << i;
    }
    // Changing the first byte of a group may change the rest of that group only.
    const Bytes12 c = Encoded("aaaaXbbbcccc");
    EXPECT_EQ(0, std::memcmp(a.data(), c.data(), 4));
    EXPECT_EQ(0, std::memcmp(a.data() + 8, c.data() + 8, 4));
}

TEST(TokenScrambler, UnscrambleInvertsScramble) {
    std::uint8_t buffer[12];
    for (int seed = 0; seed < 256; ++seed) {
        // As 31 is odd, the 256 seeds take each position through every byte value once.
        for (int i = 0; i < 12; ++i) buffer[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
        std::uint8_t copy[12];
        std::memcpy(copy, buffer, 12);
        g_tokenScrambler.Scramble(buffer, 12);
        g_tokenScrambler.Unscramble(buffer, 12);
        ASSERT_EQ(0, std::memcmp(buffer, copy, 12)) << seed;
    }
}

TEST(TokenScrambler, ZeroFieldEncodesToNonZero) {
    const Bytes12 zero = Encoded("");
    EXPECT_NE(Bytes12{}, zero);
}

}  // namespace
