/*
 * Builds the log's path anew for each line and drops the line silently when that fails.
 */
#include "core/LauncherLog.h"

#include "core/Log.h"
#include "core/Paths.h"

namespace quiv {

void LauncherLog::Write(const char* text, bool startNewFile) const {
    char path[256];
    if (m_baseDir[0] == '\0' || !JoinPath(m_baseDir, "QuivLauncher.log", path)) return;
    WriteLogLine(path, text, startNewFile);
}

}  // namespace quiv
