#include "HostFiles.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <windows.h>

namespace cvftool {

HostKind KindOf(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return HostKind::Missing;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return HostKind::Directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return HostKind::Other;
    return HostKind::File;
}

std::uint64_t FileSizeOf(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool ListDirectory(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
    // With nothing at all to match, not even "." and "..", the search fails with this error; that
    // is an empty listing and a success. Other errors, such as a missing path, return false.
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return true;
}

bool MakeDirectory(const std::string& path) {
    if (CreateDirectoryA(path.c_str(), nullptr)) return true;
    // The same error comes back when a file has the name, so only a real directory passes.
    return GetLastError() == ERROR_ALREADY_EXISTS && KindOf(path) == HostKind::Directory;
}

bool IsSafeHostName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Unsigned, because a signed byte above 127 would be negative and fail the test against 32.
    for (unsigned char c : name) {
        if (c < 32 || std::strchr("<>:\"/\\|?*", c) != nullptr) return false;
    }
    if (name.back() == '.' || name.back() == ' ') return false;  // the system would drop them
    // Device names stay devices whatever follows their dot.
    std::string stem = name.substr(0, name.find('.'));
    // Compares without case: "nul.tar.gz" gives the stem "nul", then "NUL", and is refused, while
    // "console.txt" gives "CONSOLE" and passes. A name without a dot is its own stem.
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                          "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                          "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    for (const char* device : devices) {
        if (stem == device) return false;
    }
    return true;
}

char HostSeparator() { return '\\'; }

}  // namespace cvftool
