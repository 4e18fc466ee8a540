#include "archive/ResourceArchive.h"

#include "archive/ArchiveFiles.h"
#include "archive/ArchiveJournal.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include <zlib.h>

using namespace quiv::archive;

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Runs of separators count as one and empty parts are dropped: "/data//ui/" gives data and ui.
std::vector<std::string> SplitPath(const char* path) {
    std::vector<std::string> parts;
    const char* p = path;
    while (*p != '\0') {
        while (IsSeparator(*p)) ++p;
        const char* start = p;
        while (*p != '\0' && !IsSeparator(*p)) ++p;
        if (p > start) parts.emplace_back(start, p);
    }
    return parts;
}

// Cuts a name the way SetName does, so a lookup with a 300-byte name finds the entry stored under
// its first 255 bytes.
std::string CutName(const char* name) {
    std::string cut(name == nullptr ? "" : name);
    if (cut.size() > kMaxNameLength) cut.resize(kMaxNameLength);
    return cut;
}

// Listings of parents kept for ".." hold at most this many entries in all;
// beyond it the oldest are dropped and read again when needed.
constexpr std::size_t kMaxParentEntries = 1u << 20;

}  // namespace

// ---- ArchiveEntry -----------------------------------------------------------

ArchiveEntry::~ArchiveEntry() = default;

void ArchiveEntry::Release() {
    record = EntryRecord{};
    data.reset();
    recordOffset = 0;
    size = 0;
    position = 0;
}

std::int32_t ArchiveEntry::Read(void* buffer, std::int32_t count) {
    if (!data || buffer == nullptr || count <= 0 || position >= size) return 0;
    const std::int32_t n = count < size - position ? count : size - position;
    std::memcpy(buffer, data.get() + position, static_cast<std::size_t>(n));
    position += n;
    return n;
}

char* ArchiveEntry::ReadLine(char* buffer, std::int32_t maxChars) {
    if (!data || buffer == nullptr || position >= size) return nullptr;
    if (maxChars > ResourceArchive::kMaxLineLength) maxChars = ResourceArchive::kMaxLineLength;
    const std::uint8_t* start = data.get() + position;
    std::int32_t taken = 0;
    bool lineFeed = false;
    while (taken < maxChars && position < size) {
        const std::uint8_t c = data[static_cast<std::size_t>(position++)];
        ++taken;
        if (c == '\n') {
            lineFeed = true;
            break;
        }
    }
    if (!lineFeed || taken == 1) return nullptr;
    std::memcpy(buffer, start, static_cast<std::size_t>(taken));
    buffer[taken] = '\0';
    return buffer;
}

// ---- Construction, paths, faults -------------------------------------------

ResourceArchive::ResourceArchive() = default;

ResourceArchive::~ResourceArchive() { Close(); }

// Returns false so that a failing method can record the reason and leave in one statement. The
// fault is meaningful only right after a failed call.
bool ResourceArchive::Fault(ArchiveFault fault, std::uint32_t offset) {
    m_fault = fault;
    m_faultOffset = offset;
    return false;
}

// A write the stream refused: another writer's, or a failed one.
bool ResourceArchive::WriteFault() {
    return Fault(file.LastError() == ArchiveStream::Error::Busy ? ArchiveFault::Busy : ArchiveFault::WriteFailed);
}

