// The rollback journal beside an archive: its format, read back by the open
// that finds it (journals made byte by byte, whole and torn), the lock that
// keeps a second program from rolling back a change still under way, and a
// full disk, after which every entry merged before the failure is live and
// whole and nothing of the rest is.

#include "ArchiveTestSupport.h"
#include "TempDir.h"

#include <functional>
#include <map>
#include <memory>

#include "archive/ArchiveFiles.h"
#include "archive/ArchiveJournal.h"
#include "archive/ArchiveVerify.h"


namespace quiv::test {
namespace {

bool Exists(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) std::fclose(file);
    return file != nullptr;
}

std::uint32_t Crc(const Bytes& bytes, std::size_t from, std::size_t count) {
    return static_cast<std::uint32_t>(crc32(0L, bytes.data() + from, static_cast<uInt>(count)));
}

// A journal as the format describes it.
Bytes Header(std::uint32_t originalSize, std::uint32_t nonce) {
    Bytes header(32, 0);
    std::memcpy(header.data(), "SFJOURNL", 8);
    PutLE32(header, 8, 1);
    PutLE32(header, 12, originalSize);
    PutLE32(header, 16, nonce);
    PutLE32(header, 20, 12);
    PutLE32(header, 28, Crc(header, 0, 28));
    return header;
}

Bytes JournalRecord(std::uint32_t nonce, std::uint32_t index, std::uint32_t offset, std::uint32_t original) {
    Bytes record(12, 0);
    PutLE32(record, 0, offset);
    PutLE32(record, 4, original);
    Bytes input(16, 0);
    PutLE32(input, 0, nonce);
    PutLE32(input, 4, index);
    std::memcpy(input.data() + 8, record.data(), 8);
    PutLE32(record, 8, Crc(input, 0, 16));
    return record;
}

// An archive before a change, the same archive with a file appended but not
// yet linked (a change stopped among its appends), and with the file linked
// (a change stopped after its links).
struct States {
    Bytes old, appended, linked;
    std::uint32_t rootNext = 0;  // the old contents of the root's link field
};

States MakeStates(const std::string& path) {
    States states;
    EXPECT_TRUE(ResourceArchive::Create(path.c_str()));
    {
        ResourceArchive archive;
        EXPECT_TRUE(archive.Open(path.c_str()));
        EXPECT_TRUE(AddText(archive, "UpdaterMsg.dat", "13\tReady\n"));
    }
    states.old = ReadBytes(path);
    // The root's last record is the only file: its link field gets the new one.
    {
        ResourceArchive archive;
        EXPECT_TRUE(archive.Open(path.c_str()));
        EXPECT_TRUE(AddText(archive, "new.txt", "new\n"));
    }
    states.linked = ReadBytes(path);
    states.appended = states.linked;
    states.rootNext = GetLE32(states.old, 288 + 272);
    PutLE32(states.appended, 288 + 272, states.rootNext);
    return states;
}

struct JournalCase {
    const char* what;
    const Bytes States::*archive;
    std::function<Bytes(const States&)> journal;
    bool rolledBack;  // else the journal is thrown away and the archive kept as it is
};

TEST(ArchiveJournal, OpenRollsBackWhatAWholeJournalSaysAndThrowsAwayATornOne) {
    constexpr std::uint32_t nonce = 0x5EED1234;
    const auto whole = [](const States& s) {
        return Concat({Header(static_cast<std::uint32_t>(s.old.size()), nonce),
                       JournalRecord(nonce, 0, 288 + 272, s.rootNext), Bytes(12 * 50, 0)});
    };
    const JournalCase cases[] = {
        {"a whole journal, the links written", &States::linked, whole, true},
        {"a whole journal, the appends written", &States::appended, whole, true},
        {"a header and room only, the appends written", &States::appended,
         [](const States& s) { return Concat({Header(static_cast<std::uint32_t>(s.old.size()), nonce), Bytes(4064, 0)}); },
         true},
        {"a record half written after a whole one", &States::linked,
         [&](const States& s) {
             Bytes j = whole(s);
             const Bytes second = JournalRecord(nonce, 1, 12 + 272, 0);
             std::memcpy(j.data() + 44, second.data(), 6);
             return j;
         },
         true},
        {"records of another journal", &States::appended,
         [](const States& s) {
             return Concat({Header(static_cast<std::uint32_t>(s.old.size()), nonce + 1),
                            JournalRecord(nonce, 0, 288 + 272, 0xDEAD)});
         },
         true},
        {"an empty journal", &States::old, [](const States&) { return Bytes(); }, false},
        {"a header cut short", &States::old,
         [](const States& s) {
             Bytes j = Header(static_cast<std::uint32_t>(s.old.size()), nonce);
             j.resize(31);
             return j;
         },
         false},
        {"a header that does not check out", &States::old,
         [](const States& s) {
             Bytes j = Header(static_cast<std::uint32_t>(s.old.size()), nonce);
             j[12] ^= 1;
             return j;
         },
         false},
        {"a journal of another format", &States::old,
         [](const States& s) {
             Bytes j = Header(static_cast<std::uint32_t>(s.old.size()), nonce);
             PutLE32(j, 8, 2);
             PutLE32(j, 28, Crc(j, 0, 28));
             return j;
         },
         false},
        {"a journal of a longer archive", &States::linked,
         [](const States& s) { return Header(static_cast<std::uint32_t>(s.linked.size() + 1), nonce); }, false},
    };
    TempDir dir;
    const std::string path = dir.Path("main.cvf"), journal = path + ".journal";
    const States states = MakeStates(path);
    for (const JournalCase& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(path, states.*c.archive);
        WriteBytes(journal, c.journal(states));
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(path.c_str())) << archive::DescribeLastFault(archive);
        EXPECT_EQ(c.rolledBack, archive.RecoveredOnOpen());
        EXPECT_FALSE(Exists(journal));
        EXPECT_EQ(c.rolledBack ? states.old : states.*c.archive, ReadBytes(path));
        const bool linked = !c.rolledBack && c.archive == &States::linked;
        const std::vector<std::string> names =
            linked ? std::vector<std::string>{".", "UpdaterMsg.dat", "new.txt"}
                   : std::vector<std::string>{".", "UpdaterMsg.dat"};
        EXPECT_EQ(names, ListingNames(archive));
        archive.Close();
        const Bytes kept = c.rolledBack ? states.old : states.*c.archive;
        EXPECT_EQ(kept, ReadBytes(path));

        // The recovery, then a write in the same open (as a merge does): the
        // write lands where the file now ends, with no dead space before it.
        WriteBytes(path, states.*c.archive);
        WriteBytes(journal, c.journal(states));
        {
            ResourceArchive again;
            ASSERT_TRUE(again.Open(path.c_str()));
            ASSERT_TRUE(AddText(again, "after.txt", "after\n"));
            EXPECT_EQ(kept.size(), OffsetOf(again, "after.txt"));
        }
        EXPECT_EQ(kept.size() + 276 + Deflate("after\n").size(), ReadBytes(path).size());
        ResourceArchive written;
        ASSERT_TRUE(written.Open(path.c_str()));
        EXPECT_EQ(0, archive::VerifyArchive(written, nullptr).problems);
        EXPECT_EQ("after\n", EntryText(written, "after.txt").value_or("<unreadable>"));
    }
}

