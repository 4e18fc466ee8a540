#include "archive/ArchiveStream.h"

#include <algorithm>
#include <cstring>

#include "archive/EntryRecord.h"

namespace quiv::archive {

namespace {
// Records are read one by one; a small window catches the neighbours that
// share a block (the three records of a new directory, a run of small files).
constexpr std::size_t kWindowSize = 4096;
constexpr std::size_t kDirectReadMinimum = 2048;
constexpr std::size_t kPendingCapacity = 256 * 1024;
}  // namespace

bool ArchiveStream::Open(const char* path) {
    Close();
    if (path == nullptr) return false;
    std::FILE* file = std::fopen(path, "r+b");
    if (file == nullptr) return false;
    // All buffering is done here; the C stream passes each call straight on.
    std::setvbuf(file, nullptr, _IONBF, 0);
    if (std::fseek(file, 0, SEEK_END) != 0) {
        std::fclose(file);
        return false;
    }
    const long size = std::ftell(file);
    if (size < 0 || static_cast<unsigned long>(size) > kMaxFileSize) {
        std::fclose(file);
        return false;
    }
    m_file = file;
    m_fileSize = static_cast<std::uint32_t>(size);
    m_position = -1;
    m_writeFailed = false;
    m_windowLength = 0;
    return true;
}

bool ArchiveStream::Close() {
    if (m_file == nullptr) return true;
    bool ok = Flush();
    if (std::fclose(m_file) != 0) ok = false;
    m_file = nullptr;
    m_fileSize = 0;
    m_position = -1;
    m_pending.clear();
    m_pending.shrink_to_fit();
    m_rewrites.clear();
    m_rewriteBytes.clear();
    m_window.clear();
    m_window.shrink_to_fit();
    m_windowLength = 0;
    return ok && !m_writeFailed;
}

bool ArchiveStream::Fail() {
    m_writeFailed = true;
    return false;
}

bool ArchiveStream::SeekTo(std::uint32_t offset, Direction direction) {
    // A C update stream needs a positioning call between output and input.
    if (m_position == static_cast<long>(offset) && m_direction == direction) return true;
    if (std::fseek(m_file, static_cast<long>(offset), SEEK_SET) != 0) {
        m_position = -1;
        return false;
    }
    m_position = static_cast<long>(offset);
    m_direction = direction;
    return true;
}

bool ArchiveStream::ReadFromFile(std::uint32_t offset, void* out, std::size_t count) {
    if (!SeekTo(offset, Direction::Reading)) return false;
    const std::size_t got = std::fread(out, 1, count, m_file);
    if (got != count) {
        m_position = -1;
        return false;
    }
    m_position += static_cast<long>(count);
    return true;
}

bool ArchiveStream::WriteToFile(std::uint32_t offset, const void* bytes, std::size_t count) {
    if (!SeekTo(offset, Direction::Writing)) return false;
    const std::size_t put = std::fwrite(bytes, 1, count, m_file);
    if (put != count) {
        m_position = -1;
        return false;
    }
    m_position += static_cast<long>(count);
    return true;
}

bool ArchiveStream::ReadAt(std::uint32_t offset, void* out, std::size_t count) {
    if (m_file == nullptr) return false;
    if (offset > Size() || count > Size() - offset) return false;
    if (count == 0) return true;
    if (offset >= m_fileSize) {
        std::memcpy(out, m_pending.data() + (offset - m_fileSize), count);
        return true;
    }
    // Reads of the file must see every earlier write.
    if ((!m_rewrites.empty() || offset + count > m_fileSize) && !Flush()) return false;

    if (count >= kDirectReadMinimum) return ReadFromFile(offset, out, count);
    if (offset < m_windowStart || offset + count > m_windowStart + m_windowLength) {
        m_window.resize(kWindowSize);
        const std::size_t length = std::min<std::size_t>(kWindowSize, m_fileSize - offset);
        m_windowLength = 0;
        if (!ReadFromFile(offset, m_window.data(), length)) return false;
        m_windowStart = offset;
        m_windowLength = length;
    }
    std::memcpy(out, m_window.data() + (offset - m_windowStart), count);
    return true;
}

std::size_t ArchiveStream::ReadSome(std::uint32_t offset, void* out, std::size_t count) {
    if (m_file == nullptr || offset >= Size()) return 0;
    count = std::min<std::size_t>(count, Size() - offset);
    return ReadAt(offset, out, count) ? count : 0;
}

void ArchiveStream::PatchWindow(std::uint32_t offset, const std::uint8_t* bytes, std::size_t count) {
    const std::uint32_t end = offset + static_cast<std::uint32_t>(count);
    const std::uint32_t windowEnd = m_windowStart + static_cast<std::uint32_t>(m_windowLength);
    const std::uint32_t from = std::max(offset, m_windowStart);
    const std::uint32_t to = std::min(end, windowEnd);
    if (from < to) std::memcpy(m_window.data() + (from - m_windowStart), bytes + (from - offset), to - from);
}

bool ArchiveStream::WriteAt(std::uint32_t offset, const void* bytes, std::size_t count) {
    if (m_file == nullptr || m_writeFailed) return false;
    if (offset > Size() || count > Size() - offset) return false;
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    while (count > 0) {
        if (offset >= m_fileSize) {
            std::memcpy(m_pending.data() + (offset - m_fileSize), data, count);
            return true;
        }
        const std::size_t piece = std::min<std::size_t>(count, m_fileSize - offset);
        m_rewrites.push_back({offset, static_cast<std::uint32_t>(piece), m_rewriteBytes.size()});
        m_rewriteBytes.insert(m_rewriteBytes.end(), data, data + piece);
        PatchWindow(offset, data, piece);
        offset += static_cast<std::uint32_t>(piece);
        data += piece;
        count -= piece;
    }
    return true;
}

bool ArchiveStream::Reserve(std::size_t count) {
    if (m_writeFailed) return false;
    if (count > kMaxFileSize - Size()) return Fail();
    if (m_pending.size() + count > kPendingCapacity && !m_pending.empty()) return Flush();
    return true;
}

bool ArchiveStream::Append(const void* bytes, std::size_t count, std::uint32_t* at) {
    if (m_file == nullptr || !Reserve(count)) return false;
    if (at != nullptr) *at = Size();
    if (count == 0) return true;
    if (count > kPendingCapacity) {
        // Too big to collect: written at once, after everything before it.
        if (!Flush()) return false;
        if (!WriteToFile(m_fileSize, bytes, count)) return Fail();
        m_fileSize += static_cast<std::uint32_t>(count);
        return true;
    }
    if (m_pending.capacity() < kPendingCapacity) m_pending.reserve(kPendingCapacity);
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    m_pending.insert(m_pending.end(), data, data + count);
    return true;
}

bool ArchiveStream::AppendFrom(ArchiveStream& source, std::uint32_t offset, std::uint32_t count) {
    if (m_file == nullptr || !Reserve(0)) return false;
    if (count > kMaxFileSize - Size()) return Fail();
    if (offset > source.Size() || count > source.Size() - offset) return false;
    if (m_pending.capacity() < kPendingCapacity) m_pending.reserve(kPendingCapacity);
    std::uint32_t done = 0;
    while (done < count) {
        if (m_pending.size() == kPendingCapacity && !Flush()) return false;
        const std::size_t piece = std::min<std::size_t>(kPendingCapacity - m_pending.size(), count - done);
        const std::size_t at = m_pending.size();
        m_pending.resize(at + piece);
        if (!source.ReadAt(offset + done, m_pending.data() + at, piece)) {
            m_pending.resize(at);
            return false;
        }
        done += static_cast<std::uint32_t>(piece);
    }
    return true;
}

bool ArchiveStream::Truncate(std::uint32_t size) {
    if (m_file == nullptr || size < m_fileSize || size > Size()) return false;
    m_pending.resize(size - m_fileSize);
    return true;
}

bool ArchiveStream::Flush() {
    if (m_file == nullptr) return false;
    if (m_writeFailed) return false;
    if (!m_pending.empty()) {
        if (!WriteToFile(m_fileSize, m_pending.data(), m_pending.size())) return Fail();
        m_fileSize += static_cast<std::uint32_t>(m_pending.size());
        m_pending.clear();
    }
    for (const Rewrite& rewrite : m_rewrites) {
        if (!WriteToFile(rewrite.offset, m_rewriteBytes.data() + rewrite.at, rewrite.length)) return Fail();
    }
    m_rewrites.clear();
    m_rewriteBytes.clear();
    return true;
}

}  // namespace quiv::archive
