// The patch check the launcher runs before a merge: it refuses exactly what
// would fail the merge or store an entry that cannot be read back whole, and
// accepts what the merge skips or ignores. Every verdict is held against the
// merge itself: an accepted patch merges and the result passes the strict
// check with every entry whole; a refused one fails to merge or leaves damage.

#include "ArchiveTestSupport.h"
#include "TempDir.h"

#include <functional>

#include "archive/ArchivePatchCheck.h"
#include "archive/ArchiveVerify.h"

namespace quiv::test {
namespace {

constexpr std::uint32_t kKind = 0, kName = 4, kStored = 260, kUnpacked = 264, kFirstChild = 268, kNext = 272;

void SetName(Bytes& bytes, std::uint32_t record, const std::string& name) {
    std::memset(bytes.data() + record + kName, 0, 256);
    std::memcpy(bytes.data() + record + kName, name.data(), name.size());
}

struct CheckCase {
    const char* what;
    std::function<void(Bytes&, const Layout&)> damage;
    bool mergeable;
    const char* said;  // a part of the harm, or of one of the unusual things
    // Accepted cases: what /a.txt of the destination holds after the merge.
    const char* aAfter;
};

// The destination: an older /a.txt, /sub/ with a file of its own, /keep.txt.
void BuildMain(const std::string& path) {
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(path.c_str()));
    ASSERT_TRUE(AddText(archive, "a.txt", "old alpha\n"));
    ASSERT_TRUE(archive.MakeDirectory("sub"));
    ASSERT_TRUE(archive.ChangeDirectory("sub"));
    ASSERT_TRUE(AddText(archive, "old.txt", "old\n"));
    ASSERT_TRUE(archive.ChangeDirectory("/"));
    ASSERT_TRUE(AddText(archive, "keep.txt", "keep\n"));
}

std::vector<std::string> StrictProblems(const std::string& path) {
    ResourceArchive archive;
    std::vector<std::string> problems;
    if (!archive.Open(path.c_str())) return {"cannot be opened"};
    archive::VerifyArchive(archive, [&](const std::string& where, const std::string& what) {
        problems.push_back(where + ": " + what);
    });
    return problems;
}

TEST(ArchivePatchCheck, RefusesWhatHarmsAndMergesTheRest) {
    const std::uint32_t beyond = 0x7FFFFF00;
    const CheckCase cases[] = {
        {"a sound patch", [](Bytes&, const Layout&) {}, true, nullptr, "alpha\nalpha\n"},
        // Accepted: what the merge skips or ignores.
        {"a file entry with no stored bytes", [](Bytes& f, const Layout& p) { PutLE32(f, p.a + kStored, 0); }, true,
         "no stored bytes", "old alpha\n"},
        {"two bytes after a zlib stream",
         [](Bytes& f, const Layout& p) { PutLE32(f, p.a + kStored, static_cast<std::uint32_t>(p.aStored + 2)); },
         true, "2 stored bytes follow the end of the zlib stream", "alpha\nalpha\n"},
        {"a file record with a listing offset", [](Bytes& f, const Layout& p) { PutLE32(f, p.a + kFirstChild, 12); },
         true, "listing offset", "alpha\nalpha\n"},
        {"sizes on a directory record",
         [](Bytes& f, const Layout& p) {
             PutLE32(f, p.sub + kStored, 5);
             PutLE32(f, p.sub + kUnpacked, 9);
         },
         true, "directory record with sizes", "alpha\nalpha\n"},
        {"a record of unknown kind", [](Bytes& f, const Layout& p) { PutLE32(f, p.c + kKind, 7); }, true,
         "unknown kind 7", "alpha\nalpha\n"},
        {"two files of one name in a listing", [](Bytes& f, const Layout& p) { SetName(f, p.c, "A.TXT"); }, true,
         "a second file of this name", "gamma\n"},
        {"a file named like a directory before it", [](Bytes& f, const Layout& p) { SetName(f, p.c, "sub"); }, true,
         "replaces the directory", "alpha\nalpha\n"},
        {"a \"..\" that leads elsewhere", [](Bytes& f, const Layout& p) { PutLE32(f, p.subParent + kFirstChild, 288); },
         true, "does not lead to the parent", "alpha\nalpha\n"},
        {"a \".\" record inside a listing",
         [](Bytes& f, const Layout& p) {
             PutLE32(f, p.c + kKind, 0);
             SetName(f, p.c, ".");
         },
         true, "record inside the listing", "alpha\nalpha\n"},
        // Refused: what fails the merge or stores an entry that is not whole.
        {"a listing that runs outside the file", [&](Bytes& f, const Layout& p) { PutLE32(f, p.b + kNext, beyond); },
         false, "outside the file", nullptr},
        {"a listing that comes back to its head", [](Bytes& f, const Layout& p) { PutLE32(f, p.b + kNext, p.subHead); },
         false, "comes back", nullptr},
        {"a directory whose listing is the root's", [](Bytes& f, const Layout& p) { PutLE32(f, p.sub + kFirstChild, 12); },
         false, "already walked", nullptr},
        {"a name without a terminator", [](Bytes& f, const Layout& p) { std::memset(f.data() + p.b + kName, 'n', 256); },
         false, "no terminator", nullptr},
        {"a zlib error inside the stored bytes", [](Bytes& f, const Layout& p) { f[p.a + 276] = 0xFF; }, false,
         "zlib stream is damaged", nullptr},
        {"a broken Adler-32 trailer",
         [](Bytes& f, const Layout& p) { f[p.a + 276 + static_cast<std::uint32_t>(p.aStored) - 1] ^= 0x55; }, false,
         "Adler-32", nullptr},
        {"a stream cut short",
         [](Bytes& f, const Layout& p) { PutLE32(f, p.a + kStored, static_cast<std::uint32_t>(p.aStored - 3)); },
         false, "ends before its trailer", nullptr},
        {"an unpacked size larger than the stream", [](Bytes& f, const Layout& p) { PutLE32(f, p.a + kUnpacked, 13); },
         false, "inflates to 12 bytes, the record says 13", nullptr},
        {"an unpacked size smaller than the stream", [](Bytes& f, const Layout& p) { PutLE32(f, p.a + kUnpacked, 3); },
         false, "the record says 3", nullptr},
        {"a negative unpacked size", [](Bytes& f, const Layout& p) { PutLE32(f, p.a + kUnpacked, 0x80000000u); },
         false, "negative", nullptr},
        {"stored bytes beyond the end",
         [](Bytes& f, const Layout& p) { PutLE32(f, p.c + kStored, static_cast<std::uint32_t>(f.size())); }, false,
         "past the end", nullptr},
        {"a negative stored size", [](Bytes& f, const Layout& p) { PutLE32(f, p.c + kStored, 0xFFFFFFF0u); }, false,
         "past the end", nullptr},
        {"a file name with a separator", [](Bytes& f, const Layout& p) { f[p.a + 5] = '/'; }, false, "not a valid name",
         nullptr},
        {"a directory name with a separator", [](Bytes& f, const Layout& p) { SetName(f, p.sub, "s\\b"); }, false,
         "not a valid name", nullptr},
        {"a directory named like a file before it", [](Bytes& f, const Layout& p) { SetName(f, p.sub, "A.txt"); },
         false, "cannot enter it", nullptr},
        {"a file record turned into a directory", [](Bytes& f, const Layout& p) { PutLE32(f, p.c + kKind, 0); }, false,
         "outside the file", nullptr},
    };

    TempDir dir;
    // Two bytes of slack after a.txt's stream.
    const Layout patch = BuildLayout(dir.Path("sound.cvf"), 2);
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = patch.bytes;
        c.damage(bytes, patch);
        const std::string patchPath = dir.Path("patch0347.cvf"), mainPath = dir.Path("main.cvf");
        WriteBytes(patchPath, bytes);
        BuildMain(mainPath);
        const std::size_t before = ReadBytes(mainPath).size();

        ResourceArchive source;
        ASSERT_TRUE(source.Open(patchPath.c_str()));
        const archive::PatchVerdict verdict = archive::CheckPatch(source);
        EXPECT_EQ(c.mergeable, verdict.mergeable) << archive::Describe(verdict.harm);
        EXPECT_STREQ("/", source.CurrentPath());
        std::string said = verdict.mergeable ? "" : archive::Describe(verdict.harm);
        for (const auto& problem : verdict.unusual) said += "\n" + archive::Describe(problem);
        if (c.said != nullptr) EXPECT_NE(std::string::npos, said.find(c.said)) << said;
        if (c.said == nullptr) EXPECT_EQ(0u, verdict.unusualCount) << said;
        EXPECT_EQ(verdict.unusual.size(), verdict.unusualCount);

        // The verdict holds against the merge, run on the same open patch.
        const bool merged = source.MergeInto(mainPath.c_str());
        source.Close();
        const std::vector<std::string> problems = StrictProblems(mainPath);
        if (c.mergeable) {
            EXPECT_TRUE(merged) << archive::DescribeLastFault(source);
            EXPECT_TRUE(problems.empty()) << problems.front();
            ResourceArchive main;
            ASSERT_TRUE(main.Open(mainPath.c_str()));
            EXPECT_EQ(c.aAfter, EntryText(main, "a.txt").value_or("<unreadable>"));
            EXPECT_EQ("keep\n", EntryText(main, "keep.txt").value_or("<unreadable>"));
            EXPECT_LE(ReadBytes(mainPath).size() - before, verdict.growth.archiveBytes);
        } else {
            EXPECT_TRUE(!merged || !problems.empty()) << "refused, yet the merge took it whole";
        }
    }
}

