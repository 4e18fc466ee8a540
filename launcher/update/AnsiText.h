#pragma once
// Whether a name's bytes are text in a Windows ANSI code page. The launcher's
// file functions are the A ones: Windows turns each name into UTF-16 through
// the ANSI code page, and bytes that are no character there come out as some
// other character, so the file made or opened is not the one listed. The
// Windows build asks Windows (MultiByteToWideChar with MB_ERR_INVALID_CHARS);
// the native game folder uses this model of the two code pages the launcher
// is tested in.

#include <cstddef>
#include <string_view>

namespace quiv {

enum class AnsiCodePage {
    // 1252: one byte a character, and every byte is one.
    Western1252,
    // 949: 0x81 to 0xFE lead a character of two bytes whose second is
    // 0x41-0x5A, 0x61-0x7A or 0x81-0xFE; 0xFF is no character. Every other
    // byte (0x80 included) is a character of its own. The model knows the
    // code page's structure, not its unassigned cells: Windows refuses some
    // pairs this accepts, never the other way round.
    Korean949,
};

inline bool IsAnsiText(AnsiCodePage page, std::string_view bytes) {
    if (page == AnsiCodePage::Western1252) return true;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == 0xFF) return false;
        if (c < 0x81) continue;
        if (++i == bytes.size()) return false;
        const unsigned char trail = static_cast<unsigned char>(bytes[i]);
        if (!((trail >= 0x41 && trail <= 0x5A) || (trail >= 0x61 && trail <= 0x7A) || (trail >= 0x81 && trail <= 0xFE)))
            return false;
    }
    return true;
}

}  // namespace quiv
