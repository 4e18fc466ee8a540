#include "update/GameFolder_win32.h"

#include "core/Paths.h"
#include "framework/File.h"
#include "framework/Handle.h"

namespace quiv {
namespace {

class Win32LocalFile : public LocalFile {
public:
    CFile file;
    bool Write(const void* bytes, std::size_t count) override {
        const char* p = static_cast<const char*>(bytes);
        while (count > 0) {
            // The file call takes a 32-bit count, so larger data goes in pieces of at most 1 GiB:
            // 2.5 GiB is written as 1, 1 and 0.5. If a later piece fails, the earlier ones stay in
            // the file.
            const UINT chunk = count > 0x40000000 ? 0x40000000u : static_cast<UINT>(count);
            if (!file.Write(p, chunk)) return false;
            p += chunk;
            count -= chunk;
        }
        return true;
    }
    bool Flush() override { return file.Flush(); }
};

// Shares writing: the same file may be open for appending meanwhile.
class Win32LocalReader : public LocalReader {
public:
    explicit Win32LocalReader(HANDLE handle) : m_handle(handle) {}

    // Repeats until the buffer is full, since one call may bring less than asked. A short count
    // means end of file or a read error; the caller cannot tell which.
    std::size_t Read(void* buffer, std::size_t count) override {
        std::size_t done = 0;
        while (done < count) {
            const DWORD chunk = count - done > 0x40000000 ? 0x40000000u : static_cast<DWORD>(count - done);
            DWORD got = 0;
            if (!::ReadFile(m_handle, static_cast<char*>(buffer) + done, chunk, &got, nullptr) || got == 0) break;
            done += got;
        }
        return done;
    }

private:
    CHandle m_handle;
};

}  // namespace

std::string Win32GameFolder::PathOf(const std::string& name) const {
    char path[256];
    if (!JoinPath(m_baseDir.c_str(), name.c_str(), path)) return std::string();
    return path;
}

// Windows itself decides: the A file functions convert through CP_ACP.
bool Win32GameFolder::IsTextName(const std::string& name) const {
    if (name.empty()) return true;
    if (name.size() > 0x7FFFFFFF) return false;
    return ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), nullptr,
                                 0) > 0;
}

bool Win32GameFolder::MakeDirectory(const std::string& name) {
    const std::string path = PathOf(name);
    if (path.empty()) return false;
    if (::CreateDirectoryA(path.c_str(), nullptr)) return true;
    // Creation also fails when the directory is already there, so the attributes decide: an
    // existing directory is a success, a plain file of that name is not.
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::unique_ptr<LocalFile> Win32GameFolder::Create(const std::string& name) {
    const std::string path = PathOf(name);
    auto file = std::make_unique<Win32LocalFile>();
    if (path.empty() || !file->file.Open(path.c_str(), CFile::modeCreate | CFile::modeReadWrite)) return nullptr;
    return file;
}

std::unique_ptr<LocalFile> Win32GameFolder::OpenForAppend(const std::string& name, std::int64_t& length) {
    const std::string path = PathOf(name);
    auto file = std::make_unique<Win32LocalFile>();
    if (path.empty() ||
        !file->file.Open(path.c_str(), CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite))
        return nullptr;
    // The length before anything is appended, 0 for a file just created. It tells the caller where
    // the next write lands, because the seek below moves to the end.
    length = file->file.GetLength();
    if (length < 0 || file->file.SeekToEnd() < 0) return nullptr;
    return file;
}

std::unique_ptr<LocalReader> Win32GameFolder::OpenForRead(const std::string& name) const {
    const std::string path = PathOf(name);
    if (path.empty()) return nullptr;
    HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<Win32LocalReader>(handle);
}

bool Win32GameFolder::Truncate(const std::string& name, std::int64_t length) {
    const std::string path = PathOf(name);
    CFile file;
    if (path.empty() || !file.Open(path.c_str(), CFile::modeReadWrite)) return false;
    // SetEndOfFile cuts at the current position, so the seek must come first. A length past the
    // present end makes the file longer.
    return file.Seek(length, CFile::begin) == length && ::SetEndOfFile(file.m_hFile) != FALSE;
}

std::int64_t Win32GameFolder::Length(const std::string& name) const {
    const std::string path = PathOf(name);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (path.empty() || !::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -1;
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and low 5
    // give 4294967301.
    return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Passes the file to sink in order, in blocks of up to 1 MiB. An empty file returns true without a
// call to sink; on false, sink may already have taken earlier blocks.
bool Win32GameFolder::Read(const std::string& name, const std::function<bool(const void*, std::size_t)>& sink) const {
    const std::string path = PathOf(name);
    CFile file;
    if (path.empty() || !file.Open(path.c_str(), CFile::modeRead)) return false;
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.m_hFile, buffer.get(), 1 << 20, &got, nullptr)) return false;
        if (got == 0) return true;
        if (!sink(buffer.get(), got)) return false;
    }
}

bool Win32GameFolder::Replace(const std::string& from, const std::string& to) {
    const std::string source = PathOf(from), target = PathOf(to);
    return !source.empty() && !target.empty() &&
           ::MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool Win32GameFolder::Remove(const std::string& name) {
    const std::string path = PathOf(name);
    if (path.empty()) return false;
    // A file that is already gone counts as removed. A missing directory in the path is a
    // different error and returns false.
    return ::DeleteFileA(path.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

std::int64_t Win32GameFolder::FreeBytes() const {
    ULARGE_INTEGER available;
    if (!::GetDiskFreeSpaceExA(m_baseDir.c_str(), &available, nullptr, nullptr)) return -1;
    return available.QuadPart > 0x7FFFFFFFFFFFFFFFull ? INT64_MAX : static_cast<std::int64_t>(available.QuadPart);
}

}  // namespace quiv