std::string ResourceArchive::BaseName(const char* path) {
    if (path == nullptr) return {};
    std::size_t end = std::strlen(path);
    while (end > 0 && IsSeparator(path[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && !IsSeparator(path[start - 1])) --start;
    std::string name(path + start, end - start);
    if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
    return name;
}

// Keeps the separator at the end: "a/b" gives "a/", "/b" gives "/" and "b" gives an empty string,
// which tells OpenEntryWith to stay in the current directory.
std::string ResourceArchive::DirName(const char* path) {
    if (path == nullptr) return {};
    std::size_t end = std::strlen(path);
    while (end > 0 && IsSeparator(path[end - 1])) --end;
    while (end > 0 && !IsSeparator(path[end - 1])) --end;
    return std::string(path, end);
}

bool ResourceArchive::Create(const char* path) {
    if (path == nullptr) return false;
    // A journal left beside an archive of this name would roll the new one
    // back to the old one's length and links.
    const std::string journal = ArchiveJournal::PathFor(path);
    if (files::Exists(journal.c_str()) && !files::Remove(journal)) return false;
    std::FILE* out = std::fopen(path, "w+b");
    if (out == nullptr) return false;
    std::uint8_t bytes[kEmptyArchiveSize] = {};
    std::memcpy(bytes, kSignature, kSignatureSize);
    EntryRecord root;
    root.kind = kKindDirectory;
    root.SetName(".");
    root.firstChild = kRootOffset;
    std::uint8_t record[kRecordSize];
    EncodeRecord(root, record);
    std::memcpy(bytes + kRootOffset, record, kRecordSize);
    bool ok = std::fwrite(bytes, 1, sizeof bytes, out) == sizeof bytes;
    if (std::fclose(out) != 0) ok = false;
    return ok;
}

// ---- Reading records and chains --------------------------------------------

bool ResourceArchive::ReadRecord(std::uint32_t offset, EntryRecord& record) {
    // The second test keeps the unsigned subtraction from wrapping. In a 288-byte archive offset
    // 12 leaves exactly 276 bytes and passes, while 13 does not.
    if (offset < kRootOffset || offset > file.Size() || file.Size() - offset < kRecordSize) {
        return Fault(ArchiveFault::OffsetOutOfRange, offset);
    }
    std::uint8_t copy[kRecordSize];
    const std::uint8_t* bytes = file.View(offset, kRecordSize);
    if (bytes == nullptr) {
        if (!file.ReadAt(offset, copy, kRecordSize)) return Fault(ArchiveFault::ReadFailed, offset);
        bytes = copy;
    }
    if (!DecodeRecord(bytes, record)) return Fault(ArchiveFault::UnterminatedName, offset);
    return true;
}

// Follows next from head until it is 0. The head is read before the test, so success means at
// least one record. An offset met twice would loop for ever and is reported as a fault.
bool ResourceArchive::ReadChain(std::uint32_t head, std::vector<ChainRecord>& chain) {
    chain.clear();
    chain.reserve(64);
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t offset = head;
    do {
        if (!seen.insert(offset).second) return Fault(ArchiveFault::ChainCycle, offset);
        ChainRecord& item = chain.emplace_back();
        if (!ReadRecord(offset, item.record)) return false;
        item.offset = offset;
        offset = item.record.next;
    } while (offset != 0);
    return true;
}

// Reads from the file only as far as the match, without building a listing. found is overwritten
// at each step, so it means nothing unless true is returned.
bool ResourceArchive::FindInChain(std::uint32_t head, const char* name, ChainRecord& found) {
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t offset = head;
    do {
        if (!seen.insert(offset).second) return Fault(ArchiveFault::ChainCycle, offset);
        if (!ReadRecord(offset, found.record)) return false;
        found.offset = offset;
        if (NamesEqual(found.record.name, name)) return true;
        offset = found.record.next;
    } while (offset != 0);
    return Fault(ArchiveFault::NotFound);
}

bool ResourceArchive::LoadListing(std::uint32_t head, LoadedListing& loaded) {
    std::vector<ChainRecord> chain;
    if (!ReadChain(head, chain)) return false;
    // Emptied only once the chain was read whole, so a failed load leaves the caller's object as
    // it was.
    loaded = LoadedListing{};
    for (const ChainRecord& item : chain) {
        auto entry = std::make_unique<ArchiveEntry>();
        entry->record = item.record;
        entry->recordOffset = static_cast<std::int32_t>(item.offset);
        loaded.entries.push_back(std::move(entry));
        const auto it = std::prev(loaded.entries.end());
        // emplace keeps the first entry of a name. FindFile and RemoveEntry count on that when
        // they search only behind the entry the map gave them.
        if (!loaded.names.emplace(FoldedName(item.record.name), it).second) loaded.duplicates = true;
    }
    return true;
}

// The map holds iterators into the entries, so the two have to change hands together, along with
// the flag that describes them.
void ResourceArchive::TakeListing(LoadedListing& loaded) {
    listing = std::move(loaded.entries);
    m_names = std::move(loaded.names);
    m_duplicateNames = loaded.duplicates;
}

ResourceArchive::LoadedListing ResourceArchive::ReleaseListing() {
    LoadedListing loaded;
    loaded.entries = std::move(listing);
    loaded.names = std::move(m_names);
    loaded.duplicates = m_duplicateNames;
    listing.clear();
    m_names.clear();
    m_duplicateNames = false;
    return loaded;
}

std::uint32_t ResourceArchive::HeadOffset() const {
    return listing.empty() ? kRootOffset : static_cast<std::uint32_t>(listing.front()->recordOffset);
}

ResourceArchive::Listing::const_iterator ResourceArchive::Find(const char* name) const {
    const auto it = m_names.find(FoldedName(name));
    return it == m_names.end() ? listing.end() : Listing::const_iterator(it->second);
}

ResourceArchive::Listing::const_iterator ResourceArchive::FindFile(const char* name) const {
    auto it = Find(name);
    if (it == listing.end() || (*it)->record.kind == kKindFile || !m_duplicateNames) {
        return (it != listing.end() && (*it)->record.kind == kKindFile) ? it : listing.end();
    }
    // Only a damaged listing holds a name twice; look past the directory.
    for (++it; it != listing.end(); ++it) {
        if ((*it)->record.kind == kKindFile && NamesEqual((*it)->record.name, name)) return it;
    }
    return listing.end();
}

// ---- Open, close, directories -----------------------------------------------

bool ResourceArchive::Open(const char* path) { return OpenWith(path, ArchiveStream::Journaling::On); }

bool ResourceArchive::OpenForReading(const char* path) {
    return OpenWith(path, ArchiveStream::Journaling::On, ArchiveStream::Access::Read);
}

bool ResourceArchive::OpenWith(const char* path, ArchiveStream::Journaling journaling, ArchiveStream::Access access) {
    Close();
    m_fault = ArchiveFault::None;
    switch (file.Open(path, journaling, access)) {
    case ArchiveStream::OpenStatus::Opened: break;
    case ArchiveStream::OpenStatus::CannotOpen: return Fault(ArchiveFault::CannotOpen);
    case ArchiveStream::OpenStatus::Busy: return Fault(ArchiveFault::Busy);
    case ArchiveStream::OpenStatus::RecoveryFailed: return Fault(ArchiveFault::RecoveryFailed);
    }
    char signature[kSignatureSize] = {};
    file.ReadSome(0, signature, kSignatureSize);
    if (std::memcmp(signature, kSignature, kSignatureSize) != 0) {
        file.Close();
        return Fault(ArchiveFault::NotAnArchive);
    }
    if (!ChangeDirectory("/")) {
        const ArchiveFault fault = m_fault;
        const std::uint32_t offset = m_faultOffset;
        Close();
        return Fault(fault, offset);
    }
    return true;
}

void ResourceArchive::Close() {
    file.Close();
    m_storedLimits.clear();
    listing.clear();
    m_names.clear();
    m_duplicateNames = false;
    m_parents.clear();
    m_parentEntries = 0;
    for (ArchiveEntry& slot : slots) slot.Release();
    currentPath[0] = '\0';
}

bool ResourceArchive::Flush() {
    if (!IsOpen()) return Fault(ArchiveFault::NotOpen);
    if (!file.Commit()) return WriteFault();
    return true;
}

// Works out the target's head and the new path and gets hold of its listing before replacing the
// current listing and currentPath. A failure on the way leaves the current directory as it was, so
// callers have nothing to restore.
bool ResourceArchive::ChangeDirectory(const char* path) {
    if (!IsOpen()) return Fault(ArchiveFault::NotOpen);
    if (path == nullptr || path[0] == '\0') return true;
    if (std::strlen(path) > kMaxPathLength) return Fault(ArchiveFault::PathTooLong);

    const bool absolute = path[0] == '/';
    const std::vector<std::string> parts = SplitPath(path);

    // Resolve every component to the head of the listing it leads to.
    std::uint32_t head = absolute ? kRootOffset : HeadOffset();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        ChainRecord found;
        // The first part of a relative path is looked up in the listing held in memory; later
        // parts are searched in the file. "." and ".." need no special case, as their records lead
        // to the listing itself and to the parent's.
        if (i == 0 && !absolute) {
            const auto it = Find(parts[i].c_str());
            if (it == listing.end()) return Fault(ArchiveFault::NotFound);
            found.record = (*it)->record;
            found.offset = static_cast<std::uint32_t>((*it)->recordOffset);
        } else if (!FindInChain(head, parts[i].c_str(), found)) {
            return false;
        }
        if (found.record.kind != kKindDirectory) return Fault(ArchiveFault::NotADirectory, found.offset);
        head = found.record.firstChild;
    }

    std::string newPath = absolute ? "/" : currentPath;
    for (const std::string& part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            // From "/a/b/" the last slash goes, then everything behind the one before it, giving
            // "/a/". The root stays "/".
            if (newPath.size() > 1) {
                newPath.pop_back();
                newPath.resize(newPath.find_last_of('/') + 1);
            }
            continue;
        }
        newPath += part;
        newPath += '/';
    }
    if (newPath.size() > kMaxPathLength) return Fault(ArchiveFault::PathTooLong);

    const bool intoChild = !absolute && parts.size() == 1 && parts[0] != "." && parts[0] != "..";
    const bool toParent = !absolute && parts.size() == 1 && parts[0] == "..";
    if (toParent && !m_parents.empty() && m_parents.back().head == head) {
        ParentListing parent = std::move(m_parents.back());
        m_parents.pop_back();
        m_parentEntries -= parent.loaded.entries.size();
        TakeListing(parent.loaded);
    } else {
        LoadedListing loaded;
        if (!LoadListing(head, loaded)) return false;
        // Stepping into one child keeps the listing being left, so m_parents is the trail of
        // directories above the current one, nearest last. Other moves that get here break the
        // trail, and it is dropped.
        if (intoChild && head != HeadOffset()) {
            // Braced initialisers run left to right: HeadOffset must be asked before
            // ReleaseListing empties the listing, or the parent would be filed under the root's
            // offset.
            ParentListing parent{HeadOffset(), ReleaseListing()};
            m_parentEntries += parent.loaded.entries.size();
            m_parents.push_back(std::move(parent));
            // The farthest parents go first, as ".." wants the nearest. A parent larger than the
            // limit is itself dropped, which brings the count to 0.
            while (m_parentEntries > kMaxParentEntries) {
                m_parentEntries -= m_parents.front().loaded.entries.size();
                m_parents.erase(m_parents.begin());
            }
        } else {
            m_parents.clear();
            m_parentEntries = 0;
        }
        TakeListing(loaded);
    }
    std::memcpy(currentPath, newPath.c_str(), newPath.size() + 1);
    return true;
}

