#pragma once
// The launcher's base directory: the folder of the running executable, where
// the game's files are. The application object finds it once at start and
// hands it to the main window by value.

#include <string>

namespace quiv {

// Without its last backslash; false when it cannot be had or does not leave
// room for a file name in the launcher's 256-byte paths.
bool ComputeBaseDirectory(std::string& baseDir);

}  // namespace quiv
