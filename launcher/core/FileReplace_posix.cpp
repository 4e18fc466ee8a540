/*
 * The flush and the replace on POSIX systems, built on fsync and rename.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/FileReplace.h"

namespace quiv {

bool FlushToDisk(std::FILE* file) {
    // Must come first: fsync does not see bytes still in the C library's buffer.
    if (std::fflush(file) != 0) return false;
    return ::fsync(::fileno(file)) == 0;
}

bool ReplaceFileAtomically(const char* from, const char* to) {
    if (std::rename(from, to) != 0) return false;
    // The rename is durable once the directory holding it is synced.
    std::string directory(to);
    const std::size_t slash = directory.find_last_of('/');
    // "a/b" gives "a", "/b" keeps the root "/", and a bare name gives ".".
    directory = slash == std::string::npos ? "." : directory.substr(0, slash == 0 ? 1 : slash);
    const int fd = ::open(directory.c_str(), O_RDONLY);
    if (fd < 0) return true;
    ::fsync(fd);
    ::close(fd);
    return true;
}

}  // namespace quiv