TEST(ArchiveJournal, AChangeKeepsItsJournalUntilItIsCommitted) {
    TempDir dir;
    const std::string path = dir.Path("main.cvf"), journal = path + ".journal";
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    ResourceArchive writer;
    ASSERT_TRUE(writer.Open(path.c_str()));
    EXPECT_FALSE(Exists(journal));  // opening and reading write nothing
    ASSERT_TRUE(AddText(writer, "a.txt", "a"));
    EXPECT_TRUE(Exists(journal));
    // Another program that opens the archive now must not take the journal
    // for one left over, nor write.
    ResourceArchive other;
    EXPECT_FALSE(other.Open(path.c_str()));
    EXPECT_EQ(ArchiveFault::Busy, other.LastFault());
    EXPECT_TRUE(Exists(journal));

    ASSERT_TRUE(writer.Flush());
    EXPECT_FALSE(Exists(journal));
    ASSERT_TRUE(other.Open(path.c_str()));
    EXPECT_FALSE(other.RecoveredOnOpen());
    EXPECT_EQ("a", EntryText(other, "a.txt").value_or("?"));
    other.Close();
    // A second change in the same open: journaled afresh, kept on Close.
    ASSERT_TRUE(writer.MakeDirectory("d"));
    EXPECT_TRUE(Exists(journal));
    writer.Close();
    EXPECT_FALSE(Exists(journal));
    ASSERT_TRUE(other.Open(path.c_str()));
    EXPECT_EQ((std::vector<std::string>{".", "a.txt", "d"}), ListingNames(other));
}