bool ResourceArchive::Exists(const char* name) const {
    if (!IsOpen() || name == nullptr) return false;
    return Find(CutName(name).c_str()) != listing.end();
}

// ---- Writing ------------------------------------------------------------------

void ResourceArchive::AppendToListing(const EntryRecord& record, std::uint32_t offset, std::string key) {
    auto entry = std::make_unique<ArchiveEntry>();
    entry->record = record;
    entry->recordOffset = static_cast<std::int32_t>(offset);
    listing.push_back(std::move(entry));
    m_names.emplace(std::move(key), std::prev(listing.end()));
}

// This write makes an appended record reachable, so it comes after the record and its data are in
// the file. The copy in memory changes only afterwards, since it also supplies the old value
// passed to WriteLink.
bool ResourceArchive::LinkBehindLast(std::uint32_t offset) {
    ArchiveEntry& last = *listing.back();
    if (!file.WriteLink(static_cast<std::uint32_t>(last.recordOffset) + kNextField, offset, last.record.next)) {
        return WriteFault();
    }
    last.record.next = offset;
    return true;
}

bool ResourceArchive::MakeDirectory(const char* name) {
    if (!IsOpen()) return Fault(ArchiveFault::NotOpen);
    const std::string cut = CutName(name);
    if (Find(cut.c_str()) != listing.end()) return true;
    if (!IsValidEntryName(cut.c_str())) return Fault(ArchiveFault::InvalidName);

    const std::uint32_t at = file.Size();
    if (at > kMaxFileSize - 3 * kRecordSize) return Fault(ArchiveFault::WriteFailed);
    EntryRecord records[3];
    records[0].kind = kKindDirectory;
    records[0].SetName(cut.c_str());
    // With the file at 288 bytes, the directory's own record lands at 288, its "." at 564 and its
    // ".." at 840. The first two both carry 564, the start of the new listing, while ".." carries
    // the head of the current one. The file grows to 1116 bytes.
    records[0].firstChild = at + kRecordSize;
    records[1].kind = kKindDirectory;
    records[1].SetName(".");
    records[1].firstChild = at + kRecordSize;
    records[1].next = at + 2 * kRecordSize;
    records[2].kind = kKindDirectory;
    records[2].SetName("..");
    records[2].firstChild = HeadOffset();
    std::uint8_t bytes[3 * kRecordSize];
    for (int i = 0; i < 3; ++i) {
        EncodeRecord(records[i], bytes + i * kRecordSize);
    }
    if (!file.Append(bytes, sizeof bytes)) {
        file.Truncate(at);
        return WriteFault();
    }
    if (!LinkBehindLast(at)) return false;
    AppendToListing(records[0], at, FoldedName(records[0].name));
    file.Mark();
    return true;
}

