// Whole-archive operations: merging a patch archive into another archive, and
// copying the live tree into a fresh archive (the rebuild that drops dead
// space). Both copy each file's stored bytes as they are; a merge leaves a
// file that is already byte for byte the patch's as it is.
//
// The source is walked listing by listing. Each listing is read once into a
// snapshot and walked by position, so the walk neither depends on the
// source's current listing (which entering a directory replaces) nor reads a
// listing again for every position.

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "archive/ResourceArchive.h"

using namespace quiv::archive;

struct ResourceArchive::Walk {
    ResourceArchive& destination;
    WalkMode mode;
    std::size_t pathLength;  // of the source's current path while walking
    // Heads of the listings walked so far: in a sound archive every directory
    // has a listing of its own, so meeting one again means a damaged tree
    // that would otherwise be walked without end.
    std::unordered_set<std::uint32_t> heads;
};

namespace {

bool IsListingHead(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// The `count` bytes at `at` in `a` and at `bAt` in `b` are the same, read a
// piece at a time (in place where the streams can give them so).
bool SameBytes(ArchiveStream& a, std::uint32_t at, ArchiveStream& b, std::uint32_t bAt, std::uint32_t count) {
    constexpr std::uint32_t kPiece = 64 * 1024;
    std::vector<std::uint8_t> left, right;
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t length = std::min(kPiece, count - done);
        const std::uint8_t* x = a.View(at + done, length);
        if (x == nullptr) {
            left.resize(length);
            if (!a.ReadAt(at + done, left.data(), length)) return false;
            x = left.data();
        }
        const std::uint8_t* y = b.View(bAt + done, length);
        if (y == nullptr) {
            right.resize(length);
            if (!b.ReadAt(bAt + done, right.data(), length)) return false;
            y = right.data();
        }
        if (std::memcmp(x, y, length) != 0) return false;
        done += length;
    }
    return true;
}

}  // namespace

bool ResourceArchive::HoldsCopyOf(const EntryRecord& record, std::int32_t storedBytes, ResourceArchive& source,
                                  std::uint32_t sourceOffset) {
    const auto found = Find(record.name);
    if (found == listing.end()) return false;
    const EntryRecord& live = (*found)->record;
    if (live.kind != kKindFile || std::strcmp(live.name, record.name) != 0 || live.storedSize != storedBytes ||
        live.unpackedSize != record.unpackedSize || live.firstChild != 0) {
        return false;
    }
    const std::uint32_t dataOffset = static_cast<std::uint32_t>((*found)->recordOffset) + kRecordSize;
    const auto stored = static_cast<std::uint32_t>(storedBytes);
    if (dataOffset > file.Size() || stored > file.Size() - dataOffset) return false;
    return SameBytes(file, dataOffset, source.file, sourceOffset, stored);
}

std::vector<ResourceArchive::ChainRecord> ResourceArchive::SnapshotListing() const {
    std::vector<ChainRecord> snapshot;
    snapshot.reserve(listing.size());
    for (const auto& entry : listing) {
        snapshot.push_back({entry->record, static_cast<std::uint32_t>(entry->recordOffset)});
    }
    return snapshot;
}

bool ResourceArchive::WalkSnapshot(Walk& walk, const std::vector<ChainRecord>& snapshot) {
    for (const ChainRecord& item : snapshot) {
        if (item.record.kind == kKindFile) {
            if (!CopyFileEntry(walk, item)) return false;
        } else if (item.record.kind == kKindDirectory && !IsListingHead(item.record.name)) {
            if (!WalkSubdirectory(walk, item)) return false;
        }
    }
    return true;
}

void ResourceArchive::LimitStoredBytes(std::uint32_t recordOffset, std::int32_t storedBytes) {
    if (IsOpen()) m_storedLimits[recordOffset] = storedBytes;
}

std::int32_t ResourceArchive::StoredBytesToCopy(const ChainRecord& entry) const {
    const auto limit = m_storedLimits.find(entry.offset);
    if (limit == m_storedLimits.end() || limit->second <= 0 || limit->second > entry.record.storedSize) {
        return entry.record.storedSize;
    }
    return limit->second;
}

bool ResourceArchive::CopyFileEntry(Walk& walk, const ChainRecord& entry) {
    const EntryRecord& record = entry.record;
    if (record.storedSize == 0) return true;
    const std::uint32_t dataOffset = entry.offset + kRecordSize;
    if (record.storedSize < 0 || dataOffset > file.Size() ||
        static_cast<std::uint32_t>(record.storedSize) > file.Size() - dataOffset) {
        return Fault(ArchiveFault::StoredSizeOutOfRange, entry.offset);
    }
    // A name the destination would store differently cannot be copied.
    if (!IsValidEntryName(record.name)) return Fault(ArchiveFault::InvalidName, entry.offset);

    ResourceArchive& destination = walk.destination;
    const std::int32_t stored = StoredBytesToCopy(entry);
    // Merged before (a run stopped after the merge, before its version was
    // saved, fetches and merges the same patch again): nothing to write.
    if (walk.mode == WalkMode::Merge && destination.HoldsCopyOf(record, stored, *this, dataOffset)) return true;
    AddResult result = destination.AppendFile(record.name, stored, record.unpackedSize, nullptr, this, dataOffset);
    if (result == AddResult::NameTaken && walk.mode == WalkMode::Merge) {
        // Removing the old file and adding the new one are one entry: a
        // failed write keeps the old one.
        if (!destination.RemoveEntry(record.name)) return Fault(destination.m_fault, destination.m_faultOffset);
        result = destination.AppendFile(record.name, stored, record.unpackedSize, nullptr, this, dataOffset);
    }
    if (result != AddResult::Added) {
        // A failed read of the source is the source's fault, anything else the
        // destination's.
        if (destination.m_fault == ArchiveFault::ReadFailed) return Fault(ArchiveFault::ReadFailed, entry.offset);
        return Fault(destination.m_fault, destination.m_faultOffset);
    }
    destination.file.Mark();
    return true;
}