TEST(ArchiveJournal, CreatingAnArchiveDropsAJournalLeftBesideIt) {
    TempDir dir;
    const std::string path = dir.Path("Optimized.sfs"), journal = path + ".journal";
    WriteBytes(journal, Concat({Header(288, 7), JournalRecord(7, 0, 12 + 272, 0x1000)}));
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    EXPECT_FALSE(Exists(journal));
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(path.c_str()));
    EXPECT_EQ(288u, archive.FileSize());
}

// Copies the archive and its journal aside the moment the journal is about to
// be deleted: what a kill there leaves, every link of the change written.
class CopyBeforeTheJournalGoes : public archive::FileChangeObserver {
public:
    CopyBeforeTheJournalGoes(std::string archive, std::string copy) : m_archive(std::move(archive)), m_copy(std::move(copy)) {
        archive::SetFileChangeObserver(this);
    }
    ~CopyBeforeTheJournalGoes() override { archive::SetFileChangeObserver(nullptr); }
    CopyBeforeTheJournalGoes(const CopyBeforeTheJournalGoes&) = delete;
    CopyBeforeTheJournalGoes& operator=(const CopyBeforeTheJournalGoes&) = delete;

    bool Allow(archive::FileChange change, const std::string& path) override {
        if (change == archive::FileChange::Remove && path == m_archive + ".journal" && !copied) {
            WriteBytes(m_copy, ReadBytes(m_archive));
            WriteBytes(m_copy + ".journal", ReadBytes(path));
            copied = true;
        }
        return true;
    }
    void Written(const std::string&, std::uint32_t, const std::uint8_t*, std::size_t) override {}
    void Resized(const std::string&, std::uint32_t) override {}
    void Synced(const std::string& path) override { journalSyncs += path == m_archive + ".journal"; }
    void Created(const std::string&) override {}
    void Removed(const std::string&) override {}
    void DirectorySynced(const std::string&) override {}

    bool copied = false;
    int journalSyncs = 0;

private:
    std::string m_archive, m_copy;
};

// A merge that rewrites more link fields of the old archive than one batch
// holds (65,536) journals them in several batches. Stopped when all its links
// are written, just before its journal goes, the next open rolls back every
// batch: the archive is the old one byte for byte.
TEST(ArchiveJournal, AJournalOfSeveralBatchesRollsBackWhole) {
    constexpr int kReplaced = 70000;
    TempDir dir;
    const std::string main = dir.Path("main.cvf"), patch = dir.Path("patch.cvf"), cut = dir.Path("cut.cvf");
    ASSERT_TRUE(ResourceArchive::Create(main.c_str()));
    ASSERT_TRUE(ResourceArchive::Create(patch.c_str()));
    {
        // Every other file of one listing is replaced: each replacement
        // unlinks a record behind a different old one.
        const Bytes old = Deflate("old"), fresh = Deflate("new");
        ResourceArchive m, p;
        ASSERT_TRUE(m.Open(main.c_str()));
        ASSERT_TRUE(p.Open(patch.c_str()));
        char name[16];
        for (int i = 0; i <= 2 * kReplaced; ++i) {
            std::snprintf(name, sizeof name, "f%06d", i);
            ASSERT_TRUE(m.AddFile(name, old.data(), static_cast<std::int32_t>(old.size()), 3));
            if (i % 2 == 1) ASSERT_TRUE(p.AddFile(name, fresh.data(), static_cast<std::int32_t>(fresh.size()), 3));
        }
    }
    const Bytes before = ReadBytes(main);
    {
        CopyBeforeTheJournalGoes copier(main, cut);
        ResourceArchive source;
        ASSERT_TRUE(source.Open(patch.c_str()));
        ASSERT_TRUE(source.MergeInto(main.c_str()));
        ASSERT_TRUE(copier.copied);
        // Its header and first room, then one flush for each batch.
        EXPECT_GE(copier.journalSyncs, 3);
    }
    EXPECT_GT(ReadBytes(cut + ".journal").size(), 32u + 65536u * 12u);
    {
        ResourceArchive merged;
        ASSERT_TRUE(merged.Open(main.c_str()));
        EXPECT_EQ("new", EntryText(merged, "f000001").value_or("?"));
        EXPECT_EQ("new", EntryText(merged, "f139999").value_or("?"));
        EXPECT_EQ("old", EntryText(merged, "f140000").value_or("?"));
    }
    ResourceArchive stopped;
    ASSERT_TRUE(stopped.Open(cut.c_str()));
    EXPECT_TRUE(stopped.RecoveredOnOpen());
    stopped.Close();
    EXPECT_FALSE(Exists(cut + ".journal"));
    const Bytes after = ReadBytes(cut);
    ASSERT_EQ(before.size(), after.size());
    EXPECT_TRUE(before == after) << "the rollback left link fields of the change";
}

