#pragma once
// Positional access to an open archive file over a C stream, built for the
// archive's pattern of use: many small record reads scattered over the file,
// appends at the end, and 4-byte link fields rewritten in earlier records.
//
// Appends collect in memory and are written in large pieces. Rewrites of
// bytes that are already in the file wait until the appends before them have
// been written completely, so a failed write (a full disk) can leave dead
// bytes at the end of the file but never a link to a record that is not all
// there. After the first failed write the stream refuses every further write.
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
#include <memory>
#include <vector>

namespace quiv::archive {

class ArchiveStream {
public:
    ArchiveStream() = default;
    ~ArchiveStream() { Close(); }
    ArchiveStream(const ArchiveStream&) = delete;
    ArchiveStream& operator=(const ArchiveStream&) = delete;

    // Opens an existing file for update ("r+b"). Fails for a file that cannot
    // be opened for writing and for one of 2 GiB or more.
    bool Open(const char* path);
    // Writes what is pending and closes; false when any write failed.
    bool Close();
    bool IsOpen() const { return m_file != nullptr; }

    // Length of the file including the appends not yet written.
    std::uint32_t Size() const { return m_fileSize + m_pendingSize; }
    bool WriteFailed() const { return m_writeFailed; }

    // False unless all `count` bytes lie inside the file and were read.
    bool ReadAt(std::uint32_t offset, void* out, std::size_t count);
    // The `count` bytes at `offset` in place, where they can be had without a
    // copy (mapped, or pending in memory); null otherwise. Valid until the
    // next write.
    const std::uint8_t* View(std::uint32_t offset, std::size_t count) const;
    // Reads what there is of up to `count` bytes at `offset`.
    std::size_t ReadSome(std::uint32_t offset, void* out, std::size_t count);
    // Rewrites bytes inside the file (not beyond its end).
    bool WriteAt(std::uint32_t offset, const void* bytes, std::size_t count);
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
    // Writes the pending appends, then the pending rewrites.
    bool Flush();
    // Writes the pending appends only: the rewrites wait until a Flush, so
    // that none of them can link to bytes an append has not completed.
    bool FlushAppends();

    std::FILE* Handle() const { return m_file; }

private:
    // A run of pending appends: bytes of m_owned, or bytes borrowed from
    // another stream's mapping.
    struct Piece {
        const std::uint8_t* bytes;
        std::uint32_t length;
        bool owned;
    };
    struct Rewrite {
        std::uint32_t offset;
        std::uint32_t length;
        std::size_t at;  // index into m_rewriteBytes
    };
    enum class Direction { Reading, Writing };

    bool ReadFromFile(std::uint32_t offset, void* out, std::size_t count);
    bool WriteToFile(std::uint32_t offset, const void* bytes, std::size_t count);
    bool WritePieces();
    bool SeekTo(std::uint32_t offset, Direction direction);
    bool MakeRoom(std::size_t ownedBytes);
    void AddPiece(const std::uint8_t* bytes, std::size_t length, bool owned);
    const Piece* PieceAt(std::uint32_t offset, std::uint32_t& start) const;
    void PatchWindow(std::uint32_t offset, const std::uint8_t* bytes, std::size_t count);
    void Map();
    void Unmap();
    bool Fail();

    std::FILE* m_file = nullptr;
    std::uint32_t m_fileSize = 0;  // bytes that are in the file itself
    long m_position = -1;          // the C stream's position, -1 when unknown
    Direction m_direction = Direction::Reading;
    bool m_writeFailed = false;

    // Pending appends: the bytes at m_fileSize onwards, in order.
    std::vector<Piece> m_pieces;
    std::uint32_t m_pendingSize = 0;
    std::unique_ptr<std::uint8_t[]> m_owned;  // fixed capacity, so pieces may point into it
    std::size_t m_ownedSize = 0;

    std::vector<Rewrite> m_rewrites;  // rewrites of bytes below m_fileSize, in order
    std::vector<std::uint8_t> m_rewriteBytes;

    std::vector<std::uint8_t> m_window;  // a copy of the file at m_windowStart
    std::uint32_t m_windowStart = 0;
    std::size_t m_windowLength = 0;

    const std::uint8_t* m_map = nullptr;  // the file's first m_mapLength bytes, read-only
    std::size_t m_mapLength = 0;
};

}  // namespace quiv::archive
