#include "archive/ArchiveVerify.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zlib.h>

namespace quiv::archive {

// The switch has no default case, so a value outside the enumerators falls through to the last
// return. The results are string literals, which the caller must not free.
const char* DescribeFault(ArchiveFault fault) {
    switch (fault) {
    case ArchiveFault::None: return "no error";
    case ArchiveFault::CannotOpen: return "cannot be opened for update (missing, locked or read-only)";
    case ArchiveFault::NotAnArchive: return "is not an archive (no SFILESYSTEM signature)";
    case ArchiveFault::NotOpen: return "the archive is not open";
    case ArchiveFault::PathTooLong: return "the path is too long (at most 259 bytes)";
    case ArchiveFault::NotFound: return "not found";
    case ArchiveFault::NotADirectory: return "is a file, not a directory";
    case ArchiveFault::InvalidName: return "is not a valid name (empty, . or .., or holding / or \\)";
    case ArchiveFault::NameTaken: return "the name is taken";
    case ArchiveFault::NoFreeSlot: return "too many entries open";
    case ArchiveFault::OffsetOutOfRange: return "damaged: a record lies outside the file";
    case ArchiveFault::ChainCycle: return "damaged: a listing comes back to one of its own records";
    case ArchiveFault::TreeCycle: return "damaged: a directory leads to a listing already walked";
    case ArchiveFault::UnterminatedName: return "damaged: a name has no terminator";
    case ArchiveFault::StoredSizeOutOfRange: return "damaged: the stored size runs past the end of the file";
    case ArchiveFault::UnpackedSizeAbsurd: return "damaged: no zlib stream of the stored size inflates to the unpacked size";
    case ArchiveFault::InflateFailed: return "damaged: the zlib stream does not inflate to the unpacked size";
    case ArchiveFault::OutOfMemory: return "out of memory";
    case ArchiveFault::ReadFailed: return "damaged: the file is shorter than its records say";
    case ArchiveFault::WriteFailed: return "writing failed (a full disk, or the 2 GiB limit)";
    case ArchiveFault::Busy: return "another program is changing the archive";
    case ArchiveFault::RecoveryFailed: return "an interrupted change left a journal that cannot be rolled back";
    }
    return "unknown fault";
}

// Inflates into a scratch buffer that is overwritten each round, so memory use does not grow with
// the unpacked size; only the byte counts and the outcome are kept. An empty damage text means
// that the stream reached its end and its checksum matched.
StreamCheck CheckZlibStream(const std::uint8_t* bytes, std::size_t count) {
    StreamCheck check;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        check.damage = "zlib cannot start";
        return check;
    }
    stream.next_in = const_cast<Bytef*>(bytes);
    stream.avail_in = static_cast<uInt>(count);
    unsigned char scratch[64 * 1024];
    int result = Z_OK;
    do {
        stream.next_out = scratch;
        stream.avail_out = sizeof scratch;
        // Output space is renewed before each call, so Z_BUF_ERROR can only mean that the input
        // ran out. A cut-off stream therefore leaves the loop instead of spinning: once the input
        // is used up, the next call makes no progress.
        result = inflate(&stream, Z_NO_FLUSH);
    } while (result == Z_OK);
    if (result == Z_DATA_ERROR) {
        const std::string message = stream.msg != nullptr ? stream.msg : "invalid data";
        // zlib reports a wrong checksum and broken compressed data with the same code; only the
        // message text tells them apart.
        check.damage = message == "incorrect data check" ? "the zlib trailer (Adler-32) does not match the data"
                                                         : "the zlib stream is damaged: " + message;
    } else if (result == Z_BUF_ERROR) {
        check.damage = "the zlib stream ends before its trailer";
    } else if (result != Z_STREAM_END) {
        check.damage = "zlib failed (" + std::to_string(result) + ")";
    }
    // Input left over after the end of the stream is not damage here. With 120 bytes given and 20
    // unread, consumed is 100, and CheckStream reports the 20.
    check.consumed = count - stream.avail_in;
    check.inflated = stream.total_out;
    inflateEnd(&stream);
    return check;
}

std::string DescribeLastFault(const ResourceArchive& archive) {
    std::string text = DescribeFault(archive.LastFault());
    // Offset 0 stands for no particular record, so it is left out of the text.
    if (archive.LastFaultOffset() != 0) text += " (record at offset " + std::to_string(archive.LastFaultOffset()) + ")";
    return text;
}

namespace {

class Verifier {
public:
    Verifier(ResourceArchive& archive, const ProblemSink& sink, const ProgressSink& progress)
        : m_archive(archive), m_sink(sink), m_progress(progress) {}

    void Walk(const std::string& path, std::int32_t parentHead);
    VerifySummary Summary() const { return {m_problems, m_directories, m_files, m_liveBytes}; }

private:
    struct Item {
        EntryRecord record;
        std::int32_t offset;
    };
    // The sink may be empty; the problem is counted all the same.
    void Problem(const std::string& where, const std::string& what) {
        if (m_sink) m_sink(where, what);
        ++m_problems;
    }
    void CheckListingHeads(const std::string& path, const std::vector<Item>& items, std::int32_t parentHead);
    void CheckFile(const std::string& where, const EntryRecord& record);
    void CheckStream(const std::string& where, const ArchiveEntry& raw, std::int32_t unpackedSize);