// Appends a record and its data, then links them. The data comes from bytes, or from sourceOffset
// in source when that is given. Mark is left to the caller, so that this can be one part of a
// larger change.
ResourceArchive::AddResult ResourceArchive::AppendFile(const char* name, std::int32_t storedSize,
                                                       std::int32_t unpackedSize, const void* bytes,
                                                       ResourceArchive* source, std::uint32_t sourceOffset) {
    const std::string base = BaseName(name);
    if (!IsValidEntryName(base.c_str())) {
        Fault(ArchiveFault::InvalidName);
        return AddResult::Failed;
    }
    std::string key = FoldedName(base.c_str());
    if (m_names.count(key) != 0) {
        Fault(ArchiveFault::NameTaken);
        return AddResult::NameTaken;
    }
    const std::uint32_t at = file.Size();
    const auto stored = static_cast<std::uint32_t>(storedSize);
    // The first test keeps the subtraction in the second from wrapping. A negative storedSize
    // becomes at least 0x80000000 as unsigned and is refused by the second.
    if (at > kMaxFileSize - kRecordSize || stored > kMaxFileSize - kRecordSize - at) {
        Fault(ArchiveFault::WriteFailed);
        return AddResult::Failed;
    }
    EntryRecord record;
    record.kind = kKindFile;
    record.SetName(base.c_str());
    record.storedSize = storedSize;
    record.unpackedSize = unpackedSize;
    std::uint8_t* encoded = file.AppendSpace(kRecordSize);
    bool written = encoded != nullptr;
    if (written) {
        EncodeRecord(record, encoded);
        written = source != nullptr ? file.AppendFrom(source->file, sourceOffset, stored)
                                    : file.Append(bytes, stored);
    }
    if (!written) {
        file.Truncate(at);
        // When copying, a failure with no error on this archive's own stream is put down to
        // reading the source, with the source's offset.
        if (source != nullptr && !file.WriteFailed() && file.LastError() == ArchiveStream::Error::None) {
            Fault(ArchiveFault::ReadFailed, sourceOffset);
        } else {
            WriteFault();
        }
        return AddResult::Failed;
    }
    if (!LinkBehindLast(at)) return AddResult::Failed;
    AppendToListing(record, at, std::move(key));
    return AddResult::Added;
}

