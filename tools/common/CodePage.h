#pragma once
// Names between the publisher's system and the game: release trees and local
// files are named as the publisher's system spells them (UTF-8 on Linux, the
// ANSI code page on Windows); archives, the update server's list, the signed
// manifest and releases.txt hold them in the launcher's ANSI code page, 949
// (Korean) unless told otherwise. Conversions are exact both ways: a name that
// the other side cannot spell, or would spell back otherwise, is refused.

#include <memory>
#include <string>
#include <string_view>

namespace quiv::tools {

class CodePage {
public:
    static constexpr int kDefault = 949;

    CodePage();
    ~CodePage();
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    // Conversions for Windows code page `number`; false, with a message,
    // when this system cannot convert it.
    bool Open(int number, std::string& error);
    int Number() const { return m_number; }

    // The publisher's spelling into the game's code page and back; false when
    // a character has no exact counterpart (or the bytes are not text).
    bool ToGame(std::string_view host, std::string& game) const;
    bool ToHost(std::string_view game, std::string& host) const;
    // A game name for messages: as the publisher's system spells it, or with
    // the bytes that do not convert (and control characters) as \xNN.
    std::string Shown(std::string_view game) const;

    struct Converter;

private:
    // One direction's conversion, of this system.
    static bool Convert(const Converter& converter, std::string_view in, std::string& out);

    int m_number = 0;
    std::unique_ptr<Converter> m_toGame, m_toHost;
};

// "949" from --codepage: a number from 1 to 65535.
bool ParseCodePage(const std::string& text, int& number, std::string& error);

// The whole text as \xNN beyond printable ASCII.
std::string Escaped(std::string_view bytes);

}  // namespace quiv::tools
