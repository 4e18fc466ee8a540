#include "archive/ArchiveStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include "archive/EntryRecord.h"

namespace quiv::archive {

namespace {
// Records are read one by one; a small window catches the neighbours that
// share a block (the three records of a new directory, a run of small files).
constexpr std::size_t kWindowSize = 4096;
constexpr std::size_t kDirectReadMinimum = 2048;
constexpr std::size_t kOwnedCapacity = 256 * 1024;
constexpr std::size_t kMaxPieces = 1024;
constexpr std::uint32_t kMaxBorrowed = 16 * 1024 * 1024;
}  // namespace

// ---- Opening and mapping --------------------------------------------------------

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
    Map();
    return true;
}

#ifndef _WIN32
void ArchiveStream::Map() {
    if (m_fileSize == 0) return;
    void* map = mmap(nullptr, m_fileSize, PROT_READ, MAP_SHARED, fileno(m_file), 0);
    if (map == MAP_FAILED) return;
    m_map = static_cast<const std::uint8_t*>(map);
    m_mapLength = m_fileSize;
}

void ArchiveStream::Unmap() {
    if (m_map != nullptr) munmap(const_cast<std::uint8_t*>(m_map), m_mapLength);
    m_map = nullptr;
    m_mapLength = 0;
}
#else
// A 32-bit process has no room to map large archives; the window does.
void ArchiveStream::Map() {}
void ArchiveStream::Unmap() {}
#endif

bool ArchiveStream::Close() {
    if (m_file == nullptr) return true;
    bool ok = Flush();
    Unmap();
    if (std::fclose(m_file) != 0) ok = false;
    m_file = nullptr;
    m_fileSize = 0;
    m_position = -1;
    m_pieces.clear();
    m_pendingSize = 0;
    m_owned.reset();
    m_ownedSize = 0;
    m_rewrites.clear();
    m_rewriteBytes.clear();
    m_window.clear();
    m_window.shrink_to_fit();
    m_windowLength = 0;
    return ok && !m_writeFailed;
}

bool ArchiveStream::Fail() {
    m_writeFailed = true;
    // Nothing pending may be written any more, and borrowed bytes must not
    // outlive their source.
    m_pieces.clear();
    m_pendingSize = 0;
    m_ownedSize = 0;
    m_rewrites.clear();
    m_rewriteBytes.clear();
    return false;
}

// ---- File access -----------------------------------------------------------------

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

