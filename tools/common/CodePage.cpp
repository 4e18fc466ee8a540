#include "CodePage.h"

#include <cstdio>
#include <cstdlib>

namespace quiv::tools {

bool ParseCodePage(const std::string& text, int& number, std::string& error) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 1 || value > 65535) {
        error = "--codepage takes a Windows code page number such as 949 (Korean) or 1252, not \"" + text + "\"";
        return false;
    }
    number = static_cast<int>(value);
    return true;
}

std::string Escaped(std::string_view bytes) {
    std::string shown;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte < 127) {
            shown += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            shown += hex;
        }
    }
    return shown;
}

bool CodePage::ToGame(std::string_view host, std::string& game) const {
    std::string back;
    return m_toGame && Convert(*m_toGame, host, game) && Convert(*m_toHost, game, back) && back == host;
}

bool CodePage::ToHost(std::string_view game, std::string& host) const {
    std::string back;
    return m_toHost && Convert(*m_toHost, game, host) && Convert(*m_toGame, host, back) && back == game;
}

std::string CodePage::Shown(std::string_view game) const {
    std::string host;
    if (m_toHost && ToHost(game, host)) {
        bool printable = true;
        for (const char c : host) printable = printable && static_cast<unsigned char>(c) >= 32 && c != 127;
        if (printable) return host;
    }
    return Escaped(game);
}

}  // namespace quiv::tools
