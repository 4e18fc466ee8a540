#pragma once
// Decimal conversion with the C library's atoi rules (leading white space, an
// optional sign, digits up to the first non-digit, 0 when there are none),
// but defined for every input: values beyond 32 bits saturate instead of
// being undefined behaviour.

#include <cstdint>

namespace quiv {
std::int32_t ParseDecimal(const char* text);
}
