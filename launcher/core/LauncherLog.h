#pragma once
// The launcher's log (files::kLog, "QuivLauncher.log") in the base directory, for every part
// of the launcher that writes to it. Any thread may write; lines stay whole.

#include <string>
#include <utility>

namespace quiv {

class LauncherLog {
public:
    // baseDir is the launcher's base directory; with none, lines are lost.
    explicit LauncherLog(std::string baseDir) : m_baseDir(std::move(baseDir)) {}
    void Write(const char* text, bool startNewFile = false) const;

private:
    const std::string m_baseDir;
};

}  // namespace quiv
