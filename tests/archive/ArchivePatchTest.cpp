// Merging patch archives and rebuilding archives without dead space.

#include "ArchiveTestSupport.h"
#include "TempDir.h"

#include <map>

#include "archive/ArchivePatchCheck.h"


namespace quiv::test {
namespace {

// Every path of the live tree in walk order, with the text of each file.
void Collect(ResourceArchive& archive, const std::string& prefix, std::vector<std::pair<std::string, std::string>>& out) {
    // The names are gathered before any directory is entered, because the recursion moves the
    // current directory of this same archive.
    const std::vector<std::string> names = ListingNames(archive);
    for (const std::string& name : names) {
        if (name == "." || name == "..") continue;
        // Entering the name is what tells a directory from a file. A failed attempt has to leave
        // the current directory as it was, since the text is then read from there.
        if (archive.ChangeDirectory(name.c_str())) {
            out.emplace_back(prefix + name + "/", "");
            Collect(archive, prefix + name + "/", out);
            // Steps back so that the remaining names resolve in the listing they came from. A
            // failed assertion here returns from this level of the recursion only.
            ASSERT_TRUE(archive.ChangeDirectory(".."));
        } else {
            out.emplace_back(prefix + name, EntryText(archive, name.c_str()).value_or("<unreadable>"));
        }
    }
}

// Opens the archive anew, so the result shows what is in the file and not the state of another
// object. Directories end in a slash and have empty text, and the order is that of the listings,
// so comparing two results also compares link order.
std::vector<std::pair<std::string, std::string>> Contents(const std::string& path) {
    ResourceArchive archive;
    // The fatal ASSERT macros cannot be used in a function that returns a value, hence EXPECT.
    EXPECT_TRUE(archive.Open(path.c_str()));
    std::vector<std::pair<std::string, std::string>> out;
    Collect(archive, "", out);
    return out;
}

// The bytes a text takes behind its record; together with the 276-byte record this gives what one
// appended file adds to an archive.
std::uint32_t StoredSize(const std::string& text) { return static_cast<std::uint32_t>(Deflate(text).size()); }

class ArchivePatch : public ::testing::Test {
protected:
    std::string Path(const char* name) { return dir.Path(name); }
    // Returns the merge result instead of asserting it, so that tests can expect a refusal. The
    // source goes out of scope before the caller inspects the destination. After a successful
    // merge the source has to be back at its root.
    bool Merge(const std::string& patch, const std::string& into) {
        ResourceArchive source;
        EXPECT_TRUE(source.Open(patch.c_str()));
        const bool merged = source.MergeInto(into.c_str());
        if (merged) EXPECT_STREQ("/", source.CurrentPath());
        return merged;
    }
    TempDir dir;
};

TEST_F(ArchivePatch, MergeReplacesAFileAndAppendsIt) {
    const std::string main = Path("main.cvf"), patch = Path("patch.cvf");
    Build(main, {{"UpdaterMsg.dat", "13\tOld\n"}, {"data/", ""}, {"data/x.bin", "x"}});
    Build(patch, {{"UpdaterMsg.dat", "13\tReady\n"}});
    const std::size_t before = ReadBytes(main).size();
    ASSERT_TRUE(Merge(patch, main));
    // The file grows by the full new entry because the replaced one stays in place as dead space.
    EXPECT_EQ(before + 276 + StoredSize("13\tReady\n"), ReadBytes(main).size());

    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(main.c_str()));
    // UpdaterMsg.dat stood before data; replacing it unlinks the old record and links the new one
    // at the end of the listing.
    EXPECT_EQ((std::vector<std::string>{".", "data", "UpdaterMsg.dat"}), ListingNames(archive));
    // The new record starts exactly where the file used to end.
    EXPECT_EQ(before, OffsetOf(archive, "UpdaterMsg.dat"));
    EXPECT_EQ("13\tReady\n", EntryText(archive, "UpdaterMsg.dat").value_or("?"));
}

TEST_F(ArchivePatch, MergingTheSamePatchAgainWritesNothing) {
    const std::string main = Path("main.cvf"), patch = Path("patch.cvf");
    Build(main, {{"keep.txt", "keep"}, {"d/", ""}, {"d/e/", ""}});
    Build(patch, {{"a.txt", "aaa"}, {"d/", ""}, {"d/b.txt", "bbbb"}, {"d/e/", ""}, {"d/e/c.txt", "c"}, {"n/", ""}});
    ASSERT_TRUE(Merge(patch, main));
    const Bytes once = ReadBytes(main);
    {
        // Not a byte of room, not even for a journal: nothing is written.
        DiskQuota disk(0);
        ASSERT_TRUE(Merge(patch, main));
    }
    EXPECT_EQ(once, ReadBytes(main));
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"keep.txt", "keep"},
                                                                 {"d/", ""},
                                                                 {"d/e/", ""},
                                                                 {"d/e/c.txt", "c"},
                                                                 {"d/b.txt", "bbbb"},
                                                                 {"a.txt", "aaa"},
                                                                 {"n/", ""}}),
              Contents(main));
}

