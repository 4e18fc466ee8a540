#pragma once
// The few things cvftool needs from the local file system beyond C streams.
// Names are byte strings passed to the system as they are (the ANSI code
// page on Windows), just as the archive keeps them.

#include <cstdint>
#include <string>
#include <vector>

namespace cvftool {

enum class HostKind { Missing, File, Directory, Other };

HostKind KindOf(const std::string& path);
// The size of a file in bytes; 0 when it cannot be told.
std::uint64_t FileSizeOf(const std::string& path);
// Names in a directory, without "." and "..", sorted bytewise.
bool ListDirectory(const std::string& path, std::vector<std::string>& names);
// True when the directory exists afterwards.
bool MakeDirectory(const std::string& path);
// Whether `name` can be a file name here: not empty, not "." or "..", no
// separator and nothing the system would read as a device or a drive.
bool IsSafeHostName(const std::string& name);

char HostSeparator();
std::string JoinHost(const std::string& directory, const std::string& name);

// Whole files through C streams; false on any error.
bool ReadHostFile(const std::string& path, std::vector<std::uint8_t>& bytes);
bool WriteHostFile(const std::string& path, const std::uint8_t* bytes, std::size_t size);

}  // namespace cvftool
