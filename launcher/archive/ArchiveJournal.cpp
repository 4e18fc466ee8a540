// The rollback journal (format in ArchiveJournal.h) and the order in which a
// change of an archive reaches the disk. A change is everything an open
// archive writes from its first write to its commit (ArchiveStream::Commit,
// called by ResourceArchive::Flush and Close): one merge, or one cvftool
// command. A kill or a power cut at any moment must leave files from which
// the next open restores exactly the old archive, until the moment the change
// is complete; after it, exactly the new one.
//
// What a power cut keeps: of each file, everything written before the last
// completed flush of that file (fsync or fdatasync here, FlushFileBuffers on
// Windows); of later writes any part, in any order. Of a directory, the files
// created or deleted before the last flush of the directory. The steps, and
// why each flush is where it is:
//
//  1. Begin, before the first byte of the archive changes: the journal is
//     created (it must not exist: a second writer would find it), its header
//     with the archive's old length and the first reserved room are written,
//     then the journal is flushed and then its directory. Without these two
//     flushes a power cut could keep changes of the archive but lose the
//     journal, or keep the journal's name with no header in it.
//  2. Appends (records and stored bytes of new entries) are written without
//     any flush: they lie beyond the old length, and rolling back cuts them
//     off, whatever part of them reached the disk.
//  3. Before link fields below the old length are rewritten, their original
//     contents are written into the journal's reserved room and the journal
//     is flushed. Only then may a rewrite reach the disk: a power cut can
//     keep any rewrite made after this flush, and the journal then holds what
//     undoes it. Records reach the disk as a whole or fail their check.
//  4. Next the archive is flushed, before its links are written: the new
//     records and their data are on the disk before any link makes them live,
//     so that even a reader that knows nothing of the journal never follows
//     a link to bytes the power cut lost.
//  5. The link fields are written.
//  6. Commit: the archive is flushed (the links are on the disk), then the
//     journal is deleted and its directory flushed. The deletion is the moment
//     the change is complete; its flush keeps a power cut from bringing the
//     journal back and rolling back a change the caller already reported as
//     done (the launcher records the new version and deletes the patch).
//
// A change that rewrites many links repeats steps 3 to 5 in batches. Room for
// the journal's records is reserved (written as zeros) when each link is
// first changed, before the appends that fill a disk are written, so that a
// merge that meets a full disk can still write the records it needs to make
// the entries merged so far live, and commit them.
//
// Rolling back (on open, or at once when a commit fails part-way): the
// original contents are written back, the archive is cut to its old length,
// the archive is flushed, and only then is the journal deleted and its
// directory flushed; a rollback that is itself interrupted is run again by the
// next open.

#include "archive/ArchiveJournal.h"

#include <chrono>
#include <cstring>

#include <zlib.h>

#include "archive/ArchiveFiles.h"
#include "archive/EntryRecord.h"