// A file is left as it is only when it is byte for byte what the merge would
// write: any other byte of the record or of the stored bytes, and it is
// written again. What the patch check trims off (bytes after the zlib stream)
// does not count.
TEST_F(ArchivePatch, AMergeRewritesAFileThatDiffersInAnyByte) {
    struct File {
        std::string name;
        Bytes stored;
        std::int32_t unpacked;
    };
    const Bytes x = Deflate("xyz1", 0), other = Deflate("xyz2", 0), y = Deflate("y");
    const auto withTrail = [](Bytes bytes) {
        bytes.push_back(0);
        bytes.push_back(0);
        return bytes;
    };
    const struct {
        const char* what;
        File changed;
        bool written;
    } cases[] = {
        {"the same file", {"x.txt", x, 4}, false},
        {"other stored bytes of the same size", {"x.txt", other, 4}, true},
        {"another unpacked size", {"x.txt", x, 5}, true},
        {"the name in capital letters", {"X.TXT", x, 4}, true},
        {"bytes after the stream, which the check leaves out", {"x.txt", withTrail(x), 4}, false},
    };
    const std::string main = Path("main.cvf"), patch = Path("patch.cvf");
    const auto make = [](const std::string& path, const std::vector<File>& files) {
        ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(path.c_str()));
        for (const File& f : files) {
            ASSERT_TRUE(archive.AddFile(f.name.c_str(), f.stored.data(), static_cast<std::int32_t>(f.stored.size()),
                                        f.unpacked));
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(main, {{"x.txt", x, 4}, {"y.txt", y, 1}});
        make(patch, {c.changed, {"y.txt", y, 1}});
        const std::size_t before = ReadBytes(main).size();
        ResourceArchive source;
        ASSERT_TRUE(source.Open(patch.c_str()));
        archive::CheckPatch(source);  // notes the bytes after a stream (it refuses the wrong unpacked size)
        ASSERT_TRUE(source.MergeInto(main.c_str()));
        EXPECT_EQ(before + (c.written ? 276 + x.size() : 0), ReadBytes(main).size());
        ResourceArchive merged;
        ASSERT_TRUE(merged.Open(main.c_str()));
        EXPECT_EQ((std::vector<std::string>{".", c.written ? "y.txt" : "x.txt", c.written ? c.changed.name : "y.txt"}),
                  ListingNames(merged));
    }
}

// A merge that a full disk cut part-way through, run again with room, ends
// byte for byte as one uninterrupted merge: what the first run merged is not
// written a second time.
TEST_F(ArchivePatch, AMergeRunAgainAfterAFullDiskEndsAsOneMerge) {
    const std::string main = Path("main.cvf"), patch = Path("patch.cvf"), once = Path("once.cvf");
    Tree mainTree = {{"d/", ""}}, patchTree = {{"d/", ""}, {"new/", ""}};
    for (int i = 0; i < 8; ++i) {
        const std::string name = "d/f" + std::to_string(i);
        mainTree.push_back({name, "old"});
        patchTree.push_back({name, Noise(4000, static_cast<std::uint32_t>(i))});
        patchTree.push_back({"new/g" + std::to_string(i), Noise(3000, static_cast<std::uint32_t>(i + 50))});
    }
    Build(main, mainTree);
    Build(patch, patchTree);
    const Bytes before = ReadBytes(main);
    WriteBytes(once, before);
    ASSERT_TRUE(Merge(patch, once));
    const Bytes merged = ReadBytes(once);
    for (std::uint64_t free : {20000u, 40000u, 60000u}) {
        SCOPED_TRACE("room for " + std::to_string(free) + " bytes");
        WriteBytes(main, before);
        {
            DiskQuota disk(free);
            EXPECT_FALSE(Merge(patch, main));
        }
        EXPECT_NE(before, ReadBytes(main)) << "the cut merge kept nothing";
        ASSERT_TRUE(Merge(patch, main));
        EXPECT_EQ(merged.size(), ReadBytes(main).size());
        EXPECT_TRUE(merged == ReadBytes(main));
    }
}

