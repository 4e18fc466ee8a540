#pragma once
// The rollback journal of an archive: a file "<archive>.journal" beside the
// archive that exists only while the archive is being changed in place. It
// holds the archive's length before the change and the original contents of
// every link field below that length that the change rewrites; rolling back
// writes those contents back and cuts the archive to its old length, which
// drops everything the change appended. The archive's own format is not
// touched: a reader that knows nothing of the journal reads the archive as
// the file holds it.
//
// File format (all integers 32-bit little-endian):
//
//   offset  size  header
//        0     8  "SFJOURNL"
//        8     4  format version, 1
//       12     4  length of the archive before the change
//       16     4  nonce: chosen afresh for every journal
//       20     4  record size, 12
//       24     4  zero
//       28     4  CRC-32 of bytes 0 to 27
//
//   from 32, 12 bytes per record:
//        0     4  offset of the field in the archive
//        4     4  the field's original contents
//        8     4  CRC-32 of the nonce, the record's index and bytes 0 to 7
//
// Records are written in order into room reserved ahead with zero bytes; the
// records end at the first one whose check does not match (a zero-filled or
// half-written one). A header that is short or does not check out means the
// journal was being written when the program stopped, before the archive was
// touched; such a journal is thrown away.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quiv::archive {

struct JournalRecord {
    std::uint32_t offset;
    std::uint8_t original[4];
};

class ArchiveJournal {
public:
    static constexpr std::uint32_t kHeaderSize = 32;
    static constexpr std::uint32_t kRecordSize = 12;

    ArchiveJournal() = default;
    ~ArchiveJournal() { Abandon(); }
    ArchiveJournal(const ArchiveJournal&) = delete;
    ArchiveJournal& operator=(const ArchiveJournal&) = delete;

    static std::string PathFor(const std::string& archivePath);

    // Creates the journal of an archive of `originalSize` bytes and puts it on
    // the disk, directory entry included. Fails without leaving a file when
    // it cannot; Busy() then tells whether a journal was there already.
    bool Begin(const std::string& archivePath, std::uint32_t originalSize);
    bool IsActive() const { return m_fd >= 0; }
    bool Busy() const { return m_busy; }
    std::uint32_t OriginalSize() const { return m_originalSize; }

    // Makes room for `records` records in all, so that writing them later
    // needs no new space on the disk.
    bool Reserve(std::size_t records);
    // Writes the records after those written before, then puts the journal on
    // the disk.
    bool Add(const std::vector<JournalRecord>& records);
    const std::vector<JournalRecord>& Records() const { return m_records; }

    // The change is complete: the journal is deleted and its deletion put on
    // the disk.
    bool End();
    // Closes the journal and leaves it for the next open to roll back.
    void Abandon();

    // The most a journal of `records` records takes on the disk.
    static std::uint64_t SizeFor(std::uint64_t records);

    // Writes the original contents back into `archive` (open for update at
    // `archivePath`), cuts it to `originalSize` and puts it on the disk.
    static bool Restore(std::FILE* archive, const std::string& archivePath, std::uint32_t originalSize,
                        const std::vector<JournalRecord>& records);

    enum class Recovery {
        Clean,       // no journal
        Discarded,   // a journal written only in part, or of another file: the archive was not touched
        RolledBack,  // an interrupted change was undone
        Busy,        // another program is changing the archive now
        Failed,      // a journal that could not be read or applied; it stays
    };
    // Run on opening `archive` (open for update at `archivePath`, `size`
    // bytes long); `size` receives the length afterwards.
    static Recovery Recover(std::FILE* archive, const std::string& archivePath, std::uint32_t& size);

private:
    std::string m_path;
    int m_fd = -1;
    bool m_busy = false;
    std::uint32_t m_originalSize = 0;
    std::uint32_t m_nonce = 0;
    std::size_t m_reserved = 0;  // records the file has room for
    std::vector<JournalRecord> m_records;
};

}  // namespace quiv::archive
