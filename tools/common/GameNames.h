#pragma once
// One name of a release tree or a local file (a path component, as the
// publisher's system spells it) as the game will hold it: in the game's code
// page, and checked for what every name in the game folder and its archive
// must be. The launcher's further rules for listed names are its own
// (update/ListedNames.h); the tools call them on the whole listed name.

#include <string>

#include "CodePage.h"

namespace quiv::tools {

// False, with why, for a name that is empty, "." or "..", holds a slash, a
// backslash (the launcher and the archive take both as separators) or a
// control character, or that the game's code page cannot spell.
bool GameNameOf(const CodePage& codePage, const std::string& hostName, std::string& gameName, std::string& why);

}  // namespace quiv::tools
