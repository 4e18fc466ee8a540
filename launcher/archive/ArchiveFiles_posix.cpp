// The system calls behind the archive's file operations, on POSIX systems.

#include "archive/ArchiveFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quiv::archive::files {

bool os::WriteFileAt(std::FILE* file, std::uint32_t offset, const void* bytes, std::size_t count) {
    return std::fflush(file) == 0 && WriteAt(::fileno(file), offset, bytes, count);
}

bool os::SyncData(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    // The size of a file that grew is part of what fdatasync writes.
    return ::fdatasync(::fileno(file)) == 0;
}

bool os::Resize(std::FILE* file, std::uint32_t size) {
    if (std::fflush(file) != 0) return false;
    return ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0;
}

// LOCK_NB makes a lock held elsewhere fail at once; only an interrupted call is retried.
bool TryLock(std::FILE* file) {
    int result;
    do {
        result = ::flock(::fileno(file), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

void Unlock(std::FILE* file) { ::flock(::fileno(file), LOCK_UN); }

int os::CreateNew(const char* path) { return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }

bool os::WriteAt(int fd, std::uint32_t offset, const void* bytes, std::size_t count) {
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    while (count > 0) {
        const ssize_t put = ::pwrite(fd, data, count, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        offset += static_cast<std::uint32_t>(put);
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

bool os::SyncDescriptor(int fd) { return ::fsync(fd) == 0; }

bool CloseDescriptor(int fd) { return ::close(fd) == 0; }

bool ReadWhole(const char* path, std::vector<std::uint8_t>& bytes, std::size_t limit) {
    bytes.clear();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::uint8_t block[64 * 1024];
    bool ok = true;
    // Whole blocks can overshoot the limit: with 100000, two full reads give 131072 bytes, cut to
    // 100000 below. A longer file is thus truncated and still returns true.
    while (bytes.size() < limit) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        bytes.insert(bytes.end(), block, block + got);
    }
    ::close(fd);
    if (bytes.size() > limit) bytes.resize(limit);
    return ok;
}

bool Exists(const char* path) {
    // lstat does not follow links, so a dangling symbolic link counts as existing, just as it
    // makes CreateNew fail.
    struct stat status;
    return ::lstat(path, &status) == 0;
}

bool os::Remove(const char* path) { return ::unlink(path) == 0; }

bool os::SyncDirectoryOf(const std::string& path) {
    const int fd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace quiv::archive::files
