#pragma once
// The launcher's log "QuivLauncher.log" in the base directory, for every part
// of the launcher that writes to it. Any thread may write; lines stay whole.

namespace quiv {

class LauncherLog {
public:
    // baseDir is the main window's base directory buffer, filled when the
    // window is created; it must outlive the log. Lines written while it is
    // empty are lost.
    explicit LauncherLog(const char* baseDir) : m_baseDir(baseDir) {}
    void Write(const char* text, bool startNewFile = false) const;

private:
    const char* m_baseDir;
};

}  // namespace quiv
