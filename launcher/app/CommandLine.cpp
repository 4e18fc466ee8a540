/*
 * Cuts a writable command line into at most three space-separated pieces, copying two into byte
 * fields and parsing the third; missing pieces leave args as passed in.
 */
#include "app/CommandLine.h"

#include <cstring>

#include "core/Decimal.h"

namespace quiv {
namespace {

// A token of 12 bytes or more fills the field without a terminating zero, so readers must go by
// kTokenSize.
void CopyToken(const char* token, std::uint8_t (&field)[kTokenSize]) {
    std::memset(field, 0, sizeof field);
    const std::size_t length = std::strlen(token);
    std::memcpy(field, token, length < kTokenSize ? length : kTokenSize);
}

}  // namespace

void SplitCommandLine(char* text, LaunchArguments& args) {
    if (text == nullptr) return;
    char* tokens[3] = {};
    int count = 0;
    char* p = text;
    while (count < 3) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        tokens[count++] = p;
        while (*p != '\0' && *p != ' ') ++p;
        if (*p == ' ') *p++ = '\0';
    }
    if (count > 0) CopyToken(tokens[0], args.token1);
    if (count > 1) CopyToken(tokens[1], args.token2);
    if (count > 2) args.gameArgument = ParseDecimal(tokens[2]);
}

}  // namespace quiv
