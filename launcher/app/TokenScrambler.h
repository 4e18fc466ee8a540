#pragma once
// Encoder of the two hand-off tokens. Each 4-byte group is encoded on its own,
// starting from the initial key; every output byte is fed back into the key,
// so a byte's result depends only on the bytes before it in its group.
//
// The game decodes with the same three constants (build settings), so they
// are fixed for the whole system.

#include <cstddef>
#include <cstdint>

class TokenScrambler {
public:
    TokenScrambler(std::uint32_t multiplier, std::uint32_t addend, std::uint32_t initialKey);
    virtual ~TokenScrambler() = default;

    void ScrambleGroup(const std::uint8_t in[4], std::uint8_t out[4]) const;
    // Encodes length / 4 whole groups in place; the last length % 4 bytes stay.
    void Scramble(std::uint8_t* buffer, std::size_t length) const;
    // The inverse of ScrambleGroup; the game side of the exchange.
    void UnscrambleGroup(const std::uint8_t in[4], std::uint8_t out[4]) const;
    void Unscramble(std::uint8_t* buffer, std::size_t length) const;

private:
    std::uint32_t m_multiplier;
    std::uint32_t m_addend;
    std::uint32_t m_initialKey;
    std::uint32_t m_groupSize = 4;
};

// The process-wide scrambler, built from the build settings.
extern const TokenScrambler g_tokenScrambler;
