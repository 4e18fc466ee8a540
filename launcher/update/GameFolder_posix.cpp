#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/FileReplace.h"
#include "update/GameFolder.h"

namespace quiv {
namespace {

// Takes over an open descriptor. Copying is deleted because two owners would close the same
// descriptor twice.
class PosixLocalFile : public LocalFile {
public:
    explicit PosixLocalFile(int fd) : m_fd(fd) {}
    ~PosixLocalFile() override { ::close(m_fd); }
    PosixLocalFile(const PosixLocalFile&) = delete;
    PosixLocalFile& operator=(const PosixLocalFile&) = delete;

    bool Write(const void* bytes, std::size_t count) override {
        const char* p = static_cast<const char*>(bytes);
        while (count > 0) {
            // write may accept only part of the block, so the loop goes on from where it stopped;
            // a call interrupted by a signal is simply repeated.
            const ssize_t written = ::write(m_fd, p, count);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            p += written;
            count -= static_cast<std::size_t>(written);
        }
        return true;
    }
    bool Flush() override { return ::fsync(m_fd) == 0; }

private:
    int m_fd;
};

class PosixLocalReader : public LocalReader {
public:
    explicit PosixLocalReader(int fd) : m_fd(fd) {}
    ~PosixLocalReader() override { ::close(m_fd); }
    PosixLocalReader(const PosixLocalReader&) = delete;
    PosixLocalReader& operator=(const PosixLocalReader&) = delete;

    // A single read may return less than asked before the end of the file. Looping until the
    // buffer is full keeps the promise that a short count means the end or a failure.
    std::size_t Read(void* buffer, std::size_t count) override {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t got = ::read(m_fd, static_cast<char*>(buffer) + done, count - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

private:
    int m_fd;
};

// Names are matched to what the directory holds regardless of letter case,
// as the Windows file functions do; a component that matches nothing is
// taken as written (it names a file or directory to be made).
class PosixGameFolder : public GameFolder {
public:
    PosixGameFolder(std::string directory, AnsiCodePage names) : m_root(std::move(directory)), m_names(names) {}

    std::string PathOf(const std::string& name) const override {
        std::string path = m_root;
        std::size_t start = 0;
        // The bound is inclusive so that an empty last component, as in an empty name, is still
        // handled; after the last component start is size + 1, which ends the loop.
        while (start <= name.size()) {
            std::size_t end = name.find_first_of("\\/", start);
            if (end == std::string::npos) end = name.size();
            path += '/';
            // Match expects the slash added just above. Each component is looked up in the
            // directory already resolved, so "Data\a.bin" finds "data/A.bin" under the root.
            path += Match(path, name.substr(start, end - start));
            start = end + 1;
        }
        return path;
    }

    bool IsTextName(const std::string& name) const override { return IsAnsiText(m_names, name); }

    bool MakeDirectory(const std::string& name) override {
        const std::string path = PathOf(name);
        if (::mkdir(path.c_str(), 0755) == 0) return true;
        struct stat info;
        // mkdir also fails when the name exists, which counts as success only if it is a
        // directory.
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

    std::unique_ptr<LocalFile> Create(const std::string& name) override {
        const int fd = ::open(PathOf(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return nullptr;
        return std::make_unique<PosixLocalFile>(fd);
    }

    std::unique_ptr<LocalFile> OpenForAppend(const std::string& name, std::int64_t& length) override {
        const int fd = ::open(PathOf(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return nullptr;
        struct stat info;
        // The size is taken from the open descriptor, so it belongs to the very file being
        // appended to. On failure no object owns the descriptor yet, so it is closed by hand.
        if (::fstat(fd, &info) != 0) {
            ::close(fd);
            return nullptr;
        }
        length = info.st_size;
        return std::make_unique<PosixLocalFile>(fd);
    }

    std::unique_ptr<LocalReader> OpenForRead(const std::string& name) const override {
        const int fd = ::open(PathOf(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<PosixLocalReader>(fd);
    }

    bool Truncate(const std::string& name, std::int64_t length) override {
        return ::truncate(PathOf(name).c_str(), static_cast<off_t>(length)) == 0;
    }

    std::int64_t Length(const std::string& name) const override {
        struct stat info;
        // A directory or other non-regular file counts as no file.
        if (::stat(PathOf(name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
        return info.st_size;
    }

    bool Read(const std::string& name, const std::function<bool(const void*, std::size_t)>& sink) const override {
        const int fd = ::open(PathOf(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        std::vector<char> buffer(1 << 20);
        bool ok = true;
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // 0 is the end of the file, a negative value an error. An empty file succeeds
                // without a call to sink.
                ok = got == 0;
                break;
            }
            if (!sink(buffer.data(), static_cast<std::size_t>(got))) {
                ok = false;
                break;
            }
        }
        ::close(fd);
        return ok;
    }

    bool Replace(const std::string& from, const std::string& to) override {
        // Both names are resolved first, so an existing target spelled in another case is the one
        // replaced.
        return ReplaceFileAtomically(PathOf(from).c_str(), PathOf(to).c_str());
    }

    // A file that was already missing counts as removed.
    bool Remove(const std::string& name) override { return ::unlink(PathOf(name).c_str()) == 0 || errno == ENOENT; }

    std::int64_t FreeBytes() const override {
        struct statvfs info;
        if (::statvfs(m_root.c_str(), &info) != 0) return -1;
        // Both factors are widened before multiplying, so the product is not limited to a narrower
        // type.
        return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
    }

private:
    static std::string Match(const std::string& directory, const std::string& component) {
        std::string parent = directory;
        parent.pop_back();  // the slash just added
        struct stat info;
        // An exact spelling wins over one that differs in case. lstat does not follow links, so a
        // link whose target is missing still counts as present.
        if (::lstat((parent + '/' + component).c_str(), &info) == 0) return component;
        DIR* listing = ::opendir(parent.c_str());
        if (listing == nullptr) return component;
        std::string found = component;
        while (const dirent* entry = ::readdir(listing)) {
            if (::strcasecmp(entry->d_name, component.c_str()) == 0) {
                // Copies the name, since the entry is not valid after closedir.
                found = entry->d_name;
                break;
            }
        }
        ::closedir(listing);
        return found;
    }

    std::string m_root;
    AnsiCodePage m_names;
};

}  // namespace

std::unique_ptr<GameFolder> OpenPosixGameFolder(const std::string& directory, AnsiCodePage names) {
    return std::make_unique<PosixGameFolder>(directory, names);
}

}  // namespace quiv
