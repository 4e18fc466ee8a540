// The patch check: the merge's walk (ArchivePatch.cpp) without a destination.
// Each step is taken in the order the merge takes it, so that the first
// harmful thing found is the one the merge would fail on.

#include "archive/ArchivePatchCheck.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "archive/ArchiveJournal.h"
#include "archive/ArchiveVerify.h"

namespace quiv::archive {

// One object serves one run: the verdict, the heads met and the link count build up while
// WalkListing and CheckDirectory call each other down the tree. A false result means Harm has been
// called, and the callers pass it straight up.
class PatchChecker {
public:
    PatchChecker(ResourceArchive& patch, bool inflate) : m_patch(patch), m_inflate(inflate) {}
    PatchVerdict Run();

private:
    using Item = ResourceArchive::ChainRecord;
    // Names merged so far from one listing, with their kinds.
    using Merged = std::unordered_map<std::string, std::int32_t>;

    // `parentHead`: the head of the parent's listing, -1 for the root.
    bool WalkListing(const std::vector<Item>& items, const std::string& path, std::size_t pathLength,
                     std::int64_t parentHead);
    bool CheckFile(const Item& item, const std::string& where, Merged& merged);
    bool CheckDirectory(const Item& item, const std::string& where, std::size_t pathLength, std::uint32_t head,
                        Merged& merged);
    // Goes on counting after the list is full: 130 oddities give 100 listed and a count of 130.
    void Unusual(const std::string& where, const std::string& what) {
        if (m_verdict.unusual.size() < PatchVerdict::kMaxListed) m_verdict.unusual.push_back({where, what});
        ++m_verdict.unusualCount;
    }
    // Returns false so that a check can report and stop in one statement; since the walk ends
    // there, the first harm is not overwritten.
    bool Harm(const std::string& where, const std::string& what) {
        m_verdict.harm = {where, what};
        return false;
    }

    ResourceArchive& m_patch;
    bool m_inflate;
    PatchVerdict m_verdict;
    // Offsets of the listings entered, the root's included; a second insert of the same offset is
    // how a cycle shows.
    std::unordered_set<std::uint32_t> m_heads;
    std::uint64_t m_links = 0;  // link fields of the destination the merge may rewrite
};

PatchVerdict PatchChecker::Run() {
    if (!m_patch.IsOpen() || !m_patch.ChangeDirectory("/")) {
        Harm("/", DescribeLastFault(m_patch));
        return m_verdict;
    }
    // The root's head has to be in the set before the walk, so that a directory leading back to
    // the root is caught.
    m_heads = {m_patch.HeadOffset()};
    m_verdict.mergeable = WalkListing(m_patch.SnapshotListing(), "/", 1, -1);
    m_verdict.growth.journalBytes = ArchiveJournal::SizeFor(m_links);
    m_patch.ChangeDirectory("/");
    return m_verdict;
}

// Needs at least one record in `items`, since the first is taken as the head without a test.
// Misshapen heads are noted and the walk goes on; a harmful entry alone makes the result false.
bool PatchChecker::WalkListing(const std::vector<Item>& items, const std::string& path, std::size_t pathLength,
                               std::int64_t parentHead) {
    const bool root = parentHead < 0;
    // The merge takes every record of the chain as it comes; what verify
    // expects of the heads does not matter to it.
    const Item& head = items.front();
    if (std::strcmp(head.record.name, ".") != 0 || head.record.kind != kKindDirectory ||
        head.record.firstChild != head.offset) {
        Unusual(path, "the listing does not begin with its own \".\" record");
    }
    if (!root && (items.size() < 2 || std::strcmp(items[1].record.name, "..") != 0 ||
                  items[1].record.kind != kKindDirectory)) {
        Unusual(path, "the listing has no \"..\" record after \".\"");
    } else if (!root && items[1].record.firstChild != static_cast<std::uint64_t>(parentHead)) {
        Unusual(path, "\"..\" does not lead to the parent directory");
    }
    // Positions where a head may stand: "." at 0 and, below the root, ".." at 1. A ".." at
    // position 1 of the root is therefore reported as a stray record.
    const std::size_t heads = root ? 1 : 2;
    Merged merged;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        const std::string name = item.record.name;
        const std::string where = path + name;
        if (item.record.kind == kKindFile) {
            if (!CheckFile(item, where, merged)) return false;
        } else if (item.record.kind != kKindDirectory) {
            Unusual(where, "a record of unknown kind " + std::to_string(item.record.kind) + "; the merge skips it");
        } else if (name == "." || name == "..") {
            if (i >= heads || name != (i == 0 ? "." : "..")) {
                Unusual(where, "a \"" + name + "\" record inside the listing; the merge skips it");
            }
        } else if (!CheckDirectory(item, where, pathLength, head.offset, merged)) {
            return false;
        }
    }
    return true;
}