TEST_F(ArchivePatch, MergeAppendsInDepthFirstOrderOfThePatch) {
    const std::string main = Path("main.cvf"), patch = Path("patch.cvf");
    Build(main, {});
    // Here z.txt is stored ahead of the contents of d/. The merge follows the listings instead,
    // finishing d/ with all its levels before it reaches z.txt.
    Build(patch, {{"d/", ""}, {"z.txt", "z"}, {"d/inner.txt", "i"}, {"d/deeper/", ""}, {"d/deeper/x", "x"}});
    ASSERT_TRUE(Merge(patch, main));
    // The result is byte for byte what building the same tree walk-first gives.
    const std::string expected = Path("expected.cvf");
    Build(expected, {{"d/", ""}, {"d/inner.txt", "i"}, {"d/deeper/", ""}, {"d/deeper/x", "x"}, {"z.txt", "z"}});
    EXPECT_EQ(ReadBytes(expected), ReadBytes(main));
}

TEST_F(ArchivePatch, EmptyDirectoriesAreMadeWhereMissingAndNothingElseChanges) {
    const std::string main = Path("main.cvf"), patch = Path("patch.cvf");
    Build(main, {{"have/", ""}, {"have/file", "f"}, {"top", "t"}});
    Build(patch, {{"have/", ""}, {"new/", ""}, {"new/newer/", ""}});
    const Bytes before = ReadBytes(main);
    ASSERT_TRUE(Merge(patch, main));
    const Bytes after = ReadBytes(main);
    // A new directory takes three records, 3 * 276 = 828 bytes: its own and the "." and ".." of
    // its listing. Only new/ and new/newer/ are missing, and have/ adds nothing.
    EXPECT_EQ(before.size() + 2 * 828, after.size());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                  {"have/", ""}, {"have/file", "f"}, {"top", "t"}, {"new/", ""}, {"new/newer/", ""}}),
              Contents(main));
}

TEST_F(ArchivePatch, AFileReplacesADirectoryButNotTheOtherWayRound) {
    const std::string main = Path("main.cvf"), patch = Path("patch.cvf");
    Build(main, {{"thing/", ""}, {"thing/inside", "i"}, {"other", "o"}});
    // The capital letter matters: names match without regard to case, and the result carries the
    // patch's spelling. The file inside the old directory is no longer reachable.
    Build(patch, {{"Thing", "now a file"}});
    ASSERT_TRUE(Merge(patch, main));
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"other", "o"}, {"Thing", "now a file"}}),
              Contents(main));

    Build(patch, {{"other/", ""}, {"other/x", "x"}});
    // A directory in the patch has to be entered in the destination, which is impossible where a
    // file has that name. The merge fails and the file stays.
    EXPECT_FALSE(Merge(patch, main));
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"other", "o"}, {"Thing", "now a file"}}),
              Contents(main));
}

TEST_F(ArchivePatch, MergeIntoAMissingOrForeignFileWritesNothing) {
    const std::string patch = Path("patch.cvf");
    Build(patch, {{"a", "a"}});
    const std::string missing = Path("missing.cvf");
    EXPECT_FALSE(Merge(patch, missing));
    EXPECT_TRUE(ReadBytes(missing).empty());
    // An empty read does not tell a missing file from an empty one, so opening it proves that the
    // failed merge created nothing.
    std::FILE* probe = std::fopen(missing.c_str(), "rb");
    EXPECT_EQ(nullptr, probe);
    if (probe != nullptr) std::fclose(probe);

    const std::string foreign = Path("foreign.bin");
    WriteBytes(foreign, Bytes(400, 7));
    EXPECT_FALSE(Merge(patch, foreign));
    EXPECT_EQ(Bytes(400, 7), ReadBytes(foreign));
}

