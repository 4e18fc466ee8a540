#include "GameNames.h"

namespace quiv::tools {

bool GameNameOf(const CodePage& codePage, const std::string& hostName, std::string& gameName, std::string& why) {
    if (hostName.empty() || hostName == "." || hostName == "..") {
        why = "not a name";
        return false;
    }
    for (const char c : hostName) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\') {
            why = "a backslash in the name, which the launcher and the archive take for a folder separator";
            return false;
        }
        if (byte < 32 || byte == 127) {
            why = "a control character in the name";
            return false;
        }
    }
    if (!codePage.ToGame(hostName, gameName)) {
        why = "code page " + std::to_string(codePage.Number()) +
              " (the launcher's, --codepage) cannot spell it; rename it, or build for the code page the players have";
        return false;
    }
    return true;
}

}  // namespace quiv::tools
