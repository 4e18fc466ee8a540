/*
 * Joins local path names and moves whole files between disk and memory, taking the separator from
 * the platform's own HostSeparator.
 */
#include <cstdio>

#include "HostFiles.h"

namespace cvftool {

std::string JoinHost(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    const char last = directory.back();
    if (last == '/' || last == HostSeparator()) return directory + name;
    return directory + HostSeparator() + name;
}

bool ReadHostFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::uint8_t buffer[64 * 1024];
    bool ok = true;
    for (;;) {
        // A short count means end of file or an error, and ferror tells which. A file of exactly
        // 65536 bytes needs a second read, which returns 0.
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
        bytes.insert(bytes.end(), buffer, buffer + got);
        if (got < sizeof buffer) {
            ok = std::ferror(file) == 0;
            break;
        }
    }
    std::fclose(file);
    return ok;
}

bool WriteHostFile(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = size == 0 || std::fwrite(bytes, 1, size, file) == size;
    // Buffered bytes may be written only now, so a failed close counts as a failed write.
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

}  // namespace cvftool
