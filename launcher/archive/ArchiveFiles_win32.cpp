// The system calls behind the archive's file operations, on Windows, through the
// C runtime's descriptor functions: _commit is FlushFileBuffers, _chsize
// SetEndOfFile, _locking LockFile.

#include "archive/ArchiveFiles.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/locking.h>
#include <sys/stat.h>

namespace quiv::archive::files {

namespace {
// The byte locked against a second writer lies beyond every byte an archive
// can hold (below 2 GiB), so the lock, which Windows enforces on reads and
// writes of the region, never stands in anybody's way.
constexpr long kLockOffset = 0x7FFFFFFF;
}  // namespace

bool os::WriteFileAt(std::FILE* file, std::uint32_t offset, const void* bytes, std::size_t count) {
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) return false;
    return std::fwrite(bytes, 1, count, file) == count && std::fflush(file) == 0;
}

bool os::SyncData(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    return _commit(_fileno(file)) == 0;
}

bool os::Resize(std::FILE* file, std::uint32_t size) {
    if (std::fflush(file) != 0) return false;
    return _chsize(_fileno(file), static_cast<long>(size)) == 0;
}

// _locking works from the descriptor's position; the stream's own position is
// set again before its next read or write (ArchiveStream seeks every time its
// idea of the position is unknown).
bool TryLock(std::FILE* file) {
    const int fd = _fileno(file);
    if (_lseek(fd, kLockOffset, SEEK_SET) != kLockOffset) return false;
    return _locking(fd, _LK_NBLCK, 1) == 0;
}

void Unlock(std::FILE* file) {
    const int fd = _fileno(file);
    if (_lseek(fd, kLockOffset, SEEK_SET) == kLockOffset) _locking(fd, _LK_UNLCK, 1);
}

int os::CreateNew(const char* path) {
    return _sopen(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
}

bool os::WriteAt(int fd, std::uint32_t offset, const void* bytes, std::size_t count) {
    if (_lseek(fd, static_cast<long>(offset), SEEK_SET) != static_cast<long>(offset)) return false;
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    while (count > 0) {
        const unsigned piece = count > 0x10000000u ? 0x10000000u : static_cast<unsigned>(count);
        const int put = _write(fd, data, piece);
        if (put <= 0) return false;
        data += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

bool os::SyncDescriptor(int fd) { return _commit(fd) == 0; }

bool CloseDescriptor(int fd) { return _close(fd) == 0; }

bool ReadWhole(const char* path, std::vector<std::uint8_t>& bytes, std::size_t limit) {
    bytes.clear();
    const int fd = _sopen(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO);
    if (fd < 0) return false;
    std::uint8_t block[64 * 1024];
    bool ok = true;
    while (bytes.size() < limit) {
        const int got = _read(fd, block, sizeof block);
        if (got < 0) ok = false;
        if (got <= 0) break;
        bytes.insert(bytes.end(), block, block + got);
    }
    _close(fd);
    if (bytes.size() > limit) bytes.resize(limit);
    return ok;
}

bool Exists(const char* path) { return _access(path, 0) == 0; }

bool os::Remove(const char* path) { return _unlink(path) == 0; }

// NTFS writes the creation and removal of files through its own log; there is
// no directory handle to flush.
bool os::SyncDirectoryOf(const std::string&) { return true; }

}  // namespace quiv::archive::files
