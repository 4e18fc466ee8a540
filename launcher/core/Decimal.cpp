/*
 * Gathers the digits in 64 bits and clamps after each one, so that a digit string of any length
 * cannot overflow.
 */
#include "core/Decimal.h"

#include <cstdint>
#include <limits>

namespace quiv {

std::int32_t ParseDecimal(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    std::int64_t value = 0;
    // One above the 32-bit maximum, which is the magnitude of the minimum: "-2147483649" gives
    // -2147483648, "2147483648" gives 2147483647.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > kLimit) value = kLimit;
    }
    if (negative) return static_cast<std::int32_t>(-value);
    return value >= kLimit ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(value);
}

}  // namespace quiv
