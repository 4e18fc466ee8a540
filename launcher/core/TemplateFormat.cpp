/*
 * Expands printf-style templates without handing the template itself to printf. ExpandTemplate
 * copies plain text, lets Parse split each conversion into a Directive, and gives it to Expand
 * with the next argument. Expand checks the argument's type and rebuilds a clean specification for
 * snprintf; what it refuses is copied unchanged. All output goes through Output, which does the
 * cutting and the termination.
 */
#include "core/TemplateFormat.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace quiv {

namespace {

// Also sizes the buffer in Expand, where the extra 64 bytes leave room for a sign, a prefix and
// the terminator.
constexpr int kMaxWidth = 4095;

// Keeps m_length at most m_size - 1, so Finish has a place for the terminator. With a size of 0
// nothing is written, and the buffer may then be null.
class Output {
public:
    Output(char* out, std::size_t size) : m_out(out), m_size(size) {}
    void Put(const char* text, std::size_t length) {
        if (m_size == 0) return;
        // With a size of 8 and 5 bytes written, room is 2, and a longer text loses its end.
        const std::size_t room = m_size - 1 - m_length;
        if (length > room) length = room;
        std::memcpy(m_out + m_length, text, length);
        m_length += length;
    }
    std::size_t Finish() {
        if (m_size > 0) m_out[m_length] = '\0';
        return m_length;
    }

private:
    char* m_out;
    std::size_t m_size;
    std::size_t m_length = 0;
};

// strchr also finds the terminator of its search string, so the zero character has to be ruled out
// first.
bool IsConversion(char c) { return c != '\0' && std::strchr("diouxXeEfFgGaAcspn", c) != nullptr; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One conversion after its "%", as far as printf would read it.
struct Directive {
    std::string flags;
    int width = -1;
    int precision = -1;
    std::string length;
    char conversion = '\0';
    bool star = false;      // "*" for a width or precision
    bool tooWide = false;   // a width or precision beyond kMaxWidth
    // Characters after the "%" up to and including the conversion; 0 means no conversion was
    // found.
    std::size_t consumed = 0;
};

// Reads on to the last digit even when the number is too large, so that the whole directive is
// consumed. Resetting value to 4096 each time keeps it from overflowing: "99999" ends as 4096 with
// tooWide set.
int ReadNumber(const char* p, std::size_t& i, bool& tooWide) {
    long value = 0;
    while (IsDigit(p[i])) {
        value = value * 10 + (p[i] - '0');
        if (value > kMaxWidth) {
            tooWide = true;
            value = kMaxWidth + 1;
        }
        ++i;
    }
    return static_cast<int>(value);
}

// Reads the parts in printf's order. "-8.3lx" gives flags "-", width 8, precision 3, length "l",
// conversion 'x' and consumed 6.
Directive Parse(const char* p) {
    Directive d;
    std::size_t i = 0;
    while (p[i] != '\0' && std::strchr("-+ #0", p[i]) != nullptr) d.flags += p[i++];
    if (p[i] == '*') {
        d.star = true;
        ++i;
    } else {
        if (IsDigit(p[i])) d.width = ReadNumber(p, i, d.tooWide);
    }
    if (p[i] == '.') {
        ++i;
        if (p[i] == '*') {
            d.star = true;
            ++i;
        } else {
            // A "." without digits gives precision 0, as in printf, which differs from -1 for no
            // precision.
            d.precision = ReadNumber(p, i, d.tooWide);
        }
    }
    while (p[i] != '\0' && std::strchr("hlLqjzt", p[i]) != nullptr) d.length += p[i++];
    d.conversion = p[i];
    d.consumed = IsConversion(p[i]) ? i + 1 : 0;
    return d;
}

bool FlagsAllowed(const Directive& d, const char* allowed) {
    for (char flag : d.flags) {
        if (std::strchr(allowed, flag) == nullptr) return false;
    }
    return true;
}

// The directive as printf spells it, without a length modifier.
std::string Spec(const Directive& d) {
    // The length is left out because Expand passes a plain int or unsigned, which an "l" would
    // misdescribe.
    std::string spec = "%" + d.flags;
    if (d.width >= 0) spec += std::to_string(d.width);
    if (d.precision >= 0) spec += "." + std::to_string(d.precision);
    spec += d.conversion;
    return spec;
}

// Expands one directive with its argument; false when they do not fit.
bool Expand(const Directive& d, const TemplateArgument& argument, Output& out) {
    // A "*" would make snprintf fetch a width argument that is not passed.
    if (d.star || d.tooWide) return false;
    char buffer[kMaxWidth + 64];
    int written = -1;
    if (argument.kind == TemplateArgument::Kind::Text) {
        if (d.conversion != 's' || !d.length.empty() || !FlagsAllowed(d, "-")) return false;
        written = std::snprintf(buffer, sizeof buffer, Spec(d).c_str(), argument.text ? argument.text : "");
    } else {
        if (std::strchr("diuxXo", d.conversion) == nullptr) return false;
        if (!d.length.empty() && d.length != "l") return false;
        const bool isSigned = d.conversion == 'd' || d.conversion == 'i';
        if (!FlagsAllowed(d, isSigned ? "-+ 0" : (d.conversion == 'u' ? "-0" : "-0#"))) return false;
        if (isSigned) {
            // The 32 bits are reread as signed, so 4294967295 prints as -1 with "%d".
            written = std::snprintf(buffer, sizeof buffer, Spec(d).c_str(), static_cast<int>(static_cast<std::int32_t>(argument.number)));
        } else {
            written = std::snprintf(buffer, sizeof buffer, Spec(d).c_str(), static_cast<unsigned>(argument.number));
        }
    }
    if (written < 0) return false;
    // For a text longer than the buffer, written is the uncut length, so the bytes really present
    // are counted instead.
    out.Put(buffer, std::strlen(buffer));
    return true;
}

}  // namespace

std::size_t ExpandTemplate(char* out, std::size_t size, const char* format, const TemplateArgument* arguments,
                           std::size_t count) {
    Output output(out, size);
    if (format == nullptr) return output.Finish();
    std::size_t next = 0;
    const char* p = format;
    while (*p != '\0') {
        const char* percent = std::strchr(p, '%');
        if (percent == nullptr) {
            output.Put(p, std::strlen(p));
            break;
        }
        output.Put(p, static_cast<std::size_t>(percent - p));
        if (percent[1] == '%') {
            output.Put("%", 1);
            p = percent + 2;
            continue;
        }
        const Directive d = Parse(percent + 1);
        if (d.consumed == 0) {
            // Not a conversion at all: the per cent sign stands for itself.
            output.Put("%", 1);
            // Only the "%" is passed over; the characters after it are scanned again as ordinary
            // text.
            p = percent + 1;
            continue;
        }
        // The place is used up even if the expansion is refused: "%c %d" with a name and the code
        // 5 gives "%c 5".
        const std::size_t index = next++;
        const std::size_t length = 1 + d.consumed;
        if (index >= count || arguments == nullptr || !Expand(d, arguments[index], output)) {
            output.Put(percent, length);
        }
        p = percent + length;
    }
    return output.Finish();
}

std::size_t FormatTemplate(char* out, std::size_t size, const char* format) {
    // With no arguments every conversion is copied as it stands, while "%%" still becomes "%".
    return ExpandTemplate(out, size, format, nullptr, 0);
}

std::size_t FormatTemplate(char* out, std::size_t size, const char* format, const char* name) {
    const TemplateArgument arguments[] = {TemplateArgument::Text(name)};
    return ExpandTemplate(out, size, format, arguments, 1);
}

std::size_t FormatTemplate(char* out, std::size_t size, const char* format, const char* name, std::uint32_t code) {
    const TemplateArgument arguments[] = {TemplateArgument::Text(name), TemplateArgument::Number(code)};
    return ExpandTemplate(out, size, format, arguments, 2);
}

std::size_t JoinMessageLines(char (&out)[kMessageTextSize], const char* first, const char* second, const char* third,
                             const char* fourth) {
    const char* parts[] = {first, second, third, fourth};
    Output output(out, sizeof out);
    // The texts are copied raw, so their conversions survive for a later FormatTemplate. A null
    // part still gets its separator: "a", null, "c", "d" take 3 bytes of text and 13 of
    // separators.
    for (int i = 0; i < 4; ++i) {
        const char* part = parts[i] != nullptr ? parts[i] : "";
        output.Put(part, std::strlen(part));
        output.Put(i < 3 ? " \r\n " : " ", i < 3 ? 4 : 1);
    }
    return output.Finish();
}

}  // namespace quiv