namespace quiv::archive {

namespace {

constexpr char kMagic[8] = {'S', 'F', 'J', 'O', 'U', 'R', 'N', 'L'};
constexpr std::uint32_t kVersion = 1;
// The first room, with the header, fills one 4 KiB block; then it grows by
// 64 KiB at a time.
constexpr std::size_t kFirstRoom = (4096 - ArchiveJournal::kHeaderSize) / ArchiveJournal::kRecordSize;
constexpr std::size_t kMoreRoom = 65536 / ArchiveJournal::kRecordSize;
// No archive below 2 GiB has more link fields than this journal has room for.
constexpr std::size_t kMaxJournalBytes = 256u * 1024 * 1024;

std::uint32_t Crc(const std::uint8_t* bytes, std::size_t count) {
    return static_cast<std::uint32_t>(crc32(0L, bytes, static_cast<uInt>(count)));
}

std::uint32_t RecordCheck(std::uint32_t nonce, std::uint32_t index, const std::uint8_t* record) {
    std::uint8_t input[16];
    StoreLE32(input, nonce);
    StoreLE32(input + 4, index);
    std::memcpy(input + 8, record, 8);
    return Crc(input, sizeof input);
}

std::uint32_t NewNonce() {
    static std::uint32_t counter = 0;
    const auto now = static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    const auto wall = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::uint8_t seed[24];
    const std::uint64_t parts[3] = {now, wall, reinterpret_cast<std::uintptr_t>(&counter) + ++counter};
    std::memcpy(seed, parts, sizeof seed);
    const std::uint32_t nonce = Crc(seed, sizeof seed);
    return nonce != 0 ? nonce : 1;
}

struct Header {
    std::uint32_t originalSize;
    std::uint32_t nonce;
};

bool ParseHeader(const std::vector<std::uint8_t>& bytes, Header& header) {
    if (bytes.size() < ArchiveJournal::kHeaderSize) return false;
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
    if (LoadLE32(bytes.data() + 28) != Crc(bytes.data(), 28)) return false;
    if (LoadLE32(bytes.data() + 8) != kVersion || LoadLE32(bytes.data() + 20) != ArchiveJournal::kRecordSize) {
        return false;
    }
    header.originalSize = LoadLE32(bytes.data() + 12);
    header.nonce = LoadLE32(bytes.data() + 16);
    return true;
}

std::vector<JournalRecord> ParseRecords(const std::vector<std::uint8_t>& bytes, const Header& header) {
    std::vector<JournalRecord> records;
    for (std::size_t at = ArchiveJournal::kHeaderSize; at + ArchiveJournal::kRecordSize <= bytes.size();
         at += ArchiveJournal::kRecordSize) {
        const std::uint8_t* record = bytes.data() + at;
        const auto index = static_cast<std::uint32_t>(records.size());
        if (LoadLE32(record + 8) != RecordCheck(header.nonce, index, record)) break;
        JournalRecord parsed;
        parsed.offset = LoadLE32(record);
        std::memcpy(parsed.original, record + 4, 4);
        // Link fields lie in records, behind the signature and inside the old archive.
        if (parsed.offset < kSignatureSize || parsed.offset > header.originalSize - 4) break;
        records.push_back(parsed);
    }
    return records;
}

}  // namespace

std::string ArchiveJournal::PathFor(const std::string& archivePath) { return archivePath + ".journal"; }

bool ArchiveJournal::Begin(const std::string& archivePath, std::uint32_t originalSize) {
    Abandon();
    m_busy = false;
    m_path = PathFor(archivePath);
    m_originalSize = originalSize;
    m_nonce = NewNonce();
    m_records.clear();
    const int fd = files::CreateNew(m_path);
    if (fd < 0) {
        m_busy = files::Exists(m_path.c_str());
        return false;
    }
    std::vector<std::uint8_t> first(kHeaderSize + kFirstRoom * kRecordSize, 0);
    std::memcpy(first.data(), kMagic, sizeof kMagic);
    StoreLE32(first.data() + 8, kVersion);
    StoreLE32(first.data() + 12, originalSize);
    StoreLE32(first.data() + 16, m_nonce);
    StoreLE32(first.data() + 20, kRecordSize);
    StoreLE32(first.data() + 28, Crc(first.data(), 28));
    if (!files::WriteAt(fd, m_path, 0, first.data(), first.size()) || !files::SyncDescriptor(fd, m_path) ||
        !files::SyncDirectoryOf(m_path)) {
        files::CloseDescriptor(fd);
        files::Remove(m_path);
        return false;
    }
    m_fd = fd;
    m_reserved = kFirstRoom;
    return true;
}

bool ArchiveJournal::Reserve(std::size_t records) {
    if (m_fd < 0) return false;
    if (records <= m_reserved) return true;
    std::size_t room = m_reserved;
    while (room < records) room += kMoreRoom;
    static const std::uint8_t zeros[kMoreRoom * kRecordSize] = {};
    for (std::size_t at = m_reserved; at < room; at += kMoreRoom) {
        const auto offset = static_cast<std::uint32_t>(kHeaderSize + at * kRecordSize);
        if (!files::WriteAt(m_fd, m_path, offset, zeros, sizeof zeros)) return false;
        m_reserved = at + kMoreRoom;
    }
    return true;
}

bool ArchiveJournal::Add(const std::vector<JournalRecord>& records) {
    if (m_fd < 0) return false;
    if (records.empty()) return true;
    if (!Reserve(m_records.size() + records.size())) return false;
    std::vector<std::uint8_t> bytes(records.size() * kRecordSize);
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::uint8_t* record = bytes.data() + i * kRecordSize;
        StoreLE32(record, records[i].offset);
        std::memcpy(record + 4, records[i].original, 4);
        StoreLE32(record + 8, RecordCheck(m_nonce, static_cast<std::uint32_t>(m_records.size() + i), record));
    }
    const auto offset = static_cast<std::uint32_t>(kHeaderSize + m_records.size() * kRecordSize);
    if (!files::WriteAt(m_fd, m_path, offset, bytes.data(), bytes.size()) || !files::SyncDescriptor(m_fd, m_path)) {
        return false;
    }
    m_records.insert(m_records.end(), records.begin(), records.end());
    return true;
}