// The growth is the most a merge appends; into an archive that has none of
// the patch's names, exactly that.
TEST(ArchivePatchCheck, GrowthBoundsWhatTheMergeAppends) {
    TempDir dir;
    const std::string patchPath = dir.Path("patch.cvf"), empty = dir.Path("empty.cvf"), main = dir.Path("main.cvf");
    WriteBytes(patchPath, BuildLayout(patchPath, 2).bytes);
    ASSERT_TRUE(ResourceArchive::Create(empty.c_str()));
    BuildMain(main);
    ResourceArchive patch;
    ASSERT_TRUE(patch.Open(patchPath.c_str()));
    const archive::MergeGrowth growth = archive::MaxMergeGrowth(patch);
    const archive::PatchVerdict verdict = archive::CheckPatch(patch);
    EXPECT_EQ(growth.archiveBytes, verdict.growth.archiveBytes);
    EXPECT_EQ(growth.journalBytes, verdict.growth.journalBytes);
    EXPECT_EQ(3u, verdict.files);
    EXPECT_EQ(1u, verdict.directories);
    // A merge needs its journal beside the archive too: at least the header
    // and one block of room.
    EXPECT_GE(growth.journalBytes, 4096u - 8u);
    EXPECT_EQ(growth.Total(), growth.archiveBytes + growth.journalBytes);

    ASSERT_TRUE(patch.MergeInto(empty.c_str()));
    EXPECT_EQ(288u + growth.archiveBytes, ReadBytes(empty).size());
    const std::size_t before = ReadBytes(main).size();
    ASSERT_TRUE(patch.MergeInto(main.c_str()));
    EXPECT_LT(ReadBytes(main).size() - before, growth.archiveBytes);  // sub/ exists already
}

