#include "core/LauncherLog.h"

#include "core/GameFiles.h"
#include "core/Log.h"
#include "core/Paths.h"

namespace quiv {

void LauncherLog::Write(const char* text, bool startNewFile) const {
    char path[256];
    if (m_baseDir.empty() || !JoinPath(m_baseDir.c_str(), files::kLog, path)) return;
    WriteLogLine(path, text, startNewFile);
}

}  // namespace quiv