TEST_F(ArchivePatch, MergeWalksEveryListingOfALargerPatch) {
    Tree patchTree, mainTree;
    std::map<std::string, std::string> expected;
    for (int d = 0; d < 6; ++d) {
        const std::string dirName = "dir" + std::to_string(d) + "/";
        patchTree.emplace_back(dirName, "");
        // The destination has only directories 0, 2 and 4, so the merge both enters existing
        // directories and makes new ones.
        if (d % 2 == 0) mainTree.emplace_back(dirName, "");
        for (int f = 0; f < 40; ++f) {
            const std::string name = dirName + "file" + std::to_string(f);
            patchTree.emplace_back(name, "patched " + name);
            // Every third file, 0 to 39, gives 14 old files in each existing directory; there the
            // merge replaces 14 and adds 26.
            if (d % 2 == 0 && f % 3 == 0) mainTree.emplace_back(name, "old " + name);
        }
    }
    const std::string main = Path("main.cvf"), patch = Path("patch.cvf");
    Build(main, mainTree);
    Build(patch, patchTree);
    ASSERT_TRUE(Merge(patch, main));
    const auto contents = Contents(main);
    std::size_t files = 0;
    for (const auto& [name, text] : contents) {
        if (name.back() == '/') continue;
        ++files;
        EXPECT_EQ("patched " + name, text);
    }
    // 6 directories of 40 files make 240. A replaced file that was still linked beside its
    // successor would raise the count.
    EXPECT_EQ(240u, files);
}

TEST_F(ArchivePatch, MergeAndCopyDirectoryStandAlone) {
    const std::string main = Path("main.cvf"), patch = Path("patch.cvf"), copy = Path("copy.cvf");
    Build(main, {{"d/", ""}, {"d/old", "old"}});
    Build(patch, {{"d/", ""}, {"d/new", "new"}, {"d/e/", ""}, {"d/e/f", "f"}});
    ASSERT_TRUE(ResourceArchive::Create(copy.c_str()));
    ResourceArchive destination, copied;
    ASSERT_TRUE(destination.Open(main.c_str()));
    ASSERT_TRUE(copied.Open(copy.c_str()));
    {
        // The source is closed before the destinations are: nothing they
        // took from it may still be waiting to be written.
        ResourceArchive source;
        ASSERT_TRUE(source.Open(patch.c_str()));
        ASSERT_TRUE(source.MergeDirectory(destination, "d"));
        EXPECT_STREQ("/", source.CurrentPath());
        EXPECT_STREQ("/", destination.CurrentPath());
        // The capital D finds the source's d/ and also becomes the name of the copy, as the
        // expected listing below shows.
        ASSERT_TRUE(source.CopyDirectory(copied, "D"));
        // Names ignore case, so d collides with the D/ copied just before.
        EXPECT_FALSE(source.CopyDirectory(copied, "d"));  // copying never replaces
        EXPECT_FALSE(source.MergeDirectory(destination, "missing"));
    }
    destination.Close();
    copied.Close();
    const std::vector<std::pair<std::string, std::string>> merged{
        {"d/", ""}, {"d/old", "old"}, {"d/new", "new"}, {"d/e/", ""}, {"d/e/f", "f"}};
    EXPECT_EQ(merged, Contents(main));
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                  {"D/", ""}, {"D/new", "new"}, {"D/e/", ""}, {"D/e/f", "f"}}),
              Contents(copy));
}

TEST_F(ArchivePatch, MergingAnArchiveIntoItselfEnds) {
    const std::string main = Path("main.cvf");
    Build(main, {{"a", "a"}, {"d/", ""}, {"d/b", "b"}, {"c", "c"}});
    ResourceArchive source;
    ASSERT_TRUE(source.Open(main.c_str()));
    // The result is deliberately left unchecked: the test asks only that the call returns and that
    // the file still opens. Replaced files move to the end of their listing, so a walk that
    // followed the live links could keep meeting its own additions.
    source.MergeInto(main.c_str());
    source.Close();
    ResourceArchive archive;
    EXPECT_TRUE(archive.Open(main.c_str()));
}