// Patches whose merge rewrites more link fields of the destination than the
// first block of its journal holds, one more than it: every replaced file
// unlinks behind another old record, every new directory links behind
// another old last entry. The growth the check gives is room enough: on a
// disk with exactly that much free, the merge completes, and neither file
// grows beyond its share.
TEST(ArchivePatchCheck, GrowthIsRoomEnoughForALargeMergeAndItsJournal) {
    constexpr int kFields = 339;  // the journal's first block holds 338
    struct Shape {
        const char* what;
        Tree main, patch;
    };
    Shape shapes[2] = {{"files replaced in turn", {}, {}}, {"directories made in old directories", {}, {}}};
    // 338 files replaced, each behind another old one, and the first new one
    // linked behind the old last.
    for (int i = 0; i < 2 * kFields - 1; ++i) {
        shapes[0].main.push_back({"f" + std::to_string(i), "old"});
        if (i % 2 == 1) shapes[0].patch.push_back({"f" + std::to_string(i), "new " + std::to_string(i)});
    }
    for (int i = 0; i < kFields; ++i) {
        const std::string d = "d" + std::to_string(i) + "/";
        shapes[1].main.push_back({d, ""});
        shapes[1].main.push_back({d + "old.txt", "old"});
        shapes[1].patch.push_back({d, ""});
        shapes[1].patch.push_back({d + "made/", ""});
    }
    TempDir dir;
    const std::string main = dir.Path("main.cvf"), patchPath = dir.Path("patch.cvf"), journal = main + ".journal";
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        Build(main, shape.main);
        Build(patchPath, shape.patch);
        const std::size_t before = ReadBytes(main).size();
        ResourceArchive patch;
        ASSERT_TRUE(patch.Open(patchPath.c_str()));
        const archive::PatchVerdict verdict = archive::CheckPatch(patch);
        ASSERT_TRUE(verdict.mergeable) << archive::Describe(verdict.harm);
        DiskQuota disk(verdict.growth.Total());
        EXPECT_TRUE(patch.MergeInto(main.c_str())) << archive::DescribeLastFault(patch);
        EXPECT_GT(disk.Largest(journal), 4096u) << "the journal stayed in its first block";
        EXPECT_LE(disk.Largest(journal), verdict.growth.journalBytes);
        EXPECT_LE(disk.Largest(main) - before, verdict.growth.archiveBytes);
    }
}

