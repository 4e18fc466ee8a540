// The observed file operations: each asks the observer before its system call
// and tells it after the call succeeded (ArchiveFiles.h).

#include "archive/ArchiveFiles.h"

namespace quiv::archive {

namespace {

FileChangeObserver* g_observer = nullptr;

bool Allowed(FileChange change, const std::string& path) {
    return g_observer == nullptr || g_observer->Allow(change, path);
}

}  // namespace

void SetFileChangeObserver(FileChangeObserver* observer) { g_observer = observer; }

FileChangeObserver* ChangeObserver() { return g_observer; }

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

namespace files {

std::size_t WriteRoom(const std::string& path, std::uint32_t offset, std::size_t count) {
    if (g_observer == nullptr) return count;
    const std::size_t room = g_observer->Room(path, offset, count);
    return room < count ? room : count;
}

void ReportWritten(const std::string& path, std::uint32_t offset, const void* bytes, std::size_t count) {
    if (g_observer != nullptr && count > 0) {
        g_observer->Written(path, offset, static_cast<const std::uint8_t*>(bytes), count);
    }
}

bool WriteFileAt(std::FILE* file, const std::string& path, std::uint32_t offset, const void* bytes,
                 std::size_t count) {
    const std::size_t room = WriteRoom(path, offset, count);
    if (room > 0 && !os::WriteFileAt(file, offset, bytes, room)) return false;
    ReportWritten(path, offset, bytes, room);
    return room == count;
}

bool SyncData(std::FILE* file, const std::string& path) {
    if (!Allowed(FileChange::Sync, path) || !os::SyncData(file)) return false;
    if (g_observer != nullptr) g_observer->Synced(path);
    return true;
}

bool Resize(std::FILE* file, const std::string& path, std::uint32_t size) {
    if (!Allowed(FileChange::Resize, path) || !os::Resize(file, size)) return false;
    if (g_observer != nullptr) g_observer->Resized(path, size);
    return true;
}

int CreateNew(const std::string& path) {
    if (!Allowed(FileChange::Create, path)) return -1;
    const int fd = os::CreateNew(path.c_str());
    if (fd >= 0 && g_observer != nullptr) g_observer->Created(path);
    return fd;
}

bool WriteAt(int fd, const std::string& path, std::uint32_t offset, const void* bytes, std::size_t count) {
    const std::size_t room = WriteRoom(path, offset, count);
    if (room > 0 && !os::WriteAt(fd, offset, bytes, room)) return false;
    ReportWritten(path, offset, bytes, room);
    return room == count;
}

bool SyncDescriptor(int fd, const std::string& path) {
    if (!Allowed(FileChange::Sync, path) || !os::SyncDescriptor(fd)) return false;
    if (g_observer != nullptr) g_observer->Synced(path);
    return true;
}

bool Remove(const std::string& path) {
    if (!Allowed(FileChange::Remove, path) || !os::Remove(path.c_str())) return false;
    if (g_observer != nullptr) g_observer->Removed(path);
    return true;
}

bool SyncDirectoryOf(const std::string& path) {
    const std::string directory = DirectoryOf(path);
    if (!Allowed(FileChange::DirectorySync, directory) || !os::SyncDirectoryOf(path)) return false;
    if (g_observer != nullptr) g_observer->DirectorySynced(directory);
    return true;
}

}  // namespace files

}  // namespace quiv::archive