TEST_F(ArchivePatch, RebuildWithoutDeadSpaceKeepsEveryByte) {
    const std::string main = Path("main.cvf"), out = Path("Optimized.sfs");
    Build(main, {{"UpdaterMsg.dat", "0\tx\n"}, {"a/", ""}, {"a/b/", ""}, {"a/b/deep", "deep"}, {"a/f", "f"},
                 {"empty/", ""}, {"last", "l"}});
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(main.c_str()));
    // The copy starts from the root whatever the current directory is, and it has to return to
    // that directory when done.
    ASSERT_TRUE(archive.ChangeDirectory("a/b"));
    ASSERT_TRUE(archive.CopyTo(out.c_str()));
    EXPECT_STREQ("/a/b/", archive.CurrentPath());
    EXPECT_EQ((std::vector<std::string>{".", "..", "deep"}), ListingNames(archive));
    // The tree was built in walk order and nothing was ever removed, so the rebuild has nothing to
    // drop or move and must match byte for byte.
    EXPECT_EQ(ReadBytes(main), ReadBytes(out));
}

TEST_F(ArchivePatch, RebuildDropsExactlyTheDeadSpace) {
    const std::string main = Path("main.cvf"), patch = Path("patch.cvf"), out = Path("Optimized.sfs");
    const std::string oldText(500, 'o');
    Build(main, {{"d/", ""}, {"d/UpdaterMsg.dat", oldText}, {"d/keep", "k"}, {"z", "z"}});
    Build(patch, {{"d/", ""}, {"d/UpdaterMsg.dat", "new"}});
    ASSERT_TRUE(Merge(patch, main));
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(main.c_str()));
    ASSERT_TRUE(archive.CopyTo(out.c_str()));
    // The dead space is one entry, the replaced d/UpdaterMsg.dat with its record and its deflated
    // 500 characters.
    EXPECT_EQ(ReadBytes(main).size() - 276 - StoredSize(oldText), ReadBytes(out).size());
    EXPECT_EQ(Contents(main), Contents(out));
    // Laid out walk-first: as if the final tree had been built in listing order.
    const std::string expected = Path("expected.cvf");
    // keep comes first although it was added second, because the merge relinked UpdaterMsg.dat
    // behind it.
    Build(expected, {{"d/", ""}, {"d/keep", "k"}, {"d/UpdaterMsg.dat", "new"}, {"z", "z"}});
    EXPECT_EQ(ReadBytes(expected), ReadBytes(out));
}

TEST_F(ArchivePatch, RebuildSkipsEmptyFilesAndUnknownRecords) {
    const std::string main = Path("main.cvf"), out = Path("out.cvf");
    Build(main, {{"a", "a"}, {"b", "b"}, {"c", "c"}});
    std::uint32_t a = 0, b = 0;
    {
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(main.c_str()));
        // The offsets are looked up while the archive is open, and the scope ends before the file
        // is rewritten underneath it.
        a = OffsetOf(archive, "a");
        b = OffsetOf(archive, "b");
    }
    Bytes bytes = ReadBytes(main);
    PutLE32(bytes, a + 260, 0);  // a file entry with no stored bytes
    PutLE32(bytes, b + 0, 5);    // a kind the format does not know
    WriteBytes(main, bytes);
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(main.c_str()));
    // Skipping such records is not a failure: the copy succeeds and holds c alone.
    ASSERT_TRUE(archive.CopyTo(out.c_str()));
    const std::string expected = Path("expected.cvf");
    Build(expected, {{"c", "c"}});
    EXPECT_EQ(ReadBytes(expected), ReadBytes(out));
}