    ResourceArchive& m_archive;
    const ProblemSink& m_sink;
    const ProgressSink& m_progress;
    // Offsets of the first records of listings already walked; this is what ends the recursion
    // when directories form a loop.
    std::unordered_set<std::int32_t> m_heads;
    int m_problems = 0;
    unsigned m_directories = 0;
    unsigned m_files = 0;
    // Starts with the signature; Walk adds the records of each listing and CheckFile the stored
    // bytes of files it could open.
    unsigned long long m_liveBytes = kSignatureSize;
};

void Verifier::CheckListingHeads(const std::string& path, const std::vector<Item>& items, std::int32_t parentHead) {
    const Item& head = items.front();
    // A listing's "." record must lead to the listing itself, so its child offset equals its own
    // offset.
    if (std::string(head.record.name) != "." || head.record.kind != kKindDirectory ||
        head.record.firstChild != static_cast<std::uint32_t>(head.offset)) {
        Problem(path, "the listing does not begin with its own \".\" record");
    }
    // The root is walked with a parent of -1 and needs no ".." record.
    if (parentHead < 0) return;
    if (items.size() < 2 || std::string(items[1].record.name) != ".." || items[1].record.kind != kKindDirectory) {
        Problem(path, "the listing has no \"..\" record after \".\"");
    } else if (items[1].record.firstChild != static_cast<std::uint32_t>(parentHead)) {
        Problem(path, "\"..\" does not lead to the parent directory");
    }
}

void Verifier::CheckStream(const std::string& where, const ArchiveEntry& raw, std::int32_t unpackedSize) {
    const StreamCheck check = CheckZlibStream(raw.data.get(), static_cast<std::size_t>(raw.size));
    if (!check.damage.empty()) {
        Problem(where, check.damage);
        // The counts of a stream that broke off say nothing about the record, so they are not
        // compared.
        return;
    }
    if (check.consumed != static_cast<std::size_t>(raw.size)) {
        Problem(where, std::to_string(static_cast<std::size_t>(raw.size) - check.consumed) +
                           " stored bytes follow the end of the zlib stream");
    }
    if (check.inflated != static_cast<std::uint64_t>(unpackedSize)) {
        Problem(where, "inflates to " + std::to_string(check.inflated) + " bytes, the record says " +
                           std::to_string(unpackedSize));
    }
}

void Verifier::CheckFile(const std::string& where, const EntryRecord& record) {
    ++m_files;
    if (record.firstChild != 0) Problem(where, "a file record with a listing offset");
    if (record.storedSize <= 0) {
        Problem(where, "a file with no stored bytes (" + std::to_string(record.storedSize) + ")");
        return;
    }
    ArchiveEntry* raw = m_archive.OpenEntryRaw(record.name);
    if (raw == nullptr) {
        Problem(where, DescribeLastFault(m_archive));
        return;
    }
    m_liveBytes += static_cast<unsigned long long>(record.storedSize);
    CheckStream(where, *raw, record.unpackedSize);
    m_archive.CloseEntry(raw);
    if (m_progress) m_progress(kRecordSize + static_cast<std::uint64_t>(record.storedSize));
}

// Expects the archive's current directory to be the one at path, which ends in a slash, and its
// listing to hold at least one record.
void Verifier::Walk(const std::string& path, std::int32_t parentHead) {
    std::vector<Item> items;
    // The records are copied because descending into a child changes the archive's current listing
    // while this loop is still running.
    for (const auto& entry : m_archive.GetListing()) items.push_back({entry->record, entry->recordOffset});
    if (!m_heads.insert(items.front().offset).second) {
        Problem(path, "this directory's listing was already walked under another name");
        return;
    }
    ++m_directories;
    m_liveBytes += static_cast<unsigned long long>(kRecordSize) * items.size();
    CheckListingHeads(path, items, parentHead);

    std::unordered_map<std::string, std::string> names;
    // Only the leading positions may hold the dot names: one in the root, two elsewhere. A ".." at
    // index 1 of the root is thus not skipped and goes on to the name check.
    const std::size_t heads = parentHead < 0 ? 1 : 2;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const EntryRecord& record = items[i].record;
        const std::string name = record.name;
        const std::string where = path + name;
        if (i < heads && (name == "." || name == "..")) continue;
        if (!IsValidEntryName(record.name)) {
            Problem(where, "an entry with a name that is not valid here");
            continue;
        }
        // Names are compared in folded form, while the map keeps the first spelling for the
        // message.
        const auto seen = names.emplace(FoldedName(record.name), name);
        if (!seen.second) Problem(where, "a second entry named \"" + seen.first->second + "\" in one directory");

        if (record.kind == kKindFile) {
            CheckFile(where, record);
        } else if (record.kind == kKindDirectory) {
            if (record.storedSize != 0 || record.unpackedSize != 0) Problem(where + "/", "a directory record with sizes");
            if (!m_archive.ChangeDirectory(record.name)) {
                Problem(where + "/", DescribeLastFault(m_archive));
                continue;
            }
            Walk(where + "/", items.front().offset);
            // The way down is by name, the way back by full path. If it fails, the remaining
            // entries would be looked up in the wrong directory, so this listing is given up.
            if (!m_archive.ChangeDirectory(path.c_str())) {
                Problem(path, "cannot be entered again: " + DescribeLastFault(m_archive));
                return;
            }
        } else {
            Problem(where, "a record of unknown kind " + std::to_string(record.kind));
        }
    }
}

}  // namespace

VerifySummary VerifyArchive(ResourceArchive& archive, const ProblemSink& onProblem, const ProgressSink& onProgress) {
    Verifier verifier(archive, onProblem, onProgress);
    if (!archive.ChangeDirectory("/")) {
        if (onProblem) onProblem("/", DescribeLastFault(archive));
        VerifySummary failed;
        failed.problems = 1;
        return failed;
    }
    verifier.Walk("/", -1);
    archive.ChangeDirectory("/");
    return verifier.Summary();
}

}  // namespace quiv::archive