// Merges `patch` into a copy of `before` at `work` while the disk made by
// `fill` is full, and checks what the merge left: no journal, nothing for the
// next open to roll back, a sound archive. Returns what the merge reported.
bool MergeOntoAFullDisk(const std::string& patch, const Bytes& before, const std::string& work,
                        const std::function<std::shared_ptr<void>()>& fill) {
    WriteBytes(work, before);
    bool merged = false;
    {
        ResourceArchive source;
        EXPECT_TRUE(source.Open(patch.c_str()));
        const std::shared_ptr<void> full = fill();
        merged = source.MergeInto(work.c_str());
    }
    EXPECT_FALSE(Exists(work + ".journal"));
    ResourceArchive result;
    EXPECT_TRUE(result.Open(work.c_str()));
    EXPECT_FALSE(result.RecoveredOnOpen());
    EXPECT_EQ(0, archive::VerifyArchive(result, nullptr).problems);
    return merged;
}

// The disk, shared by the archive and its journal, fills at many points of a
// merge that journals more link fields than the journal's first block holds
// (each of 600 replaced files unlinks behind another old record). Every time,
// what was merged before the failure stays, whole, also when that needed the
// journal's later room: the more room the disk had, the more stays, and some
// failures keep more entries than one block of the journal could have undone.
TEST(ArchiveJournal, AFullDiskKeepsWhatWasMergedBeyondOneBlockOfTheJournal) {
    constexpr int kReplaced = 600;
    TempDir dir;
    const std::string main = dir.Path("main.cvf"), patch = dir.Path("patch.cvf"), work = dir.Path("work.cvf");
    std::vector<std::pair<std::string, std::string>> files;  // the patch's, in merge order
    ASSERT_TRUE(ResourceArchive::Create(main.c_str()));
    ASSERT_TRUE(ResourceArchive::Create(patch.c_str()));
    {
        ResourceArchive m, p;
        ASSERT_TRUE(m.Open(main.c_str()));
        ASSERT_TRUE(p.Open(patch.c_str()));
        for (int i = 0; i <= 2 * kReplaced; ++i) {
            const std::string name = "f" + std::to_string(i);
            ASSERT_TRUE(AddText(m, name.c_str(), "old"));
            if (i % 2 == 0) continue;
            const std::string text = Noise(600 + static_cast<std::size_t>(i % 7) * 150, static_cast<std::uint32_t>(i));
            ASSERT_TRUE(AddText(p, name.c_str(), text));
            files.emplace_back(name, text);
        }
    }
    const Bytes before = ReadBytes(main);
    std::size_t previous = 0, mostKeptByAFailure = 0;
    for (std::uint64_t free = 0; free < 900000; free += 13001) {
        SCOPED_TRACE("room for " + std::to_string(free) + " more bytes");
        const bool merged = MergeOntoAFullDisk(patch, before, work, [free] { return std::make_shared<DiskQuota>(free); });
        ResourceArchive result;
        ASSERT_TRUE(result.Open(work.c_str()));
        std::size_t fresh = 0;
        for (const auto& [name, text] : files) {
            const std::string now = EntryText(result, name.c_str()).value_or("<unreadable>");
            if (now != text) {
                EXPECT_EQ("old", now) << name;
                break;
            }
            ++fresh;
        }
        for (std::size_t i = fresh; i < files.size(); ++i) {
            EXPECT_EQ("old", EntryText(result, files[i].first.c_str()).value_or("<unreadable>")) << files[i].first;
        }
        EXPECT_EQ(merged, fresh == files.size());
        EXPECT_GE(fresh, previous) << "more room kept less of the merge";
        previous = fresh;
        if (!merged) mostKeptByAFailure = std::max(mostKeptByAFailure, fresh);
    }
    EXPECT_EQ(files.size(), previous) << "the last room took the whole merge";
    // One block holds 338 records; each entry kept here needed one.
    EXPECT_GT(mostKeptByAFailure, 400u);
}

