#include "archive/ArchiveStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include "archive/ArchiveFiles.h"
#include "archive/EntryRecord.h"

namespace quiv::archive {

namespace {
// Records are read one by one; a small window catches the neighbours that
// share a block (the three records of a new directory, a run of small files).
constexpr std::size_t kWindowSize = 4096;
// Reads of this size or more bypass the window, so that they do not push out the small neighbours
// it holds.
constexpr std::size_t kDirectReadMinimum = 2048;
// Size of the buffer for copied bytes. It is allocated once at this size, because pieces point
// into it and it must not move.
constexpr std::size_t kOwnedCapacity = 256 * 1024;
// Also bounds the iovec array that WritePieces keeps on the stack.
constexpr std::size_t kMaxPieces = 1024;
constexpr std::uint32_t kMaxBorrowed = 16 * 1024 * 1024;
// Link rewrites wait in memory up to this many; then they are written in a
// batch (journaled first).
constexpr std::size_t kMaxPendingLinks = 1u << 16;
}  // namespace

// ---- Opening and mapping --------------------------------------------------------

ArchiveStream::OpenStatus ArchiveStream::Open(const char* path, Journaling journaling, Access access) {
    Close();
    if (path == nullptr) return OpenStatus::CannotOpen;
    const bool readOnly = access == Access::Read &&
                          !(journaling == Journaling::On && files::Exists(ArchiveJournal::PathFor(path).c_str()));
    std::FILE* file = std::fopen(path, readOnly ? "rb" : "r+b");
    if (file == nullptr) return OpenStatus::CannotOpen;
    // All buffering is done here; the C stream passes each call straight on.
    std::setvbuf(file, nullptr, _IONBF, 0);
    if (std::fseek(file, 0, SEEK_END) != 0) {
        std::fclose(file);
        return OpenStatus::CannotOpen;
    }
    const long size = std::ftell(file);
    if (size < 0 || static_cast<unsigned long>(size) > kMaxFileSize) {
        std::fclose(file);
        return OpenStatus::CannotOpen;
    }
    auto length = static_cast<std::uint32_t>(size);
    bool recovered = false;
    if (journaling == Journaling::On && !readOnly) {
        switch (ArchiveJournal::Recover(file, path, length)) {
        case ArchiveJournal::Recovery::Clean:
        case ArchiveJournal::Recovery::Discarded: break;
        case ArchiveJournal::Recovery::RolledBack: recovered = true; break;
        case ArchiveJournal::Recovery::Busy: std::fclose(file); return OpenStatus::Busy;
        case ArchiveJournal::Recovery::Failed: std::fclose(file); return OpenStatus::RecoveryFailed;
        }
    }
    m_file = file;
    m_path = path;
    m_journaling = journaling;
    m_readOnly = readOnly;
    m_recovered = recovered;
    m_fileSize = length;
    m_position = -1;
    m_writeFailed = false;
    m_error = Error::None;
    m_windowLength = 0;
    ForgetChange();
    Map();
    return OpenStatus::Opened;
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

// Commits while the file is still mapped, as reading the old link contents may use the map. Pieces
// that another stream has borrowed from this one must be written before the call, because
// unmapping takes their bytes away. The result is false also when a write had failed earlier.
bool ArchiveStream::Close() {
    if (m_file == nullptr) return true;
    bool ok = Commit();
    Unmap();
    // A change still open after Commit keeps its journal on the disk for the next opening to roll
    // back.
    if (m_changing) {
        m_journal.Abandon();
        files::Unlock(m_file);
        m_changing = false;
    }
    if (std::fclose(m_file) != 0) ok = false;
    ok = ok && !m_writeFailed;
    m_file = nullptr;
    m_path.clear();
    m_recovered = false;
    m_fileSize = 0;
    m_position = -1;
    m_pieces.clear();
    m_pendingSize = 0;
    m_owned.reset();
    m_ownedSize = 0;
    m_links.clear();
    ForgetChange();
    m_window.clear();
    m_window.shrink_to_fit();
    m_windowLength = 0;
    return ok;
}

// ---- File access -----------------------------------------------------------------

bool ArchiveStream::SeekTo(std::uint32_t offset, Direction direction) {
    // A C update stream needs a positioning call between output and input.
    if (m_position == static_cast<long>(offset) && m_direction == direction) return true;
    if (std::fseek(m_file, static_cast<long>(offset), SEEK_SET) != 0) {
        // No offset equals -1, so the next call seeks again instead of relying on an unknown
        // position.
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
        // Zero means the end of the file, which is a failure here because the caller needs the
        // whole count.
        if (got <= 0) return false;
        bytes += got;
        offset += static_cast<std::uint32_t>(got);
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

std::size_t ArchiveStream::WriteToFile(std::uint32_t offset, const void* data, std::size_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const int fd = fileno(m_file);
    const std::size_t room = files::WriteRoom(m_path, offset, count);
    std::size_t done = 0;
    while (done < room) {
        const ssize_t put = pwrite(fd, bytes + done, room - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        files::ReportWritten(m_path, static_cast<std::uint32_t>(offset + done), bytes + done,
                             static_cast<std::size_t>(put));
        done += static_cast<std::size_t>(put);
    }
    return done;
}

// Borrowed pieces go from the source's pages to this file in one copy.
std::size_t ArchiveStream::WritePieces() {
    std::uint32_t offset = m_fileSize;
    std::size_t first = 0;
    std::size_t skip = 0;  // bytes of m_pieces[first] already written
    const int fd = fileno(m_file);
    // What the disk takes of the whole run; a short room ends it there.
    std::size_t room = files::WriteRoom(m_path, offset, m_pendingSize);
    while (first < m_pieces.size() && room > 0) {
        iovec vectors[kMaxPieces];
        std::size_t count = 0, length = 0;
        for (std::size_t i = first; i < m_pieces.size() && count < kMaxPieces && length < room; ++i, ++count) {
            const std::size_t from = i == first ? skip : 0;
            vectors[count].iov_base = const_cast<std::uint8_t*>(m_pieces[i].bytes + from);
            vectors[count].iov_len = std::min<std::size_t>(m_pieces[i].length - from, room - length);
            length += vectors[count].iov_len;
        }
        ssize_t put = pwritev(fd, vectors, static_cast<int>(count), static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        room -= static_cast<std::size_t>(put);
        while (put > 0) {
            const std::size_t left = m_pieces[first].length - skip;
            const std::size_t taken = std::min<std::size_t>(left, static_cast<std::size_t>(put));
            files::ReportWritten(m_path, offset, m_pieces[first].bytes + skip, taken);
            offset += static_cast<std::uint32_t>(taken);
            put -= static_cast<ssize_t>(taken);
            if (taken < left) {
                skip += taken;
                break;
            }
            ++first;
            skip = 0;
        }
    }
    return offset - m_fileSize;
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

std::size_t ArchiveStream::WriteToFile(std::uint32_t offset, const void* bytes, std::size_t count) {
    const std::size_t room = files::WriteRoom(m_path, offset, count);
    if (room == 0 || !SeekTo(offset, Direction::Writing)) return 0;
    const std::size_t put = std::fwrite(bytes, 1, room, m_file);
    if (put != count) {
        m_position = -1;
    } else {
        m_position += static_cast<long>(count);
    }
    files::ReportWritten(m_path, offset, bytes, put);
    return put;
}

std::size_t ArchiveStream::WritePieces() {
    std::uint32_t offset = m_fileSize;
    for (const Piece& piece : m_pieces) {
        const std::size_t put = WriteToFile(offset, piece.bytes, piece.length);
        offset += static_cast<std::uint32_t>(put);
        // Going on would put the next piece right behind a cut one, at the wrong offset.
        if (put != piece.length) break;
    }
    return offset - m_fileSize;
}
#endif

bool ArchiveStream::SyncFile() { return files::SyncData(m_file, m_path); }

bool ArchiveStream::ResizeFile(std::uint32_t size) {
    m_position = -1;
    return files::Resize(m_file, m_path, size);
}

// ---- Reading -----------------------------------------------------------------------

bool ArchiveStream::LinksOverlap(std::uint32_t offset, std::size_t count) const {
    // A link field is four bytes long, so one that starts up to three bytes earlier still reaches
    // in: a read at 100 must find a link at 97, which covers 97 to 100.
    const auto it = m_links.lower_bound(offset >= 3 ? offset - 3 : 0);
    return it != m_links.end() && it->first < offset + count;
}

void ArchiveStream::OverlayLinks(std::uint32_t offset, std::uint8_t* bytes, std::size_t count) const {
    const std::uint64_t end = std::uint64_t{offset} + count;
    for (auto it = m_links.lower_bound(offset >= 3 ? offset - 3 : 0); it != m_links.end() && it->first < end; ++it) {
        std::uint8_t value[4];
        StoreLE32(value, it->second);
        for (std::uint32_t i = 0; i < 4; ++i) {
            // Replaces just the bytes inside the range: with a link at 98 and a read from 100, its
            // third and fourth bytes go to positions 0 and 1.
            const std::uint64_t at = std::uint64_t{it->first} + i;
            if (at >= offset && at < end) bytes[at - offset] = value[i];
        }
    }
}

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
    // A read that spans pieces, or crosses from the file into them, is served from the file once
    // the pieces are written.
    if (offset + count > m_fileSize && !FlushAppends()) return false;

    auto* bytes = static_cast<std::uint8_t*>(out);
    if (count >= kDirectReadMinimum || offset + count <= m_mapLength) {
        if (!ReadFromFile(offset, bytes, count)) return false;
    } else {
        if (offset < m_windowStart || offset + count > m_windowStart + m_windowLength) {
            m_window.resize(kWindowSize);
            const std::size_t length = std::min<std::size_t>(kWindowSize, m_fileSize - offset);
            // Cleared first, so that a failed read leaves no window that looks filled.
            m_windowLength = 0;
            if (!ReadFromFile(offset, m_window.data(), length)) return false;
            m_windowStart = offset;
            m_windowLength = length;
        }
        // The window keeps the file's bytes without the waiting links, which are laid over the
        // caller's copy each time; a new rewrite therefore needs no change to it.
        std::memcpy(bytes, m_window.data() + (offset - m_windowStart), count);
    }
    // The file holds the links as they were; the rewrites waiting count.
    OverlayLinks(offset, bytes, count);
    return true;
}

// Null means the bytes cannot be shown in place, and the caller has to use ReadAt. A pointer into
// the owned buffer holds good until the next flush, after which the buffer is filled anew.
const std::uint8_t* ArchiveStream::View(std::uint32_t offset, std::size_t count) const {
    if (m_file == nullptr || offset > Size() || count > Size() - offset) return nullptr;
    if (offset >= m_fileSize) {
        std::uint32_t start = 0;
        const Piece* piece = PieceAt(offset, start);
        if (piece != nullptr && offset + count <= start + piece->length) return piece->bytes + (offset - start);
        return nullptr;
    }
    // The mapping lacks the rewrites that still wait, so a range that touches one is refused.
    if (offset + count <= m_mapLength && offset + count <= m_fileSize && !LinksOverlap(offset, count)) {
        return m_map + offset;
    }
    return nullptr;
}

std::size_t ArchiveStream::ReadSome(std::uint32_t offset, void* out, std::size_t count) {
    if (m_file == nullptr || offset >= Size()) return 0;
    // Clips to the end: at offset 990 of 1000, a request for 64 bytes gives 10. A result of 0 can
    // also mean a failed read.
    count = std::min<std::size_t>(count, Size() - offset);
    return ReadAt(offset, out, count) ? count : 0;
}

// ---- Writing ---------------------------------------------------------------------

bool ArchiveStream::WriteLink(std::uint32_t offset, std::uint32_t value, std::uint32_t previous) {
    // `previous` must be the field's value before this call, since undoing the rewrite puts it
    // back. Fields in pending records are changed in memory; those in the file wait in m_links.
    if (m_file == nullptr || m_writeFailed) return false;
    if (offset > Size() || Size() - offset < 4) return false;
    if (!BeginChange()) return false;
    if (offset >= m_fileSize) {
        // Links are written into records, which are owned pieces.
        std::uint32_t start = 0;
        const Piece* piece = PieceAt(offset, start);
        if (piece != nullptr && piece->owned && offset + 4 <= start + piece->length) {
            if (Journaled()) m_undo.push_back({offset, previous});
            StoreLE32(const_cast<std::uint8_t*>(piece->bytes) + (offset - start), value);
            return true;
        }
        if (!FlushAppends()) return false;
    }
    // Fields at or beyond the original size need no record, because a roll back cuts them off. A
    // field rewritten several times takes one record.
    if (Journaled() && offset < m_originalSize && m_reserved.count(offset) == 0) {
        // Room for the field's journal record, taken now: once the disk is
        // full, committing what was merged must not need more.
        if (!m_journal.Reserve(m_reserved.size() + 1)) return Fail();
        m_reserved.insert(offset);
    }
    if (Journaled()) m_undo.push_back({offset, previous});
    m_links[offset] = value;
    if (m_links.size() > kMaxPendingLinks) {
        // Records go to the file before the links that may point at them.
        if (!FlushAppends()) return false;
        if (!WriteLinks()) {
            RollBack();
            return false;
        }
    }
    return true;
}

// The pending piece that holds `offset`, searched from the end, where the
// records being linked are; `start` receives the piece's first offset.
const ArchiveStream::Piece* ArchiveStream::PieceAt(std::uint32_t offset, std::uint32_t& start) const {
    // Walks down from the end: with 1000 bytes in the file and pieces of 100 and 60, offset 1120
    // is compared with 1100 and found in the last piece. Offsets in the file itself give null.
    start = Size();
    for (auto it = m_pieces.rbegin(); it != m_pieces.rend(); ++it) {
        start -= it->length;
        if (offset >= start) return &*it;
    }
    return nullptr;
}

void ArchiveStream::AddPiece(const std::uint8_t* bytes, std::size_t length, bool owned) {
    Piece* last = m_pieces.empty() ? nullptr : &m_pieces.back();
    // Bytes that follow on in memory with the same ownership extend the last piece, so a run of
    // small records stays a single piece.
    if (last != nullptr && last->owned == owned && last->bytes + last->length == bytes) {
        last->length += static_cast<std::uint32_t>(length);
    } else {
        m_pieces.push_back({bytes, static_cast<std::uint32_t>(length), owned});
    }
    m_pendingSize += static_cast<std::uint32_t>(length);
}

// Call this before taking an address in the owned buffer, because a flush here empties it.
// `ownedBytes` must not exceed kOwnedCapacity, as a flush cannot free more than that.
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
    // Refused through Fail, which completes the marked entries and closes the stream to further
    // writes.
    if (count > kMaxFileSize - Size()) return Fail();
    if (!BeginChange()) return false;
    if (at != nullptr) *at = Size();
    if (count == 0) return true;
    if (count > kOwnedCapacity) {
        // Too big to collect: written at once, after everything before it.
        if (!FlushAppends()) return false;
        const std::size_t put = WriteToFile(m_fileSize, bytes, count);
        // Counts what arrived even when it is short, so that Salvage knows how far the file
        // reaches and can cut it.
        m_fileSize += static_cast<std::uint32_t>(put);
        if (put != count) return Fail();
        return true;
    }
    if (!MakeRoom(count)) return false;
    std::uint8_t* target = m_owned.get() + m_ownedSize;
    std::memcpy(target, bytes, count);
    m_ownedSize += count;
    AddPiece(target, count, true);
    return true;
}

// Hands out memory already counted as appended; the caller must fill it before anything flushes,
// or whatever the buffer held goes to the file.
std::uint8_t* ArchiveStream::AppendSpace(std::size_t count, std::uint32_t* at) {
    if (m_file == nullptr || m_writeFailed || count > 4096) return nullptr;
    if (count > kMaxFileSize - Size()) {
        Fail();
        return nullptr;
    }
    if (!BeginChange() || !MakeRoom(count)) return nullptr;
    if (at != nullptr) *at = Size();
    std::uint8_t* target = m_owned.get() + m_ownedSize;
    m_ownedSize += count;
    AddPiece(target, count, true);
    return target;
}

bool ArchiveStream::AppendFrom(ArchiveStream& source, std::uint32_t offset, std::uint32_t count) {
    if (m_file == nullptr || m_writeFailed) return false;
    if (count > kMaxFileSize - Size()) return Fail();
    // A bad range in the source leaves this stream usable, unlike a failed write.
    if (offset > source.Size() || count > source.Size() - offset) return false;
    if (!BeginChange()) return false;
    // Borrowing needs the whole range in the source's mapping with no rewrite waiting on it.
    // Otherwise the loop below copies through ReadAt, which lays the links over.
    if (&source != this && !source.LinksOverlap(offset, count) && offset + count <= source.m_mapLength &&
        offset + count <= source.m_fileSize) {
        if (!MakeRoom(0)) return false;
        AddPiece(source.m_map + offset, count, false);
        return true;
    }
    std::uint32_t done = 0;
    while (done < count) {
        if (!MakeRoom(1)) return false;
        // Takes what is left of the buffer: starting with it empty, 300 KiB goes in as 256 KiB
        // and, after a flush, 44 KiB.
        const std::size_t piece = std::min<std::size_t>(kOwnedCapacity - m_ownedSize, count - done);
        std::uint8_t* target = m_owned.get() + m_ownedSize;
        if (!source.ReadAt(offset + done, target, piece)) return false;
        m_ownedSize += piece;
        AddPiece(target, piece, true);
        done += static_cast<std::uint32_t>(piece);
    }
    return true;
}

// `size` must not lie below m_fileSize, or the pieces run out before the excess does. Cutting from
// the end reverses the order of appending, so m_ownedSize can simply step back.
void ArchiveStream::DropPending(std::uint32_t size) {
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
}

bool ArchiveStream::Truncate(std::uint32_t size) {
    if (m_file == nullptr || size < m_fileSize || size > Size()) return false;
    DropPending(size);
    return true;
}

// Belongs after an entry is complete, with its bytes appended and its links set. The point pairs
// the size with the number of undo steps, which is what Salvage needs to return to this state.
void ArchiveStream::Mark() {
    if (!Journaled() || !m_changing || m_writeFailed) return;
    const Point& last = m_points.back();
    if (last.size == Size() && last.undo == m_undo.size()) return;
    m_points.push_back({Size(), m_undo.size()});
}

bool ArchiveStream::FlushAppends() {
    if (m_file == nullptr || m_writeFailed) return false;
    if (m_pieces.empty()) return true;
    const std::size_t put = WritePieces();
    if (put != m_pendingSize) {
        m_fileSize += static_cast<std::uint32_t>(put);
        m_pieces.clear();
        m_pendingSize = 0;
        m_ownedSize = 0;
        return Fail();
    }
    m_fileSize += m_pendingSize;
    m_pieces.clear();
    m_pendingSize = 0;
    m_ownedSize = 0;
    // Every mark is in the file now: a later failure goes back no further
    // than the last one.
    const Point last = m_points.back();
    // Undo steps before the last mark are dropped and the rest counted from zero: with 7 steps and
    // the mark at 5, two remain and the new point has 0.
    m_undo.erase(m_undo.begin(), m_undo.begin() + static_cast<std::ptrdiff_t>(last.undo));
    m_points.assign(1, Point{last.size, 0});
    return true;
}

bool ArchiveStream::Commit() {
    if (m_file == nullptr || m_writeFailed) return false;
    if (!FlushAppends()) return false;
    if (!WriteLinks() || !EndChange()) {
        RollBack();
        return false;
    }
    return true;
}

// ---- The change in place and its journal -----------------------------------------------

bool ArchiveStream::BeginChange() {
    if (m_readOnly) {
        m_error = Error::WriteFailed;
        return false;
    }
    if (!Journaled() || m_changing) return true;
    m_error = Error::None;
    m_position = -1;
    // The lock first: a program that opens the file and finds the journal
    // must be able to tell that a writer is still at work.
    if (!files::TryLock(m_file)) {
        m_error = Error::Busy;
        return false;
    }
    if (!m_journal.Begin(m_path, m_fileSize)) {
        files::Unlock(m_file);
        m_error = m_journal.Busy() ? Error::Busy : Error::WriteFailed;
        return false;
    }
    m_position = -1;
    m_changing = true;
    m_originalSize = m_fileSize;
    m_points.assign(1, Point{Size(), 0});
    m_undo.clear();
    return true;
}

// Steps 3 to 5 of ArchiveJournal.cpp: the original contents into the
// journal, the journal and then the archive on the disk, then the links.
bool ArchiveStream::WriteLinks() {
    if (m_links.empty()) return true;
    if (m_changing) {
        std::vector<JournalRecord> records;
        for (const auto& [offset, value] : m_links) {
            // A field journaled earlier in this change may already hold a new value in the file;
            // recording it again would store that as the original.
            if (offset >= m_originalSize || m_journaled.count(offset) != 0) continue;
            JournalRecord record{};
            record.offset = offset;
            // The file itself still holds the field as it was before the change.
            if (!ReadFromFile(offset, record.original, sizeof record.original)) return false;
            records.push_back(record);
        }
        // Has to succeed before a link is overwritten, since the journal is then what keeps the
        // old contents.
        if (!m_journal.Add(records)) return false;
        for (const JournalRecord& record : records) m_journaled.insert(record.offset);
        // Without this, a link could reach the disk before the record it leads to.
        if (!SyncFile()) return false;
    }
    for (const auto& [offset, value] : m_links) {
        std::uint8_t bytes[4];
        StoreLE32(bytes, value);
        if (WriteToFile(offset, bytes, sizeof bytes) != sizeof bytes) return false;
    }
    m_links.clear();
    // The window may hold the old contents of the fields just written.
    m_windowLength = 0;
    return true;
}

// Step 6: the archive on the disk, then the journal deleted.
bool ArchiveStream::EndChange() {
    if (!m_changing) return true;
    // The journal has to outlast the sync; deleted earlier, it could not undo an archive that is
    // only partly on the disk.
    if (!SyncFile() || !m_journal.End()) return false;
    files::Unlock(m_file);
    m_position = -1;
    m_changing = false;
    ForgetChange();
    return true;
}

void ArchiveStream::ForgetChange() {
    m_reserved.clear();
    m_journaled.clear();
    // One point remains, because Mark, FlushAppends and Salvage read m_points.back() without a
    // test.
    m_points.assign(1, Point{Size(), 0});
    m_undo.clear();
}

bool ArchiveStream::Fail() {
    Salvage();
    return false;
}

// A write that failed while the change can still be completed: the entries
// whose marks reached the file are made live (with every unlink they need)
// and committed; what came after them is cut off. The stream then refuses
// every further write.
void ArchiveStream::Salvage() {
    m_writeFailed = true;
    if (m_error == Error::None) m_error = Error::WriteFailed;
    // With no journaled change there is nothing to complete: pending bytes and links are dropped,
    // and what already reached the file stays.
    if (!m_changing) {
        m_pieces.clear();
        m_pendingSize = 0;
        m_ownedSize = 0;
        m_links.clear();
        return;
    }
    // Pending bytes after the last mark belong to an unfinished entry; those
    // before it are written as far as the disk takes them.
    const std::uint32_t last = m_points.back().size;
    // The clamp keeps flushed bytes out of the cut. With 1000 bytes in the file and Size() at
    // 1500, a mark at 1200 drops 300, while a mark at 900 drops all 500.
    DropPending(std::min(std::max(last, m_fileSize), Size()));
    if (!m_pieces.empty()) m_fileSize += static_cast<std::uint32_t>(WritePieces());
    m_pieces.clear();
    m_pendingSize = 0;
    m_ownedSize = 0;

    // Looks for the newest mark whose bytes are all in the file; the first point is kept in any
    // case.
    std::size_t keep = m_points.size();
    while (keep > 1 && m_points[keep - 1].size > m_fileSize) --keep;
    const Point good = m_points[keep - 1];
    // Links written after that mark go back to what they were, newest first.
    for (std::size_t i = m_undo.size(); i-- > good.undo;) {
        // Going backwards ends on the oldest value: a field changed from 7 to 9 and then to 12 is
        // set to 9 and then to 7.
        const Undo& undo = m_undo[i];
        if (std::uint64_t{undo.offset} + 4 <= good.size) m_links[undo.offset] = undo.previous;
    }
    m_undo.resize(good.undo);
    m_points.resize(keep);
    // A link at or past the cut would be written beyond the new end and lengthen the file again.
    m_links.erase(m_links.lower_bound(good.size), m_links.end());
    if (m_fileSize > good.size && ResizeFile(good.size)) m_fileSize = good.size;
    m_windowLength = 0;
    if (!WriteLinks() || !EndChange()) RollBack();
}

// A change that cannot be completed is undone at once; when even that fails,
// the journal stays and the next open undoes it.
void ArchiveStream::RollBack() {
    m_writeFailed = true;
    if (m_error == Error::None) m_error = Error::WriteFailed;
    m_pieces.clear();
    m_pendingSize = 0;
    m_ownedSize = 0;
    m_links.clear();
    m_windowLength = 0;
    // Without a journaled change there are no original contents to put back.
    if (!m_changing) return;
    m_position = -1;
    // The journal is deleted after Restore has succeeded, so an interruption in between leaves it
    // for the next opening.
    if (ArchiveJournal::Restore(m_file, m_path, m_originalSize, m_journal.Records()) && m_journal.End()) {
        m_fileSize = m_originalSize;
    } else {
        m_journal.Abandon();
    }
    files::Unlock(m_file);
    m_position = -1;
    m_changing = false;
    ForgetChange();
}

}  // namespace quiv::archive