// The range and name checks come in CopyFileEntry's order, so a record wrong in both ways gets the
// fault the merge would give.
bool PatchChecker::CheckFile(const Item& item, const std::string& where, Merged& merged) {
    const EntryRecord& record = item.record;
    if (record.storedSize == 0) {
        Unusual(where, "a file with no stored bytes; the merge skips it");
        return true;
    }
    const std::uint32_t dataOffset = item.offset + kRecordSize;
    const std::uint32_t size = m_patch.FileSize();
    // Comparing with the room left behind the record avoids a sum that could wrap: in a file of
    // 1000 bytes with data at 900, a stored size of 100 passes and 101 does not.
    if (record.storedSize < 0 || dataOffset > size || static_cast<std::uint32_t>(record.storedSize) > size - dataOffset) {
        return Harm(where, DescribeFault(ArchiveFault::StoredSizeOutOfRange));
    }
    if (!IsValidEntryName(record.name)) return Harm(where, DescribeFault(ArchiveFault::InvalidName));
    if (record.firstChild != 0) Unusual(where, "a file record with a listing offset; the merge does not copy it");
    const std::string key = FoldedName(record.name);
    if (const auto before = merged.find(key); before != merged.end()) {
        Unusual(where, before->second == kKindFile
                           ? "a second file of this name in the listing; the later one is merged over the earlier"
                           : "a file named like a directory merged before it; the merge replaces the directory");
    }
    // The later kind replaces the earlier one. After a file has taken a directory's place, another
    // directory of that name is harmful.
    merged[key] = kKindFile;

    if (m_inflate) {
        // Has to come before the comparison of sizes below, where the value is cast to unsigned.
        if (record.unpackedSize < 0) return Harm(where, "damaged: the unpacked size is negative");
        const auto stored = static_cast<std::size_t>(record.storedSize);
        std::vector<std::uint8_t> copy;
        // Null means the bytes cannot be shown in place; `copy` then holds them, declared out here
        // so that it outlives the branch.
        const std::uint8_t* bytes = m_patch.file.View(dataOffset, stored);
        if (bytes == nullptr) {
            copy.resize(stored);
            if (!m_patch.file.ReadAt(dataOffset, copy.data(), stored)) {
                return Harm(where, DescribeFault(ArchiveFault::ReadFailed));
            }
            bytes = copy.data();
        }
        const StreamCheck check = CheckZlibStream(bytes, stored);
        if (!check.damage.empty()) return Harm(where, check.damage);
        if (check.inflated != static_cast<std::uint64_t>(record.unpackedSize)) {
            return Harm(where, "inflates to " + std::to_string(check.inflated) + " bytes, the record says " +
                                   std::to_string(record.unpackedSize));
        }
        if (check.consumed < stored) {
            Unusual(where, std::to_string(stored - check.consumed) +
                               " stored bytes follow the end of the zlib stream; the merge leaves them out");
            // Keyed by the record's offset, where StoredBytesToCopy looks it up in a later merge.
            // With 500 stored bytes and a stream of 480, the merge copies 480.
            m_patch.LimitStoredBytes(item.offset, static_cast<std::int32_t>(check.consumed));
        }
    }
    ++m_verdict.files;
    // Counts the full stored size even when trailing bytes will be left out, so the figure stays
    // an upper bound.
    m_verdict.growth.archiveBytes += kRecordSize + static_cast<std::uint64_t>(record.storedSize);
    m_links += 2;  // the unlink of a file replaced and the link of the new one
    return true;
}

bool PatchChecker::CheckDirectory(const Item& item, const std::string& where, std::size_t pathLength,
                                  std::uint32_t head, Merged& merged) {
    const EntryRecord& record = item.record;
    const std::string path = where + "/";
    if (!IsValidEntryName(record.name)) return Harm(path, DescribeFault(ArchiveFault::InvalidName));
    // The name and one slash are added: from the root's 1, a directory "maps" gives 1 + 4 + 1 = 6,
    // the length of "/maps/".
    const std::size_t length = pathLength + std::strlen(record.name) + 1;
    if (length > ResourceArchive::kMaxPathLength) return Harm(path, DescribeFault(ArchiveFault::PathTooLong));
    // Noted before the listing is walked, so a directory that leads back to its own listing or a
    // parent's cannot recurse without end.
    if (!m_heads.insert(record.firstChild).second) return Harm(path, DescribeFault(ArchiveFault::TreeCycle));
    std::vector<Item> children;
    // Read before the name clash is looked at, because WalkSubdirectory also reads the listing
    // before it calls MakeDirectory.
    if (!m_patch.ReadChain(record.firstChild, children)) return Harm(path, DescribeLastFault(m_patch));
    const std::string key = FoldedName(record.name);
    if (const auto before = merged.find(key); before != merged.end()) {
        if (before->second == kKindFile) {
            return Harm(path, "a directory named like a file merged before it: the merge cannot enter it");
        }
        Unusual(path, "a second directory of this name in the listing; the merge puts both into one");
    }
    merged[key] = kKindDirectory;
    if (record.storedSize != 0 || record.unpackedSize != 0) {
        Unusual(path, "a directory record with sizes; the merge does not copy them");
    }
    ++m_verdict.directories;
    m_verdict.growth.archiveBytes += 3 * kRecordSize;
    m_links += 1;
    // `head` is the offset that the children's ".." record should lead to.
    return WalkListing(children, path, length, head);
}

PatchVerdict CheckPatch(ResourceArchive& patch) { return PatchChecker(patch, true).Run(); }

MergeGrowth MaxMergeGrowth(ResourceArchive& patch) { return PatchChecker(patch, false).Run().growth; }

std::string Describe(const PatchProblem& problem) { return problem.where + ": " + problem.what; }

}  // namespace quiv::archive
