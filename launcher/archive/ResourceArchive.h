#pragma once
// ResourceArchive: reads and writes archives of the "SFILESYSTEM" format like
// a tiny file system with a current directory. It holds the open file, the
// listing of the current directory (one ArchiveEntry per record of the
// directory's chain, "." and ".." included), the current path, and eight
// slots in which entries are opened for reading.
//
// Operations report plain success flags or pointers; nothing throws. After a
// failure, LastFault() says what went wrong, for callers that explain it.
//
// Changes in place are safe against a kill or a power cut: everything written
// from the first change to Flush or Close forms one change with a rollback
// journal ("<archive>.journal", see ArchiveJournal.h), and Open rolls back a
// change that a stopped program left unfinished. A write that fails (a full
// disk) keeps every entry added, removed or made before it, each one whole
// (MergeInto and ReplaceFile count a replaced file as one entry), commits
// them, and fails every later write.
//
// Damaged files: every offset and size read from the file is checked against
// the file's length, a chain that comes back to one of its own records is
// refused, as is a name without a terminator or an unpacked size that no
// zlib stream of the stored size can reach. An operation that meets one fails
// as it would for a missing entry. Memory stays proportional to the file.
//
// One object is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/ArchiveStream.h"
#include "archive/EntryRecord.h"

class ResourceArchive;
namespace quiv::archive {
class PatchChecker;
}

// A record in memory: a listing entry, or an entry opened for reading in one
// of the archive's slots (then `data` holds its contents).
class ArchiveEntry {
public:
    ArchiveEntry() = default;
    virtual ~ArchiveEntry();
    ArchiveEntry(const ArchiveEntry&) = delete;
    ArchiveEntry& operator=(const ArchiveEntry&) = delete;

    // Copies up to `count` bytes from the read position on and advances it;
    // returns the number copied (0 at the end or without data).
    std::int32_t Read(void* buffer, std::int32_t count);

    // One line, line feed (and a carriage return before it) included, copied
    // zero-terminated into `buffer`, which holds maxChars + 1 bytes. None
    // (and the characters consumed) when maxChars characters hold no line
    // feed, when the data ends before one, or when the line is a line feed
    // alone; none at the end of the data. maxChars is at most 2047.
    char* ReadLine(char* buffer, std::int32_t maxChars);

    EntryRecord record;
    std::int32_t recordOffset = 0;
    std::unique_ptr<std::uint8_t[]> data;
    std::int32_t size = 0;
    std::int32_t position = 0;

private:
    friend class ResourceArchive;
    void Release();
};

enum class ArchiveFault {
    None,
    CannotOpen,        // the file is missing, locked or read-only
    NotAnArchive,      // no signature
    NotOpen,
    PathTooLong,       // over 259 bytes, or the current path would be
    NotFound,
    NotADirectory,     // a path component names a file
    InvalidName,       // empty, "." or "..", or holding a slash or backslash
    NameTaken,
    NoFreeSlot,        // eight entries are open
    OffsetOutOfRange,  // a record that does not lie inside the file
    ChainCycle,        // a listing that comes back to one of its own records
    TreeCycle,         // a directory whose listing was already walked
    UnterminatedName,
    StoredSizeOutOfRange,
    UnpackedSizeAbsurd,
    InflateFailed,     // zlib refused the stored bytes
    OutOfMemory,
    ReadFailed,        // the file is shorter than a record says
    WriteFailed,       // a full disk, or the 2 GiB limit
    Busy,              // another program is changing the archive
    RecoveryFailed,    // an interrupted change could not be rolled back
};

class ResourceArchive {
public:
    static constexpr int kSlotCount = 8;
    static constexpr std::size_t kMaxPathLength = 259;
    static constexpr std::int32_t kMaxLineLength = 2047;

    using Listing = std::list<std::unique_ptr<ArchiveEntry>>;

    ResourceArchive();
    virtual ~ResourceArchive();
    ResourceArchive(const ResourceArchive&) = delete;
    ResourceArchive& operator=(const ResourceArchive&) = delete;

    // Writes a new, empty archive (288 bytes) at `path`, replacing any file
    // there. Touches no object.
    static bool Create(const char* path);

    // Opens an existing archive for update; an interrupted change is rolled
    // back first (RecoveredOnOpen then says so).
    bool Open(const char* path);
    // Opens it for reading only: everything but a change works, every change
    // fails (WriteFailed). An interrupted change is still rolled back first,
    // for which the file must be writable.
    bool OpenForReading(const char* path);
    // Commits the change made since opening (as Flush) and closes.
    void Close();

    // Absolute when it begins with "/", else relative to the current
    // directory; components are separated by slashes or backslashes. An empty
    // path changes nothing and succeeds.
    bool ChangeDirectory(const char* path);
    // A record of that name, of any kind, in the current listing.
    bool Exists(const char* name) const;
    // True also when the name exists already, whatever its kind.
    bool MakeDirectory(const char* name);
    // Appends a file to the current directory under the base name of `name`.
    // The bytes are stored as given: a zlib stream of `unpackedSize` bytes.
    // True without writing anything when storedSize is 0 or less.
    bool AddFile(const char* name, const void* bytes, std::int32_t storedSize, std::int32_t unpackedSize);
    // AddFile after removing a file of that name, as one entry: when a write
    // fails the old file stays. Fails on a directory of that name.
    bool ReplaceFile(const char* name, const void* bytes, std::int32_t storedSize, std::int32_t unpackedSize);
    // True unless the archive is closed or the name is "." or ".."; a name
    // that is not there is no failure.
    bool Remove(const char* name);