TEST(ArchiveJournal, JournalSizesBoundWhatAJournalTakes) {
    EXPECT_EQ(4088u, archive::ArchiveJournal::SizeFor(0));
    EXPECT_EQ(4088u, archive::ArchiveJournal::SizeFor(338));
    EXPECT_EQ(4088u + 5461u * 12u, archive::ArchiveJournal::SizeFor(339));
}

#ifndef _WIN32
// The disk fills at every point of a merge in turn. Every time, the entries
// merged before the failure are live (the replaced files unlinked) and those
// after it are the old ones: the merged files are a leading part of the
// patch in merge order, the archive is sound, and no journal is left.
TEST(ArchiveJournal, AFullDiskKeepsEveryEntryMergedBeforeItWhole) {
    TempDir dir;
    const std::string main = dir.Path("main.cvf"), patch = dir.Path("patch.cvf"), work = dir.Path("work.cvf");
    // Patch files in merge order, with sizes that end writes in different places.
    std::vector<std::pair<std::string, std::string>> files;
    ASSERT_TRUE(ResourceArchive::Create(main.c_str()));
    ASSERT_TRUE(ResourceArchive::Create(patch.c_str()));
    {
        ResourceArchive m, p;
        ASSERT_TRUE(m.Open(main.c_str()));
        ASSERT_TRUE(p.Open(patch.c_str()));
        for (const char* d : {"d0", "d1", "d2"}) {
            ASSERT_TRUE(m.ChangeDirectory("/") && m.MakeDirectory(d) && m.ChangeDirectory(d));
            ASSERT_TRUE(p.ChangeDirectory("/") && p.MakeDirectory(d) && p.ChangeDirectory(d));
            for (int i = 0; i < 6; ++i) {
                const std::string name = "f" + std::to_string(i);
                ASSERT_TRUE(AddText(m, name.c_str(), "old " + name));
                const std::string text = Noise(i == 3 ? 300000 : 9000 + 4000 * static_cast<std::size_t>(i),
                                               static_cast<std::uint32_t>(i + 7 * d[1]));
                ASSERT_TRUE(AddText(p, name.c_str(), text));
                files.emplace_back(std::string(d) + "/" + name, text);
            }
        }
    }
    const Bytes before = ReadBytes(main);
    std::map<std::size_t, int> mergedCounts;  // how many files were merged: how often
    for (std::size_t extra = 0; extra < 420000; extra += 7919) {
        SCOPED_TRACE("room for " + std::to_string(extra) + " more bytes");
        const bool merged = MergeOntoAFullDisk(patch, before, work, [&] {
            return std::make_shared<FileSizeLimit>(static_cast<rlim_t>(before.size() + extra));
        });
        ResourceArchive result;
        ASSERT_TRUE(result.Open(work.c_str()));
        std::size_t fresh = 0;
        bool leading = true;
        for (const auto& [name, text] : files) {
            const std::string now = EntryText(result, ("/" + name).c_str()).value_or("<unreadable>");
            const bool isNew = now == text;
            EXPECT_TRUE(isNew || now == "old " + name.substr(3)) << name << ": " << now.substr(0, 20);
            if (isNew && !leading) ADD_FAILURE() << name << " merged after an entry that was not";
            if (!isNew) leading = false;
            if (isNew) ++fresh;
        }
        EXPECT_EQ(merged, fresh == files.size());
        ++mergedCounts[fresh];
    }
    // The failures fell in many places of the merge.
    EXPECT_GE(mergedCounts.size(), 8u);
}

TEST(ArchiveJournal, NoRoomForTheJournalChangesNothing) {
    TempDir dir;
    const std::string main = dir.Path("main.cvf"), patch = dir.Path("patch.cvf");
    ASSERT_TRUE(ResourceArchive::Create(main.c_str()));
    ASSERT_TRUE(ResourceArchive::Create(patch.c_str()));
    {
        ResourceArchive p;
        ASSERT_TRUE(p.Open(patch.c_str()));
        ASSERT_TRUE(AddText(p, "a", "a"));
    }
    const Bytes before = ReadBytes(main);
    ResourceArchive source;
    ASSERT_TRUE(source.Open(patch.c_str()));
    {
        // Room for the merge's bytes but not for a journal's first block.
        FileSizeLimit limit(2000);
        EXPECT_FALSE(source.MergeInto(main.c_str()));
    }
    EXPECT_EQ(ArchiveFault::WriteFailed, source.LastFault());
    EXPECT_EQ(before, ReadBytes(main));
    EXPECT_FALSE(Exists(main + ".journal"));
}
#endif

}  // namespace
}  // namespace quiv::test