bool ArchiveJournal::End() {
    if (m_fd < 0) return true;
    files::CloseDescriptor(m_fd);
    m_fd = -1;
    // The records stay known until the journal is gone: a caller that cannot
    // end it rolls back with them.
    bool ended = files::Remove(m_path);
    if (!ended) {
        // A journal that cannot be deleted must at least not be rolled back:
        // without its header it is thrown away by the next open.
        std::FILE* file = std::fopen(m_path.c_str(), "r+b");
        if (file != nullptr) {
            const std::uint8_t blank[kHeaderSize] = {};
            ended = files::WriteFileAt(file, m_path, 0, blank, sizeof blank) && files::SyncData(file, m_path);
            std::fclose(file);
        }
    } else {
        ended = files::SyncDirectoryOf(m_path);
    }
    if (ended) m_records.clear();
    return ended;
}

void ArchiveJournal::Abandon() {
    if (m_fd < 0) return;
    files::CloseDescriptor(m_fd);
    m_fd = -1;
    m_records.clear();
}

std::uint64_t ArchiveJournal::SizeFor(std::uint64_t records) {
    std::uint64_t room = kFirstRoom;
    if (records > room) room += (records - room + kMoreRoom - 1) / kMoreRoom * kMoreRoom;
    return kHeaderSize + room * kRecordSize;
}

bool ArchiveJournal::Restore(std::FILE* archive, const std::string& archivePath, std::uint32_t originalSize,
                             const std::vector<JournalRecord>& records) {
    // Last first: were a field recorded twice, its oldest contents win.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (!files::WriteFileAt(archive, archivePath, it->offset, it->original, 4)) return false;
    }
    if (!files::Resize(archive, archivePath, originalSize)) return false;
    return files::SyncData(archive, archivePath);
}

ArchiveJournal::Recovery ArchiveJournal::Recover(std::FILE* archive, const std::string& archivePath,
                                                 std::uint32_t& size) {
    const std::string path = PathFor(archivePath);
    if (!files::Exists(path.c_str())) return Recovery::Clean;
    // A writer holds the lock from before it creates its journal until it
    // has deleted it: a journal seen while the lock is free is left over.
    if (!files::TryLock(archive)) return Recovery::Busy;
    Recovery result = Recovery::Failed;
    std::vector<std::uint8_t> bytes;
    Header header{};
    if (!files::ReadWhole(path.c_str(), bytes, kMaxJournalBytes)) {
        result = Recovery::Failed;
    } else if (!ParseHeader(bytes, header) || header.originalSize < kEmptyArchiveSize || header.originalSize > size) {
        // Written only in part (the archive was not touched yet), or not
        // this archive's: an archive only grows while it is changed.
        result = files::Remove(path) && files::SyncDirectoryOf(path) ? Recovery::Discarded : Recovery::Failed;
    } else if (Restore(archive, archivePath, header.originalSize, ParseRecords(bytes, header))) {
        size = header.originalSize;
        result = files::Remove(path) && files::SyncDirectoryOf(path) ? Recovery::RolledBack : Recovery::Failed;
    }
    files::Unlock(archive);
    return result;
}

}  // namespace quiv::archive