// The bytes are stored as given and not checked. OpenEntry later inflates them as a zlib stream,
// so data that is not one shows up only then.
bool ResourceArchive::AddFile(const char* name, const void* bytes, std::int32_t storedSize,
                              std::int32_t unpackedSize) {
    if (!IsOpen()) return Fault(ArchiveFault::NotOpen);
    if (storedSize <= 0) return true;
    if (bytes == nullptr) return Fault(ArchiveFault::ReadFailed);
    if (AppendFile(name, storedSize, unpackedSize, bytes, nullptr, 0) != AddResult::Added) return false;
    file.Mark();
    return true;
}

bool ResourceArchive::ReplaceFile(const char* name, const void* bytes, std::int32_t storedSize,
                                  std::int32_t unpackedSize) {
    if (!IsOpen()) return Fault(ArchiveFault::NotOpen);
    if (storedSize <= 0) return true;
    if (bytes == nullptr) return Fault(ArchiveFault::ReadFailed);
    const std::string base = BaseName(name);
    const auto found = Find(base.c_str());
    if (found != listing.end()) {
        if ((*found)->record.kind != kKindFile) return Fault(ArchiveFault::NameTaken);
        // Unlinks without calling Mark, so removal and append are marked together at the end. The
        // old record and data stay in the file as unreachable bytes, and the new entry goes last
        // in the listing.
        if (!RemoveEntry(base.c_str())) return false;
    }
    if (AppendFile(name, storedSize, unpackedSize, bytes, nullptr, 0) != AddResult::Added) return false;
    file.Mark();
    return true;
}