bool ResourceArchive::WalkSubdirectory(Walk& walk, const ChainRecord& directory) {
    const char* name = directory.record.name;
    if (!IsValidEntryName(name)) return Fault(ArchiveFault::InvalidName, directory.offset);
    const std::size_t pathLength = walk.pathLength + std::strlen(name) + 1;
    if (pathLength > kMaxPathLength) return Fault(ArchiveFault::PathTooLong, directory.offset);
    if (!walk.heads.insert(directory.record.firstChild).second) {
        return Fault(ArchiveFault::TreeCycle, directory.offset);
    }
    std::vector<ChainRecord> children;
    children.reserve(1024);  // most listings fit without the copies of growing
    if (!ReadChain(directory.record.firstChild, children)) return false;

    ResourceArchive& destination = walk.destination;
    if (!destination.MakeDirectory(name) || !destination.ChangeDirectory(name)) {
        return Fault(destination.m_fault, destination.m_faultOffset);
    }
    const std::size_t outerLength = walk.pathLength;
    walk.pathLength = pathLength;
    if (!WalkSnapshot(walk, children)) return false;
    walk.pathLength = outerLength;
    if (!destination.ChangeDirectory("..")) return Fault(destination.m_fault, destination.m_faultOffset);
    return true;
}

bool ResourceArchive::WalkNamedDirectory(ResourceArchive& destination, const char* name, WalkMode mode) {
    if (!IsOpen()) return Fault(ArchiveFault::NotOpen);
    // The destination may hold bytes borrowed from this archive's file; they
    // are written before the caller can close this archive.
    struct WriteBorrowed {
        ResourceArchive& destination;
        ~WriteBorrowed() { destination.file.FlushAppends(); }
    } writeBorrowed{destination};
    if (!ChangeDirectory(name)) return false;
    if (!destination.MakeDirectory(name) || !destination.ChangeDirectory(name)) {
        return Fault(destination.m_fault, destination.m_faultOffset);
    }
    Walk walk{destination, mode, std::strlen(currentPath), {HeadOffset()}};
    if (!WalkSnapshot(walk, SnapshotListing())) return false;
    if (!ChangeDirectory("..")) return false;
    if (!destination.ChangeDirectory("..")) return Fault(destination.m_fault, destination.m_faultOffset);
    return true;
}

bool ResourceArchive::MergeDirectory(ResourceArchive& destination, const char* name) {
    return WalkNamedDirectory(destination, name, WalkMode::Merge);
}

bool ResourceArchive::CopyDirectory(ResourceArchive& destination, const char* name) {
    return WalkNamedDirectory(destination, name, WalkMode::Copy);
}

bool ResourceArchive::MergeInto(const char* path) {
    if (!IsOpen()) return Fault(ArchiveFault::NotOpen);
    ResourceArchive destination;
    if (!destination.Open(path)) return Fault(destination.m_fault, destination.m_faultOffset);
    if (!ChangeDirectory("/")) return false;
    Walk walk{destination, WalkMode::Merge, 1, {HeadOffset()}};
    const bool merged = WalkSnapshot(walk, SnapshotListing());
    // What was merged before a failure is complete and stays.
    if (!destination.Flush()) return Fault(destination.m_fault, destination.m_faultOffset);
    destination.Close();
    return merged;
}

bool ResourceArchive::CopyTo(const char* path) {
    if (!IsOpen()) return Fault(ArchiveFault::NotOpen);
    if (!Create(path)) return Fault(ArchiveFault::CannotOpen);
    // A new file, thrown away when the copy fails: nothing to journal.
    ResourceArchive destination;
    if (!destination.OpenWith(path, ArchiveStream::Journaling::Off)) {
        return Fault(destination.m_fault, destination.m_faultOffset);
    }
    const std::string remembered = currentPath;
    if (!ChangeDirectory("/")) return false;
    Walk walk{destination, WalkMode::Copy, 1, {HeadOffset()}};
    if (!WalkSnapshot(walk, SnapshotListing())) return false;
    if (!destination.Flush()) return Fault(destination.m_fault, destination.m_faultOffset);
    destination.Close();
    ChangeDirectory(remembered.c_str());
    return true;
}