TEST_F(ArchivePatch, OpenEntryRawBytesSurviveTheCopyUnchanged) {
    // Stored bytes are copied, never inflated again: any compression level
    // and the recorded sizes come through as they were.
    const std::string main = Path("main.cvf"), out = Path("out.cvf");
    ASSERT_TRUE(ResourceArchive::Create(main.c_str()));
    const std::string text(4000, 'q');
    // Level 0 stores the text without compressing it, so that entry takes more than its 4000
    // unpacked bytes, while the other two take far fewer.
    const Bytes fast = Deflate(text, 1), best = Deflate(text, 9), stored = Deflate(text, 0);
    {
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(main.c_str()));
        int i = 0;
        for (const Bytes* bytes : {&fast, &best, &stored}) {
            // AddFile takes bytes that are already deflated, with the stored size and the unpacked
            // size given separately.
            ASSERT_TRUE(archive.AddFile(("f" + std::to_string(i++)).c_str(), bytes->data(),
                                        static_cast<std::int32_t>(bytes->size()), 4000));
        }
    }
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(main.c_str()));
    ASSERT_TRUE(archive.CopyTo(out.c_str()));
    EXPECT_EQ(ReadBytes(main), ReadBytes(out));
}

TEST_F(ArchivePatch, LargeEntriesAreCopiedInPieces) {
    // Bigger than any buffer the copy holds.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    std::uint32_t state = 12345;
    // The pseudo-random bytes hardly compress, so the stored data is about as large as the text;
    // the zeros it starts with would shrink to a few kilobytes. The top byte of the state is used
    // because the low bits of such a generator repeat after short periods.
    for (char& c : big) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    const std::string main = Path("main.cvf"), patch = Path("patch.cvf"), out = Path("out.cvf");
    Build(main, {{"small", "s"}});
    Build(patch, {{"d/", ""}, {"d/big", big}, {"small", "s2"}});
    ASSERT_TRUE(Merge(patch, main));
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(main.c_str()));
    ASSERT_TRUE(archive.CopyTo(out.c_str()));
    ResourceArchive copy;
    ASSERT_TRUE(copy.Open(out.c_str()));
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing three megabytes of text.
    EXPECT_TRUE(EntryText(copy, "d/big") == big);
    EXPECT_EQ("s2", EntryText(copy, "small").value_or("?"));
}

#ifndef _WIN32
TEST_F(ArchivePatch, AFullDiskFailsTheMergeAndKeepsTheOldEntries) {
    const std::string main = Path("main.cvf"), patch = Path("patch.cvf");
    std::string big(200000, '\0');
    std::uint32_t state = 99;
    for (char& c : big) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    Build(main, {{"UpdaterMsg.dat", "old\n"}, {"d/", ""}, {"d/x", "old x"}});
    Build(patch, {{"UpdaterMsg.dat", "new\n"}, {"d/", ""}, {"d/x", big}});
    const std::size_t before = ReadBytes(main).size();
    bool merged = true;
    {
        // The new d/x takes about 200000 bytes even when deflated, twice the room left, so the
        // write must fail partway through it. The scope lifts the limit again before the archive
        // is checked.
        FileSizeLimit limit(before + 100000);
        merged = Merge(patch, main);
    }
    EXPECT_FALSE(merged);
    // Every entry is either the old or the new one, and all of them read.
    std::map<std::string, std::string> contents;
    for (const auto& [name, text] : Contents(main)) contents[name] = text;
    // The directory d/ counts as one of the three.
    EXPECT_EQ(3u, contents.size());
    EXPECT_TRUE(contents["UpdaterMsg.dat"] == "old\n" || contents["UpdaterMsg.dat"] == "new\n")
        << contents["UpdaterMsg.dat"];
    // The new bytes cannot have been written whole, so the old entry must still be linked: it may
    // be given up only once its successor is complete.
    EXPECT_EQ("old x", contents["d/x"]);
}

TEST_F(ArchivePatch, AFullDiskFailsTheRebuild) {
    const std::string main = Path("main.cvf"), out = Path("out.cvf");
    Build(main, {{"a", std::string(50000, 'a')}, {"b", std::string(50000, 'b')}});
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(main.c_str()));
    bool copied = true;
    {
        // An empty archive takes 288 bytes and one more record 276, together 564, so 400 stops the
        // copy at its first entry.
        FileSizeLimit limit(400);
        copied = archive.CopyTo(out.c_str());
    }
    EXPECT_FALSE(copied);
    EXPECT_EQ(ArchiveFault::WriteFailed, archive.LastFault());
}
#endif

}  // namespace
}  // namespace quiv::test
