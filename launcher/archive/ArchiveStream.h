#pragma once
// Positional access to an open archive file over a C stream, built for the
// archive's pattern of use: many small record reads scattered over the file,
// appends at the end, and 4-byte link fields rewritten in earlier records.
//
// Appends collect in a buffer. Rewrites of bytes that are already in the file
// wait until the appended bytes before them have been written completely, so
// a failed write (a full disk) can leave dead bytes at the end of the file but
// never a link to a record that is not all there. After the first failed
// write the stream refuses every further write.

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
    std::uint32_t Size() const { return m_fileSize + static_cast<std::uint32_t>(m_pending.size()); }
    bool WriteFailed() const { return m_writeFailed; }

    // False unless all `count` bytes lie inside the file and were read.
    bool ReadAt(std::uint32_t offset, void* out, std::size_t count);
    // Reads what there is of up to `count` bytes at `offset`.
    std::size_t ReadSome(std::uint32_t offset, void* out, std::size_t count);
    // Rewrites bytes inside the file (not beyond its end).
    bool WriteAt(std::uint32_t offset, const void* bytes, std::size_t count);
    // Appends at the end; `at` receives the offset of the first byte.
    bool Append(const void* bytes, std::size_t count, std::uint32_t* at = nullptr);
    // Appends `count` bytes read from `source` at `offset`, in pieces, without
    // holding them all in memory.
    bool AppendFrom(ArchiveStream& source, std::uint32_t offset, std::uint32_t count);
    // Drops appends that are still pending, back to length `size`; false
    // when some of them have already been written.
    bool Truncate(std::uint32_t size);
    // Writes the pending appends, then the pending rewrites.
    bool Flush();

    std::FILE* Handle() const { return m_file; }

private:
    struct Rewrite {
        std::uint32_t offset;
        std::uint32_t length;
        std::size_t at;  // index into m_rewriteBytes
    };

    bool ReadFromFile(std::uint32_t offset, void* out, std::size_t count);
    bool WriteToFile(std::uint32_t offset, const void* bytes, std::size_t count);
    enum class Direction { Reading, Writing };
    bool SeekTo(std::uint32_t offset, Direction direction);
    bool Reserve(std::size_t count);
    void PatchWindow(std::uint32_t offset, const std::uint8_t* bytes, std::size_t count);
    bool Fail();

    std::FILE* m_file = nullptr;
    std::uint32_t m_fileSize = 0;  // bytes that are in the file itself
    long m_position = -1;          // the C stream's position, -1 when unknown
    Direction m_direction = Direction::Reading;
    bool m_writeFailed = false;

    std::vector<std::uint8_t> m_pending;  // appends: the bytes at m_fileSize onwards
    std::vector<Rewrite> m_rewrites;      // rewrites of bytes below m_fileSize, in order
    std::vector<std::uint8_t> m_rewriteBytes;

    std::vector<std::uint8_t> m_window;  // a copy of the file at m_windowStart
    std::uint32_t m_windowStart = 0;
    std::size_t m_windowLength = 0;
};

}  // namespace quiv::archive
