#pragma once
// Positional access to an open archive file over a C stream, built for the
// archive's pattern of use: many small record reads scattered over the file,
// appends at the end, and 4-byte link fields rewritten in earlier records.
//
// Appends collect in memory and are written in large pieces. Link rewrites of
// bytes that are already in the file wait in memory until the change is
// committed (reads see them), so that they can be journaled first and reach
// the file only after the appends they make live.
//
// Changes in place are journaled (ArchiveJournal.h): from the first write to
// Commit, a journal beside the file holds what is needed to roll the file
// back, and opening a file with a journal beside it rolls it back first. The
// caller marks the points at which its changes form a whole (Mark); a write
// that fails (a full disk) makes live every change up to the last mark that
// reached the file and commits it, and the stream refuses every further
// write. A commit that cannot complete rolls the file back.
//
// Where the system allows it, the file is also mapped for reading: records
// are then read without a system call, and bytes copied from one archive to
// another are written straight from the source's mapping. A copy that
// borrows bytes that way lasts until the destination's next FlushAppends; the
// source must stay open until then. The file must not be cut short by another
// program while it is open.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/ArchiveJournal.h"

namespace quiv::archive {

class ArchiveStream {
public:
    enum class OpenStatus {
        Opened,
        CannotOpen,      // missing, locked, read-only, or 2 GiB or more
        Busy,            // another program is changing it
        RecoveryFailed,  // an interrupted change could not be rolled back
    };
    enum class Journaling { On, Off };
    // Read: the file is opened for reading only (a read-only file, medium or
    // another user's file can be read), and every write fails. A journal
    // beside the file still has the change it describes rolled back first,
    // which needs the file for update.
    enum class Access { Update, Read };
    enum class Error {
        None,
        WriteFailed,  // a full disk, the 2 GiB limit, a failed flush
        Busy,         // another program is changing the file
    };

    ArchiveStream() = default;
    ~ArchiveStream() { Close(); }
    ArchiveStream(const ArchiveStream&) = delete;
    ArchiveStream& operator=(const ArchiveStream&) = delete;

    // Opens an existing file for update ("r+b"). With journaling, an
    // interrupted change (a journal beside the file) is rolled back first.
    // Without, nothing is journaled: for new files that are thrown away when
    // their writing fails.
    OpenStatus Open(const char* path, Journaling journaling = Journaling::On, Access access = Access::Update);
    // Commits and closes; false when any write failed.
    bool Close();
    bool IsOpen() const { return m_file != nullptr; }
    // The open rolled back an interrupted change.
    bool Recovered() const { return m_recovered; }

    // Length of the file including the appends not yet written.
    std::uint32_t Size() const { return m_fileSize + m_pendingSize; }
    bool WriteFailed() const { return m_writeFailed; }
    Error LastError() const { return m_error; }

    // False unless all `count` bytes lie inside the file and were read.
    bool ReadAt(std::uint32_t offset, void* out, std::size_t count);
    // The `count` bytes at `offset` in place, where they can be had without a
    // copy (mapped, or pending in memory); null otherwise. Valid until the
    // next write.
    const std::uint8_t* View(std::uint32_t offset, std::size_t count) const;
    // Reads what there is of up to `count` bytes at `offset`.
    std::size_t ReadSome(std::uint32_t offset, void* out, std::size_t count);
    // Rewrites the 4-byte link field at `offset` (inside the file) from
    // `previous`, its contents now, to `value`.
    bool WriteLink(std::uint32_t offset, std::uint32_t value, std::uint32_t previous);
    // Appends at the end; `at` receives the offset of the first byte.
    bool Append(const void* bytes, std::size_t count, std::uint32_t* at = nullptr);
    // Appends `count` bytes (at most 4096) to be filled in through the
    // pointer returned, or null after a failed write.
    std::uint8_t* AppendSpace(std::size_t count, std::uint32_t* at = nullptr);
    // Appends `count` bytes of `source` at `offset`, without holding them all
    // in memory at once.
    bool AppendFrom(ArchiveStream& source, std::uint32_t offset, std::uint32_t count);
    // Drops appends that are still pending, back to length `size`; false
    // when some of them have already been written.
    bool Truncate(std::uint32_t size);
    // The writes so far form a whole: a failed write later keeps them.
    void Mark();
    // Writes the pending appends only.
    bool FlushAppends();
    // Writes everything pending and makes the change durable: with
    // journaling, the file is on the disk and its journal deleted. False when
    // a write has failed since the file was opened.
    bool Commit();

