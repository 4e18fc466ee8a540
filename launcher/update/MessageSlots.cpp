#include "update/MessageSlots.h"

#include <cstdio>
#include <cstring>

namespace quiv {
namespace {

struct Argument {
    const char* text;      // a string argument, or null for a number
    std::uint32_t number;
};

// Expands template into out with the arguments in order. A conversion is
// taken only when it matches the type of the next argument; anything else,
// "%n" included, is copied literally.
void Expand(const char* templ, const Argument* args, int count, char* out, std::size_t size) {
    if (size == 0) return;
    std::size_t length = 0;
    auto append = [&](const char* text, std::size_t n) {
        const std::size_t room = size - 1 - length;
        if (n > room) n = room;
        std::memcpy(out + length, text, n);
        length += n;
    };
    int next = 0;
    for (const char* p = templ; *p;) {
        if (*p != '%') {
            const char* stop = std::strchr(p, '%');
            const std::size_t n = stop ? static_cast<std::size_t>(stop - p) : std::strlen(p);
            append(p, n);
            p += n;
            continue;
        }
        if (p[1] == '%') {
            append("%", 1);
            p += 2;
            continue;
        }
        // %[flags][width][.precision][l]conversion, width and precision of at most two digits.
        const char* q = p + 1;
        while (*q && std::strchr("-+ #0", *q) && q - p <= 5) ++q;
        for (int i = 0; i < 2 && *q >= '0' && *q <= '9'; ++i) ++q;
        if (*q == '.') {
            ++q;
            for (int i = 0; i < 2 && *q >= '0' && *q <= '9'; ++i) ++q;
        }
        const bool longForm = *q == 'l';
        if (longForm) ++q;
        const char conversion = *q;
        const bool wantsText = conversion == 's';
        const bool wantsNumber = conversion && std::strchr("diuxX", conversion);
        if (next < count && ((wantsText && args[next].text) || (wantsNumber && !args[next].text))) {
            char spec[16];
            std::size_t n = static_cast<std::size_t>(q - p);
            if (longForm) --n;  // the argument is passed as an unsigned int either way
            std::memcpy(spec, p, n);
            spec[n] = conversion;
            spec[n + 1] = '\0';
            char piece[512];
            if (wantsText) std::snprintf(piece, sizeof piece, spec, args[next].text);
            else std::snprintf(piece, sizeof piece, spec, static_cast<unsigned>(args[next].number));
            append(piece, std::strlen(piece));
            ++next;
            p = q + 1;
        } else {
            append(p, 1);
            ++p;
        }
    }
    out[length] = '\0';
}

}  // namespace

void ExpandSlot(const char* slot, char* out, std::size_t size) { Expand(slot, nullptr, 0, out, size); }

void ExpandSlotWithName(const char* slot, const char* name, char* out, std::size_t size) {
    const Argument args[] = {{name, 0}};
    Expand(slot, args, 1, out, size);
}

void ExpandInternetError(const char* const (&slots)[4], const char* name, std::uint32_t error, char* out,
                         std::size_t size) {
    char joined[512];
    std::snprintf(joined, sizeof joined, "%s \r\n %s \r\n %s \r\n %s ", slots[0], slots[1], slots[2], slots[3]);
    const Argument args[] = {{name, 0}, {nullptr, error}};
    Expand(joined, args, 2, out, size);
}

}  // namespace quiv
