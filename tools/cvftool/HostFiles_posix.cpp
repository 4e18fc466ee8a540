#include "HostFiles.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <sys/stat.h>

namespace cvftool {

HostKind KindOf(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a directory counts as Directory. Failures of any
    // kind, a dangling link included, give Missing.
    if (stat(path.c_str(), &info) != 0) return HostKind::Missing;
    if (S_ISDIR(info.st_mode)) return HostKind::Directory;
    if (S_ISREG(info.st_mode)) return HostKind::File;
    return HostKind::Other;
}

std::uint64_t FileSizeOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

bool ListDirectory(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return true;
}

bool MakeDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    // EEXIST is also reported when a plain file holds the name, hence the second look. Parents are
    // not made.
    return errno == EEXIST && KindOf(path) == HostKind::Directory;
}

bool IsSafeHostName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

char HostSeparator() { return '/'; }

}  // namespace cvftool