    // The entry's inflated contents (OpenEntry) or its stored bytes
    // (OpenEntryRaw) in a slot, or none. The current directory is unchanged.
    ArchiveEntry* OpenEntry(const char* path);
    ArchiveEntry* OpenEntryRaw(const char* path);
    void CloseEntry(ArchiveEntry* entry);

    // Merging a patch archive (this object) into the archive at `path`: each
    // file replaces the one of the same name, each directory is merged into
    // the one of the same name. The destination must exist. A file that is
    // byte for byte the one it would replace (name, sizes, stored bytes) is
    // left as it is, so merging the same patch again writes nothing.
    bool MergeInto(const char* path);
    bool MergeDirectory(ResourceArchive& destination, const char* name);
    // Writing the live tree into a new archive at `path`, without dead space.
    bool CopyTo(const char* path);
    bool CopyDirectory(ResourceArchive& destination, const char* name);
    // Copies of the file entry whose record is at `recordOffset` (by
    // MergeInto and CopyTo) take only its first `storedBytes` stored bytes:
    // its zlib stream without the bytes that follow the stream's end. Set by
    // CheckPatch (ArchivePatchCheck.h); forgotten on Close.
    void LimitStoredBytes(std::uint32_t recordOffset, std::int32_t storedBytes);

    // The last component of a path (trailing separators ignored), cut to 255
    // bytes; and the part before it, up to and including its separator.
    static std::string BaseName(const char* path);
    static std::string DirName(const char* path);

    // Writes everything pending to the file and commits the change: it is on
    // the disk and its journal deleted. False when a write has failed since
    // the archive was opened.
    bool Flush();

    bool IsOpen() const { return file.IsOpen(); }
    // The last Open rolled back a change that a stopped program left.
    bool RecoveredOnOpen() const { return file.Recovered(); }
    const char* CurrentPath() const { return currentPath; }
    const Listing& GetListing() const { return listing; }
    std::uint32_t FileSize() const { return file.Size(); }
    ArchiveFault LastFault() const { return m_fault; }
    // Offset of the record that showed the fault, where there is one.
    std::uint32_t LastFaultOffset() const { return m_faultOffset; }

private:
    friend class quiv::archive::PatchChecker;  // walks a patch exactly as the merge does

    struct ChainRecord {
        EntryRecord record;
        std::uint32_t offset;
    };
    struct LoadedListing {
        Listing entries;
        std::unordered_map<std::string, Listing::iterator> names;  // first entry of each name
        bool duplicates = false;
    };
    struct ParentListing {
        std::uint32_t head;
        LoadedListing loaded;
    };
    enum class AddResult { Added, NameTaken, Failed };
    enum class WalkMode { Merge, Copy };
    struct Walk;

    bool Fault(ArchiveFault fault, std::uint32_t offset = 0);
    bool WriteFault();
    bool OpenWith(const char* path, quiv::archive::ArchiveStream::Journaling journaling,
                  quiv::archive::ArchiveStream::Access access = quiv::archive::ArchiveStream::Access::Update);
    bool RemoveEntry(const char* name);
    std::int32_t StoredBytesToCopy(const ChainRecord& entry) const;
    bool ReadRecord(std::uint32_t offset, EntryRecord& record);
    bool ReadChain(std::uint32_t head, std::vector<ChainRecord>& chain);
    bool FindInChain(std::uint32_t head, const char* name, ChainRecord& found);
    bool LoadListing(std::uint32_t head, LoadedListing& loaded);
    void TakeListing(LoadedListing& loaded);
    LoadedListing ReleaseListing();
    Listing::const_iterator Find(const char* name) const;
    Listing::const_iterator FindFile(const char* name) const;
    std::uint32_t HeadOffset() const;
    void AppendToListing(const EntryRecord& record, std::uint32_t offset, std::string key);
    bool LinkBehindLast(std::uint32_t offset);
    AddResult AppendFile(const char* name, std::int32_t storedSize, std::int32_t unpackedSize, const void* bytes,
                         ResourceArchive* source, std::uint32_t sourceOffset);
    // The current listing's file of that name is byte for byte what copying
    // `record` with its first `storedBytes` stored bytes (at `sourceOffset` in
    // `source`) would write.
    bool HoldsCopyOf(const EntryRecord& record, std::int32_t storedBytes, ResourceArchive& source,
                     std::uint32_t sourceOffset);
    ArchiveEntry* OpenEntryWith(const char* path, bool inflate);
    bool FillSlot(ArchiveEntry& slot, const ArchiveEntry& entry, bool inflate);

    bool WalkSnapshot(Walk& walk, const std::vector<ChainRecord>& snapshot);
    bool CopyFileEntry(Walk& walk, const ChainRecord& entry);
    bool WalkSubdirectory(Walk& walk, const ChainRecord& directory);
    bool WalkNamedDirectory(ResourceArchive& destination, const char* name, WalkMode mode);
    std::vector<ChainRecord> SnapshotListing() const;

    quiv::archive::ArchiveStream file;
    Listing listing;
    std::unordered_map<std::string, Listing::iterator> m_names;
    bool m_duplicateNames = false;
    ArchiveEntry slots[kSlotCount];
    char currentPath[kMaxPathLength + 1] = {};
    // Listings of the directories above the current one, kept when a
    // directory is entered by its name so that ".." need not read them again.
    std::vector<ParentListing> m_parents;
    std::size_t m_parentEntries = 0;

    std::unordered_map<std::uint32_t, std::int32_t> m_storedLimits;

    ArchiveFault m_fault = ArchiveFault::None;
    std::uint32_t m_faultOffset = 0;
};
