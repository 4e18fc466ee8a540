/*
 * The flush and the replace on Windows, where the write-through flag makes the move wait for the
 * disk.
 */
#include <windows.h>
#include <io.h>

#include "core/FileReplace.h"

namespace quiv {

bool FlushToDisk(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    return _commit(_fileno(file)) == 0;
}

bool ReplaceFileAtomically(const char* from, const char* to) {
    return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

}  // namespace quiv
