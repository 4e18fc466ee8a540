#pragma once
// The few file operations the archive code needs beyond C streams, for making
// changes durable: flushing a file to the disk, cutting it short, locking it
// against a second writer, syncing a directory entry, and small files written
// by descriptor (the rollback journal). The system calls behind them have one
// implementation per system: ArchiveFiles_posix.cpp (fdatasync, ftruncate,
// flock, fsync of the directory) and ArchiveFiles_win32.cpp (FlushFileBuffers
// through _commit, _chsize, _locking).
//
// Every operation that changes a file goes through the functions of `files`
// below (ArchiveFiles.cpp), which ask the observer, when one is set, before
// the call and tell it after the call succeeded. A change the code does not
// make is therefore never reported: tests record a run that way and replay it
// up to a simulated power cut, and make the disk fill or an operation fail at
// any point.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quiv::archive {

enum class FileChange { Write, Resize, Sync, Create, Remove, DirectorySync };

// Asked before every change the archive code makes to a file, and told of it
// after it was made.
class FileChangeObserver {
public:
    virtual ~FileChangeObserver() = default;
    // How many of the `count` bytes to be written at `offset` the disk takes:
    // fewer make the write short, as a disk that fills does, 0 makes it fail.
    virtual std::size_t Room(const std::string& /*path*/, std::uint32_t /*offset*/, std::size_t count) {
        return count;
    }
    // Whether a change other than a write may be made; false makes it fail as
    // a failing system call does.
    virtual bool Allow(FileChange /*change*/, const std::string& /*path*/) { return true; }

    virtual void Written(const std::string& path, std::uint32_t offset, const std::uint8_t* bytes,
                         std::size_t count) = 0;
    virtual void Resized(const std::string& path, std::uint32_t size) = 0;
    // Everything written to the file before is on the disk.
    virtual void Synced(const std::string& path) = 0;
    // A new, empty file.
    virtual void Created(const std::string& path) = 0;
    virtual void Removed(const std::string& path) = 0;
    // Files created or removed in the directory before are on the disk.
    virtual void DirectorySynced(const std::string& directory) = 0;
};

// Null (the default) for none. For tests: not synchronised, set it while no
// archive is being written.
void SetFileChangeObserver(FileChangeObserver* observer);
FileChangeObserver* ChangeObserver();

namespace files {

// The archive, through its unbuffered C stream; `path` names it for the observer.
bool WriteFileAt(std::FILE* file, const std::string& path, std::uint32_t offset, const void* bytes,
                 std::size_t count);
bool SyncData(std::FILE* file, const std::string& path);
bool Resize(std::FILE* file, const std::string& path, std::uint32_t size);
// An exclusive lock that other programs using these functions see; readers
// that know nothing of it are not held up. TryLock does not wait.
bool TryLock(std::FILE* file);
void Unlock(std::FILE* file);

// For a writer that makes its own write calls (the archive stream's appends):
// how many of `count` bytes it may write at `offset`, asked before the call,
// and what it wrote, told after it.
std::size_t WriteRoom(const std::string& path, std::uint32_t offset, std::size_t count);
void ReportWritten(const std::string& path, std::uint32_t offset, const void* bytes, std::size_t count);

// Small files by descriptor. CreateNew fails when the file exists.
int CreateNew(const std::string& path);
bool WriteAt(int fd, const std::string& path, std::uint32_t offset, const void* bytes, std::size_t count);
bool SyncDescriptor(int fd, const std::string& path);
bool CloseDescriptor(int fd);

// The whole file; false when it cannot be read (missing or not readable).
bool ReadWhole(const char* path, std::vector<std::uint8_t>& bytes, std::size_t limit);
bool Exists(const char* path);
bool Remove(const std::string& path);
// Makes the creation or removal of files in the directory that holds `path`
// durable.
bool SyncDirectoryOf(const std::string& path);

// The system calls themselves, unobserved: only ArchiveFiles.cpp calls them.
namespace os {
bool WriteFileAt(std::FILE* file, std::uint32_t offset, const void* bytes, std::size_t count);
bool SyncData(std::FILE* file);
bool Resize(std::FILE* file, std::uint32_t size);
int CreateNew(const char* path);
bool WriteAt(int fd, std::uint32_t offset, const void* bytes, std::size_t count);
bool SyncDescriptor(int fd);
bool Remove(const char* path);
bool SyncDirectoryOf(const std::string& path);
}  // namespace os

}  // namespace files

// The directory part of a path ("." for a bare name); both separators count.
std::string DirectoryOf(const std::string& path);

}  // namespace quiv::archive