bool ResourceArchive::Remove(const char* name) {
    if (!RemoveEntry(name)) return false;
    file.Mark();
    return true;
}

// Cuts an entry out of the chain by pointing its predecessor past it; its bytes are not erased.
// With records at 12, 288 and 600, removing the one at 288 writes 600 at 12 + 272 = 284.
bool ResourceArchive::RemoveEntry(const char* name) {
    if (!IsOpen()) return Fault(ArchiveFault::NotOpen);
    if (name == nullptr || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return Fault(ArchiveFault::InvalidName);
    }
    const std::string cut = CutName(name);
    const auto found = Find(cut.c_str());
    if (found == listing.end()) return true;
    // The head of a listing has no predecessor; only a damaged one carries a
    // name other than ".".
    if (found == listing.begin()) return Fault(ArchiveFault::InvalidName);
    const auto it = listing.erase(found, found);  // a mutable iterator to the same entry
    ArchiveEntry& previous = **std::prev(it);
    if (!file.WriteLink(static_cast<std::uint32_t>(previous.recordOffset) + kNextField, (*it)->record.next,
                        previous.record.next)) {
        return WriteFault();
    }
    previous.record.next = (*it)->record.next;
    const std::string key = FoldedName(cut.c_str());
    m_names.erase(key);
    const auto after = listing.erase(it);
    // A second entry of the same name would now be missing from the map, so the next one is put
    // there. Searching from after is enough, since the removed entry was the first.
    if (m_duplicateNames) {
        for (auto rest = after; rest != listing.end(); ++rest) {
            if (NamesEqual((*rest)->record.name, cut.c_str())) {
                m_names.emplace(key, rest);
                break;
            }
        }
    }
    return true;
}

// ---- Opening entries ------------------------------------------------------------

ArchiveEntry* ResourceArchive::OpenEntry(const char* path) { return OpenEntryWith(path, true); }

ArchiveEntry* ResourceArchive::OpenEntryRaw(const char* path) { return OpenEntryWith(path, false); }

