/*
 * Encodes and decodes byte buffers in place with a running 32-bit key that restarts for each
 * four-byte group. Both directions advance the key from the encoded byte, which is what keeps them
 * in step.
 */
#include "app/TokenScrambler.h"

#include "QuivBuildConfig.h"

const TokenScrambler g_tokenScrambler(quiv::build::kScramblerMultiplier, quiv::build::kScramblerAddend,
                                      quiv::build::kScramblerInitialKey);

TokenScrambler::TokenScrambler(std::uint32_t multiplier, std::uint32_t addend, std::uint32_t initialKey)
    : m_multiplier(multiplier), m_addend(addend), m_initialKey(initialKey) {}

void TokenScrambler::ScrambleGroup(const std::uint8_t in[4], std::uint8_t out[4]) const {
    std::uint32_t k = m_initialKey;
    for (std::uint32_t i = 0; i < m_groupSize; ++i) {
        const std::uint8_t c = static_cast<std::uint8_t>(in[i] ^ ((k >> 4) & 0xFFu));
        out[i] = c;
        // Unsigned arithmetic wraps modulo 2^32; the decoder relies on the same wrap.
        k = (c + 2u * k) * m_multiplier - m_addend;
    }
}

void TokenScrambler::UnscrambleGroup(const std::uint8_t in[4], std::uint8_t out[4]) const {
    std::uint32_t k = m_initialKey;
    for (std::uint32_t i = 0; i < m_groupSize; ++i) {
        // The encoded byte is saved before out[i] is written, because Unscramble passes one
        // pointer for both, and the key step below still needs it.
        const std::uint8_t c = in[i];
        out[i] = static_cast<std::uint8_t>(c ^ ((k >> 4) & 0xFFu));
        k = (c + 2u * k) * m_multiplier - m_addend;
    }
}

void TokenScrambler::Scramble(std::uint8_t* buffer, std::size_t length) const {
    for (std::size_t g = 0; g < length / m_groupSize; ++g) {
        std::uint8_t* group = buffer + g * m_groupSize;
        ScrambleGroup(group, group);
    }
}

void TokenScrambler::Unscramble(std::uint8_t* buffer, std::size_t length) const {
    for (std::size_t g = 0; g < length / m_groupSize; ++g) {
        std::uint8_t* group = buffer + g * m_groupSize;
        UnscrambleGroup(group, group);
    }
}