// The longest directory path a merge enters is 259 bytes ("/", then each
// name and its "/"); the check and the merge agree on either side of it.
TEST(ArchivePatchCheck, CheckAndMergeAgreeAtThePathLengthLimit) {
    const std::string outer(128, 'o');
    const struct {
        std::size_t length;
        bool mergeable;
    } cases[] = {{258, true}, {259, true}, {260, false}};
    TempDir dir;
    const std::string main = dir.Path("main.cvf"), patchPath = dir.Path("patch.cvf");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes");
        const std::string inner(c.length - 1 - outer.size() - 2, 'i');
        Build(main, {{"keep.txt", "keep"}});
        Build(patchPath, {{outer + "/", ""}, {outer + "/x.txt", "x"}, {outer + "/" + inner + "/", ""}});
        ResourceArchive patch;
        ASSERT_TRUE(patch.Open(patchPath.c_str()));
        const archive::PatchVerdict verdict = archive::CheckPatch(patch);
        EXPECT_EQ(c.mergeable, verdict.mergeable) << archive::Describe(verdict.harm);
        if (!c.mergeable) EXPECT_NE(std::string::npos, verdict.harm.what.find("too long")) << verdict.harm.what;
        EXPECT_EQ(c.mergeable, patch.MergeInto(main.c_str())) << archive::DescribeLastFault(patch);
        if (c.mergeable) {
            ResourceArchive merged;
            ASSERT_TRUE(merged.Open(main.c_str()));
            EXPECT_EQ("x", EntryText(merged, ("/" + outer + "/x.txt").c_str()).value_or("?"));
            ASSERT_TRUE(merged.ChangeDirectory(("/" + outer + "/" + inner).c_str()));
            EXPECT_EQ(c.length, std::strlen(merged.CurrentPath()));
        }
    }
}

}  // namespace
}  // namespace quiv::test
