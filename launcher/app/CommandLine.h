#pragma once
// The launcher's command line: two tokens and a decimal game argument,
// separated by one or more spaces (a tab is part of a token).

#include <cstdint>

namespace quiv {

constexpr int kTokenSize = 12;

struct LaunchArguments {
    std::uint8_t token1[kTokenSize] = {};
    std::uint8_t token2[kTokenSize] = {};
    std::int32_t gameArgument = -1;  // -1: no third value given
};

// Splits text at spaces in place (terminators are written into it) and fills
// args: each token's first 12 bytes, zero-padded when shorter; the third
// token by ParseDecimal. Further tokens are ignored. Tokens stay unencoded.
void SplitCommandLine(char* text, LaunchArguments& args);

}  // namespace quiv
