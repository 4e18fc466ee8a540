#pragma once
// What the publisher's signed texts (the release manifest, the statement of
// the latest release) share: lines of fields separated by single spaces,
// ended by LF alone, and a last line "signature" with 128 lower-case
// hexadecimal digits, r then s, over every byte before it. The launcher's
// release record is written in the same line style, unsigned.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/ReleaseCrypto.h"

namespace quiv::release {

bool IsDigit(char c);
bool IsLowerHex(char c);

// Reads the fields of one line from left to right; every field is followed by
// exactly one space, the last by the end of the line.
class LineReader {
public:
    explicit LineReader(std::string_view line) : m_rest(line) {}

    bool Keyword(std::string_view word);
    // A decimal number without sign or leading zeros, at most `max`.
    bool Number(std::int64_t max, std::int64_t& value);
    // 64 lower-case hexadecimal digits.
    bool Digest(Sha256Digest& digest);
    // 130 lower-case hexadecimal digits, "04" first.
    bool Key(PublicKey& key);
    bool Space() { return Keyword(" "); }
    bool AtEnd() const { return m_rest.empty(); }
    std::string_view Rest();

private:
    bool LowerHex(std::uint8_t* bytes, std::size_t size);

    std::string_view m_rest;
};

// Calls line(text, lineNumber) for each line of text (every line ended by LF)
// until it returns false. Refuses, with reason, a text that does not end with
// LF and a line that holds CR or NUL ("<what> line N: ...").
template <typename OnLine>
bool ForEachLine(const char* text, std::size_t size, const char* what, std::string& reason, OnLine line);

// Cuts the signature line off a signed text: the body is bytes[0, bodySize).
// Checks only the size (at most limit), the line end and the form of the
// signature line; `what` names the text in the reason ("manifest").
bool SplitSignedText(const char* what, std::size_t limit, const std::uint8_t* bytes, std::size_t size,
                     std::size_t& bodySize, Signature& signature, std::string& reason);
// SplitSignedText, then the signature over the body with key.
bool VerifySignedText(ReleaseCrypto& crypto, const PublicKey& key, const char* what, std::size_t limit,
                      const std::uint8_t* bytes, std::size_t size, std::size_t& bodySize, std::string& reason);

std::string FormatSignatureLine(const Signature& signature);

// ---- templates --------------------------------------------------------------

template <typename OnLine>
bool ForEachLine(const char* text, std::size_t size, const char* what, std::string& reason, OnLine line) {
    if (size == 0 || text[size - 1] != '\n') {
        reason = std::string(what) + " text does not end with a line feed";
        return false;
    }
    int number = 0;
    for (std::size_t position = 0; position < size;) {
        std::size_t length = 0;
        while (text[position + length] != '\n') ++length;
        const std::string_view current(text + position, length);
        position += length + 1;
        ++number;
        const char* fault = current.find('\r') != std::string_view::npos   ? "carriage return (lines end in LF alone)"
                            : current.find('\0') != std::string_view::npos ? "NUL byte"
                                                                           : nullptr;
        if (fault != nullptr) {
            reason = std::string(what) + " line " + std::to_string(number) + ": " + fault;
            return false;
        }
        if (!line(current, number)) return false;
    }
    return true;
}

}  // namespace quiv::release