// Finds a file by moving to its directory and back; a path without a directory part is looked up
// where it stands.
ArchiveEntry* ResourceArchive::OpenEntryWith(const char* path, bool inflate) {
    if (!IsOpen()) {
        Fault(ArchiveFault::NotOpen);
        return nullptr;
    }
    if (path == nullptr || std::strlen(path) > kMaxPathLength) {
        Fault(ArchiveFault::PathTooLong);
        return nullptr;
    }
    const std::string remembered = currentPath;
    const std::string directory = DirName(path);
    if (!directory.empty() && !ChangeDirectory(directory.c_str())) return nullptr;

    ArchiveEntry* result = nullptr;
    const std::string base = BaseName(path);
    const auto found = base.empty() ? listing.end() : FindFile(base.c_str());
    if (found == listing.end()) {
        Fault(ArchiveFault::NotFound);
    } else {
        ArchiveEntry* slot = nullptr;
        for (ArchiveEntry& candidate : slots) {
            // An empty name marks a free slot, which is why Release resets the record. A filled
            // slot has a name, because an empty base is not looked up.
            if (candidate.record.name[0] == '\0') {
                slot = &candidate;
                break;
            }
        }
        if (slot == nullptr) {
            Fault(ArchiveFault::NoFreeSlot);
        } else if (FillSlot(*slot, **found, inflate)) {
            result = slot;
        }
    }
    if (!directory.empty()) {
        // Going back may itself fail and record a fault, which would hide why the lookup failed.
        const ArchiveFault fault = m_fault;
        const std::uint32_t offset = m_faultOffset;
        // currentPath begins with a slash, so this is an absolute move: the path is resolved from
        // the root again and kept parent listings are dropped.
        ChangeDirectory(remembered.c_str());
        m_fault = fault;
        m_faultOffset = offset;
    }
    return result;
}

// Changes the slot only after the checks, the read and the inflation have succeeded, so a failure
// leaves it free for the next call.
bool ResourceArchive::FillSlot(ArchiveEntry& slot, const ArchiveEntry& entry, bool inflate) {
    const EntryRecord& record = entry.record;
    const auto offset = static_cast<std::uint32_t>(entry.recordOffset);
    const std::uint32_t dataOffset = offset + kRecordSize;
    if (record.storedSize < 0 || dataOffset > file.Size() ||
        static_cast<std::uint32_t>(record.storedSize) > file.Size() - dataOffset) {
        return Fault(ArchiveFault::StoredSizeOutOfRange, offset);
    }
    const auto stored = static_cast<std::size_t>(record.storedSize);
    // A record of 1000 stored bytes may claim up to 1,032,000 unpacked ones. The ratio is 64 bits
    // wide, so the product cannot overflow.
    if (inflate && (record.unpackedSize < 0 ||
                    static_cast<std::int64_t>(record.unpackedSize) > kMaxInflateRatio * record.storedSize)) {
        return Fault(ArchiveFault::UnpackedSizeAbsurd, offset);
    }
    // nothrow turns a failed allocation into a fault instead of an exception. Empty data still
    // gets one byte, because Read takes a null pointer as no data.
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[stored > 0 ? stored : 1]);
    if (!bytes) return Fault(ArchiveFault::OutOfMemory, offset);
    if (!file.ReadAt(dataOffset, bytes.get(), stored)) return Fault(ArchiveFault::ReadFailed, offset);

    std::int32_t size = record.storedSize;
    if (inflate) {
        const auto unpacked = static_cast<std::size_t>(record.unpackedSize);
        std::unique_ptr<std::uint8_t[]> inflated(new (std::nothrow) std::uint8_t[unpacked > 0 ? unpacked : 1]);
        if (!inflated) return Fault(ArchiveFault::OutOfMemory, offset);
        // Goes in as the room available and comes back as the bytes produced. A stream that gives
        // more than unpackedSize fails; a shorter one passes, and its real length is what the slot
        // reports.
        uLongf length = static_cast<uLongf>(unpacked);
        if (uncompress(inflated.get(), &length, bytes.get(), static_cast<uLong>(stored)) != Z_OK) {
            return Fault(ArchiveFault::InflateFailed, offset);
        }
        bytes = std::move(inflated);
        size = static_cast<std::int32_t>(length);
    }
    slot.record = record;
    slot.record.next = 0;
    slot.record.firstChild = 0;
    if (inflate) slot.record.unpackedSize = size;
    slot.recordOffset = entry.recordOffset;
    slot.data = std::move(bytes);
    slot.size = size;
    slot.position = 0;
    return true;
}

// Matches by address, so a pointer that is not one of this archive's slots is ignored. The slot
// may be filled again by a later open.
void ResourceArchive::CloseEntry(ArchiveEntry* entry) {
    if (!IsOpen() || entry == nullptr) return;
    for (ArchiveEntry& slot : slots) {
        if (&slot == entry) slot.Release();
    }
}