#ifndef _WIN32
// The stream is unbuffered, so its descriptor can be used at any offset
// directly: one system call per access instead of a seek and a transfer.
bool ArchiveStream::ReadFromFile(std::uint32_t offset, void* out, std::size_t count) {
    if (offset + count <= m_mapLength) {
        std::memcpy(out, m_map + offset, count);
        return true;
    }
    auto* bytes = static_cast<std::uint8_t*>(out);
    const int fd = fileno(m_file);
    while (count > 0) {
        const ssize_t got = pread(fd, bytes, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        offset += static_cast<std::uint32_t>(got);
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

bool ArchiveStream::WriteToFile(std::uint32_t offset, const void* data, std::size_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const int fd = fileno(m_file);
    while (count > 0) {
        const ssize_t put = pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        offset += static_cast<std::uint32_t>(put);
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

// Borrowed pieces go from the source's pages to this file in one copy.
bool ArchiveStream::WritePieces() {
    std::uint32_t offset = m_fileSize;
    std::size_t first = 0;
    std::size_t skip = 0;  // bytes of m_pieces[first] already written
    const int fd = fileno(m_file);
    while (first < m_pieces.size()) {
        iovec vectors[kMaxPieces];
        std::size_t count = 0;
        for (std::size_t i = first; i < m_pieces.size() && count < kMaxPieces; ++i, ++count) {
            const std::size_t from = i == first ? skip : 0;
            vectors[count].iov_base = const_cast<std::uint8_t*>(m_pieces[i].bytes + from);
            vectors[count].iov_len = m_pieces[i].length - from;
        }
        ssize_t put = pwritev(fd, vectors, static_cast<int>(count), static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        offset += static_cast<std::uint32_t>(put);
        while (put > 0) {
            const std::size_t left = m_pieces[first].length - skip;
            if (static_cast<std::size_t>(put) < left) {
                skip += static_cast<std::size_t>(put);
                break;
            }
            put -= static_cast<ssize_t>(left);
            ++first;
            skip = 0;
        }
    }
    return true;
}
#else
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

bool ArchiveStream::WritePieces() {
    std::uint32_t offset = m_fileSize;
    for (const Piece& piece : m_pieces) {
        if (!WriteToFile(offset, piece.bytes, piece.length)) return false;
        offset += piece.length;
    }
    return true;
}
#endif

// ---- Reading -----------------------------------------------------------------------

bool ArchiveStream::ReadAt(std::uint32_t offset, void* out, std::size_t count) {
    if (m_file == nullptr) return false;
    if (offset > Size() || count > Size() - offset) return false;
    if (count == 0) return true;
    if (offset >= m_fileSize) {
        // Inside one pending piece: straight from memory.
        std::uint32_t start = 0;
        if (const Piece* piece = PieceAt(offset, start); piece != nullptr && offset + count <= start + piece->length) {
            std::memcpy(out, piece->bytes + (offset - start), count);
            return true;
        }
    }
    // Reads of the file must see every earlier write.
    if ((!m_rewrites.empty() || offset + count > m_fileSize) && !Flush()) return false;

    if (count >= kDirectReadMinimum || offset + count <= m_mapLength) return ReadFromFile(offset, out, count);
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

const std::uint8_t* ArchiveStream::View(std::uint32_t offset, std::size_t count) const {
    if (m_file == nullptr || offset > Size() || count > Size() - offset) return nullptr;
    if (offset >= m_fileSize) {
        std::uint32_t start = 0;
        const Piece* piece = PieceAt(offset, start);
        if (piece != nullptr && offset + count <= start + piece->length) return piece->bytes + (offset - start);
        return nullptr;
    }
    // Pending rewrites are not in the mapping yet.
    if (m_rewrites.empty() && offset + count <= m_mapLength && offset + count <= m_fileSize) return m_map + offset;
    return nullptr;
}

std::size_t ArchiveStream::ReadSome(std::uint32_t offset, void* out, std::size_t count) {
    if (m_file == nullptr || offset >= Size()) return 0;
    count = std::min<std::size_t>(count, Size() - offset);
    return ReadAt(offset, out, count) ? count : 0;
}

// ---- Writing ---------------------------------------------------------------------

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
    if (offset >= m_fileSize) {
        // Links are written into records, which are owned pieces.
        std::uint32_t start = 0;
        const Piece* piece = PieceAt(offset, start);
        if (piece != nullptr && piece->owned && offset + count <= start + piece->length) {
            std::memcpy(const_cast<std::uint8_t*>(piece->bytes) + (offset - start), data, count);
            return true;
        }
        if (!FlushAppends()) return false;
    }
    while (count > 0) {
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

// The pending piece that holds `offset`, searched from the end, where the
// records being linked are; `start` receives the piece's first offset.
const ArchiveStream::Piece* ArchiveStream::PieceAt(std::uint32_t offset, std::uint32_t& start) const {
    start = Size();
    for (auto it = m_pieces.rbegin(); it != m_pieces.rend(); ++it) {
        start -= it->length;
        if (offset >= start) return &*it;
    }
    return nullptr;
}

void ArchiveStream::AddPiece(const std::uint8_t* bytes, std::size_t length, bool owned) {
    Piece* last = m_pieces.empty() ? nullptr : &m_pieces.back();
    if (last != nullptr && last->owned == owned && last->bytes + last->length == bytes) {
        last->length += static_cast<std::uint32_t>(length);
    } else {
        m_pieces.push_back({bytes, static_cast<std::uint32_t>(length), owned});
    }
    m_pendingSize += static_cast<std::uint32_t>(length);
}

bool ArchiveStream::MakeRoom(std::size_t ownedBytes) {
    if (m_writeFailed) return false;
    if (m_ownedSize + ownedBytes > kOwnedCapacity || m_pieces.size() + 2 > kMaxPieces ||
        m_pendingSize - m_ownedSize > kMaxBorrowed) {
        if (!FlushAppends()) return false;
    }
    if (!m_owned) m_owned.reset(new std::uint8_t[kOwnedCapacity]);
    return true;
}

bool ArchiveStream::Append(const void* bytes, std::size_t count, std::uint32_t* at) {
    if (m_file == nullptr || m_writeFailed) return false;
    if (count > kMaxFileSize - Size()) return Fail();
    if (at != nullptr) *at = Size();
    if (count == 0) return true;
    if (count > kOwnedCapacity) {
        // Too big to collect: written at once, after everything before it.
        if (!FlushAppends()) return false;
        if (!WriteToFile(m_fileSize, bytes, count)) return Fail();
        m_fileSize += static_cast<std::uint32_t>(count);
        return true;
    }
    if (!MakeRoom(count)) return false;
    std::uint8_t* target = m_owned.get() + m_ownedSize;
    std::memcpy(target, bytes, count);
    m_ownedSize += count;
    AddPiece(target, count, true);
    return true;
}

std::uint8_t* ArchiveStream::AppendSpace(std::size_t count, std::uint32_t* at) {
    if (m_file == nullptr || m_writeFailed || count > 4096) return nullptr;
    if (count > kMaxFileSize - Size()) {
        Fail();
        return nullptr;
    }
    if (!MakeRoom(count)) return nullptr;
    if (at != nullptr) *at = Size();
    std::uint8_t* target = m_owned.get() + m_ownedSize;
    m_ownedSize += count;
    AddPiece(target, count, true);
    return target;
}

bool ArchiveStream::AppendFrom(ArchiveStream& source, std::uint32_t offset, std::uint32_t count) {
    if (m_file == nullptr || m_writeFailed) return false;
    if (count > kMaxFileSize - Size()) return Fail();
    if (offset > source.Size() || count > source.Size() - offset) return false;
    if (&source != this && source.m_rewrites.empty() && offset + count <= source.m_mapLength &&
        offset + count <= source.m_fileSize) {
        if (!MakeRoom(0)) return false;
        AddPiece(source.m_map + offset, count, false);
        return true;
    }
    std::uint32_t done = 0;
    while (done < count) {
        if (!MakeRoom(1)) return false;
        const std::size_t piece = std::min<std::size_t>(kOwnedCapacity - m_ownedSize, count - done);
        std::uint8_t* target = m_owned.get() + m_ownedSize;
        if (!source.ReadAt(offset + done, target, piece)) return false;
        m_ownedSize += piece;
        AddPiece(target, piece, true);
        done += static_cast<std::uint32_t>(piece);
    }
    return true;
}

bool ArchiveStream::Truncate(std::uint32_t size) {
    if (m_file == nullptr || size < m_fileSize || size > Size()) return false;
    std::uint32_t excess = Size() - size;
    while (excess > 0) {
        Piece& last = m_pieces.back();
        const std::uint32_t cut = std::min(excess, last.length);
        last.length -= cut;
        if (last.owned) m_ownedSize -= cut;
        if (last.length == 0) m_pieces.pop_back();
        m_pendingSize -= cut;
        excess -= cut;
    }
    return true;
}

bool ArchiveStream::FlushAppends() {
    if (m_file == nullptr || m_writeFailed) return false;
    if (m_pieces.empty()) return true;
    if (!WritePieces()) return Fail();
    m_fileSize += m_pendingSize;
    m_pieces.clear();
    m_pendingSize = 0;
    m_ownedSize = 0;
    return true;
}

bool ArchiveStream::Flush() {
    if (!FlushAppends()) return false;
    for (const Rewrite& rewrite : m_rewrites) {
        if (!WriteToFile(rewrite.offset, m_rewriteBytes.data() + rewrite.at, rewrite.length)) return Fail();
    }
    m_rewrites.clear();
    m_rewriteBytes.clear();
    return true;
}

}  // namespace quiv::archive