    std::FILE* Handle() const { return m_file; }

private:
    // A run of pending appends: bytes of m_owned, or bytes borrowed from
    // another stream's mapping.
    struct Piece {
        const std::uint8_t* bytes;
        std::uint32_t length;
        bool owned;
    };
    // The link field at `offset` held `previous` before a write after the
    // last kept mark.
    struct Undo {
        std::uint32_t offset;
        std::uint32_t previous;
    };
    struct Point {
        std::uint32_t size;
        std::size_t undo;  // entries of m_undo made before it
    };
    enum class Direction { Reading, Writing };

    bool ReadFromFile(std::uint32_t offset, void* out, std::size_t count);
    std::size_t WriteToFile(std::uint32_t offset, const void* bytes, std::size_t count);
    std::size_t WritePieces();
    bool SeekTo(std::uint32_t offset, Direction direction);
    bool MakeRoom(std::size_t ownedBytes);
    void AddPiece(const std::uint8_t* bytes, std::size_t length, bool owned);
    const Piece* PieceAt(std::uint32_t offset, std::uint32_t& start) const;
    void DropPending(std::uint32_t size);
    bool LinksOverlap(std::uint32_t offset, std::size_t count) const;
    void OverlayLinks(std::uint32_t offset, std::uint8_t* bytes, std::size_t count) const;
    void Map();
    void Unmap();

    bool Journaled() const { return m_journaling == Journaling::On; }
    bool BeginChange();
    bool WriteLinks();
    bool SyncFile();
    bool ResizeFile(std::uint32_t size);
    bool EndChange();
    bool Fail();
    void Salvage();
    void RollBack();
    void ForgetChange();

    std::FILE* m_file = nullptr;
    std::string m_path;
    Journaling m_journaling = Journaling::On;
    bool m_readOnly = false;
    bool m_recovered = false;
    std::uint32_t m_fileSize = 0;  // bytes that are in the file itself
    long m_position = -1;          // the C stream's position, -1 when unknown
    Direction m_direction = Direction::Reading;
    bool m_writeFailed = false;
    Error m_error = Error::None;

    // Pending appends: the bytes at m_fileSize onwards, in order.
    std::vector<Piece> m_pieces;
    std::uint32_t m_pendingSize = 0;
    std::unique_ptr<std::uint8_t[]> m_owned;  // fixed capacity, so pieces may point into it
    std::size_t m_ownedSize = 0;

    // Link fields below m_fileSize to be rewritten, by offset: their new contents.
    std::map<std::uint32_t, std::uint32_t> m_links;

    // The change in place: the journal, the length before it, and the link
    // fields below that length that it rewrites (each one journaled once).
    ArchiveJournal m_journal;
    bool m_changing = false;
    std::uint32_t m_originalSize = 0;
    std::unordered_set<std::uint32_t> m_reserved;
    std::unordered_set<std::uint32_t> m_journaled;
    // Marks since the last one that is wholly in the file, and how to undo
    // the link writes made after the oldest of them.
    std::vector<Point> m_points;
    std::vector<Undo> m_undo;

    std::vector<std::uint8_t> m_window;  // a copy of the file at m_windowStart
    std::uint32_t m_windowStart = 0;
    std::size_t m_windowLength = 0;

    const std::uint8_t* m_map = nullptr;  // the file's first m_mapLength bytes, read-only
    std::size_t m_mapLength = 0;
};

}  // namespace quiv::archive
