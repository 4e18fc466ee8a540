#pragma once
// Expanding the launcher's message texts, which are printf-style templates
// read from the game archive (and replaceable by a patch), so outside input.
//
// A template is expanded with exactly the arguments its use names:
//   none                 FormatTemplate(out, size, text)
//   a file name          FormatTemplate(out, size, text, name)          (message slot 9)
//   name and error code  FormatTemplate(out, size, text, name, code)    (slots 4 to 7 joined)
//
// Rules:
// - "%%" gives one per cent sign.
// - Every other conversion takes the next argument in order. It is expanded
//   only when it fits that argument's type: "%s" (flag "-", width, precision)
//   for a text; "%d", "%i", "%u", "%x", "%X", "%o" (flags, width, precision,
//   the length "l") for the number, which is an unsigned 32-bit value that
//   "%d" and "%i" show as a signed one, as printf does.
// - Anything else is copied as it stands: a conversion beyond the arguments
//   given or of the wrong type ("%n", "%p", "%f", "%c", "%ls", "%lld", a width
//   "*"), a width or precision above 4095, a "%" that ends the text. Such a
//   conversion still takes its argument's place, so the next one gets the
//   argument after it.
// - The output is cut to size - 1 bytes and always zero-terminated (size is
//   kStatusTextSize for the status line, kMessageTextSize for message boxes).
//   The result is the number of bytes written before the terminator.
//
// No template reads an argument that was not given or writes anything but
// the output buffer.

#include <cstddef>
#include <cstdint>

namespace quiv {

constexpr std::size_t kStatusTextSize = 256;   // 255 characters and the terminator
constexpr std::size_t kMessageTextSize = 512;  // 511 characters and the terminator

struct TemplateArgument {
    enum class Kind { Text, Number };
    Kind kind;
    const char* text;
    std::uint32_t number;

    static TemplateArgument Text(const char* value) { return {Kind::Text, value, 0}; }
    static TemplateArgument Number(std::uint32_t value) { return {Kind::Number, nullptr, value}; }
};

std::size_t ExpandTemplate(char* out, std::size_t size, const char* format, const TemplateArgument* arguments,
                           std::size_t count);

std::size_t FormatTemplate(char* out, std::size_t size, const char* format);
std::size_t FormatTemplate(char* out, std::size_t size, const char* format, const char* name);
std::size_t FormatTemplate(char* out, std::size_t size, const char* format, const char* name, std::uint32_t code);

// The one template of the internet-error message box: the four texts joined
// as "%s \r\n %s \r\n %s \r\n %s " (a space after the last), cut to 511 bytes.
std::size_t JoinMessageLines(char (&out)[kMessageTextSize], const char* first, const char* second, const char* third,
                             const char* fourth);

}  // namespace quiv
