// ResourceArchive as a small file system: directories, lookups, the eight
// entry slots, reading by lines, and what fails harmlessly.

#include "ArchiveTestSupport.h"
#include "TempDir.h"

#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace quiv::test {
namespace {

// Gives each test a newly created, empty archive, already open and standing in its root directory.
class ArchiveAccess : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.Path("main.cvf");
        ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
        ASSERT_TRUE(archive.Open(path.c_str()));
    }

    // Declared first and so destroyed last, after the archive that works on a file inside it.
    TempDir dir;
    std::string path;
    ResourceArchive archive;
};

TEST_F(ArchiveAccess, EveryOperationOnAClosedArchiveFailsHarmlessly) {
    ResourceArchive closed;
    // An open archive accepts a size of zero without storing anything, so AddFile gets real data
    // here and its refusal can only come from the closed state.
    const Bytes stored = Deflate("x");
    EXPECT_FALSE(closed.IsOpen());
    EXPECT_FALSE(closed.ChangeDirectory("/"));
    // On an open archive the empty path succeeds and stays where it is; here it has to fail.
    EXPECT_FALSE(closed.ChangeDirectory(""));
    EXPECT_FALSE(closed.Exists("."));
    EXPECT_FALSE(closed.MakeDirectory("d"));
    EXPECT_FALSE(closed.AddFile("f", stored.data(), static_cast<std::int32_t>(stored.size()), 1));
    EXPECT_FALSE(closed.Remove("f"));
    EXPECT_EQ(nullptr, closed.OpenEntry("f"));
    EXPECT_EQ(nullptr, closed.OpenEntryRaw("f"));
    closed.CloseEntry(nullptr);
    EXPECT_FALSE(closed.MergeInto(path.c_str()));
    EXPECT_FALSE(closed.CopyTo(dir.Path("out.cvf").c_str()));
    // The path of a closed archive is an empty string, not a null pointer, so callers can print or
    // compare it without a check.
    EXPECT_STREQ("", closed.CurrentPath());
    EXPECT_TRUE(closed.GetListing().empty());
}

TEST_F(ArchiveAccess, OpenFailsForMissingAndReadOnlyFiles) {
    ResourceArchive other;
    EXPECT_FALSE(other.Open(dir.Path("missing.cvf").c_str()));
    EXPECT_EQ(ArchiveFault::CannotOpen, other.LastFault());

    archive.Close();
    const std::string readOnly = dir.Path("readonly.cvf");
    ASSERT_TRUE(ResourceArchive::Create(readOnly.c_str()));
#ifdef _WIN32
    ASSERT_EQ(0, _chmod(readOnly.c_str(), _S_IREAD));
#else
    ASSERT_EQ(0, chmod(readOnly.c_str(), 0444));
    // The superuser writes to read-only files; an immutable one stops it too.
    int immutable = -1;
    if (geteuid() == 0) {
        immutable = open(readOnly.c_str(), O_RDONLY);
        int flags = 0;
        // The present flags are read first and written back with the immutable bit added, so the
        // others survive. The comma expression sets the bit just before the second ioctl, which is
        // reached only if the first one succeeded.
        if (immutable < 0 || ioctl(immutable, FS_IOC_GETFLAGS, &flags) != 0 ||
            (flags |= FS_IMMUTABLE_FL, ioctl(immutable, FS_IOC_SETFLAGS, &flags)) != 0) {
            if (immutable >= 0) close(immutable);
            GTEST_SKIP() << "no way to make a file read-only for the superuser here";
        }
    }
#endif
    // Tries the same thing the test relies on: "r+b" asks for write access without creating or
    // truncating the file. If that succeeds, the expectations below would say nothing about
    // read-only files.
    if (std::FILE* probe = std::fopen(readOnly.c_str(), "r+b")) {
        std::fclose(probe);
        GTEST_SKIP() << "this system lets the user write to read-only files";
    }
    EXPECT_FALSE(other.Open(readOnly.c_str()));
    EXPECT_EQ(ArchiveFault::CannotOpen, other.LastFault());
    EXPECT_FALSE(other.IsOpen());
    ASSERT_TRUE(archive.Open(path.c_str()));
    // Here the archive itself is open and usable, so the failure comes from the target that cannot
    // be written.
    EXPECT_FALSE(archive.MergeInto(readOnly.c_str()));
#ifdef _WIN32
    _chmod(readOnly.c_str(), _S_IREAD | _S_IWRITE);
#else
    // An immutable file cannot be deleted, not even by the superuser, so the flag has to be
    // cleared before the temporary directory can go. The flags are read again so that only this
    // one bit changes.
    if (immutable >= 0) {
        int flags = 0;
        ioctl(immutable, FS_IOC_GETFLAGS, &flags);
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(immutable, FS_IOC_SETFLAGS, &flags);
        close(immutable);
    }
#endif
}

TEST_F(ArchiveAccess, ChangeDirectoryResolvesPaths) {
    ASSERT_TRUE(archive.MakeDirectory("a"));
    ASSERT_TRUE(archive.ChangeDirectory("a"));
    ASSERT_TRUE(archive.MakeDirectory("B"));
    // Created as "B" and entered as "b": names match without regard to case.
    ASSERT_TRUE(archive.ChangeDirectory("b"));
    ASSERT_TRUE(AddText(archive, "leaf.txt", "leaf\n"));
    ASSERT_TRUE(archive.ChangeDirectory("/"));
    ASSERT_TRUE(AddText(archive, "top.txt", "top\n"));

    struct Case {
        const char* start;
        const char* path;
        bool ok;
        const char* after;
    };
    // The current path repeats the spelling that was asked for, not the stored one: the directory
    // is stored as B, yet "A/B" gives /A/B/ and "a\\b" gives /a/b/. Doubled and trailing slashes
    // collapse, and a refused change leaves the starting path.
    const Case cases[] = {
        {"/", "a", true, "/a/"},
        {"/", "A/B", true, "/A/B/"},
        {"/", "a\\b", true, "/a/b/"},
        {"/", "//a//b//", true, "/a/b/"},
        {"/a/b/", "..", true, "/a/"},
        {"/a/b/", "../..", true, "/"},
        {"/a/b/", "/", true, "/"},
        {"/a/b/", ".", true, "/a/b/"},
        {"/a/", "./b/.", true, "/a/b/"},
        {"/a/", "\\b", true, "/a/b/"},       // a leading backslash is relative
        {"/a/", "/b", false, "/a/"},
        {"/", "..", false, "/"},             // the root has no ".."
        {"/", "top.txt", false, "/"},        // a file cannot be entered
        {"/", "a/b/leaf.txt", false, "/"},
        {"/", "missing", false, "/"},
        {"/a/", "", true, "/a/"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(archive.ChangeDirectory(c.start)) << c.start;
        // Kept to show that a refused change leaves the loaded directory alone as well as the path
        // text; the two could otherwise drift apart.
        const std::vector<std::string> before = ListingNames(archive);
        EXPECT_EQ(c.ok, archive.ChangeDirectory(c.path)) << c.start << " then " << c.path;
        EXPECT_STREQ(c.after, archive.CurrentPath()) << c.start << " then " << c.path;
        if (!c.ok) EXPECT_EQ(before, ListingNames(archive)) << c.path;
    }
    ASSERT_TRUE(archive.ChangeDirectory("/a/b"));
    // A subdirectory lists both "." and "..", whereas the root lists only ".".
    EXPECT_EQ((std::vector<std::string>{".", "..", "leaf.txt"}), ListingNames(archive));
}

TEST_F(ArchiveAccess, PathsAndCurrentPathStayWithinTheirLimit) {
    const std::string name(100, 'd');
    ASSERT_TRUE(archive.MakeDirectory(name.c_str()));
    ASSERT_TRUE(archive.ChangeDirectory(name.c_str()));
    ASSERT_TRUE(archive.MakeDirectory(name.c_str()));
    ASSERT_TRUE(archive.ChangeDirectory(name.c_str()));  // "/" + 2 x 101 = 203 bytes
    // Creating the third level still works, since only entering it would lengthen the current
    // path, from 203 to 304 bytes.
    ASSERT_TRUE(archive.MakeDirectory(name.c_str()));
    EXPECT_FALSE(archive.ChangeDirectory(name.c_str()));  // 304 bytes would not fit
    EXPECT_EQ(ArchiveFault::PathTooLong, archive.LastFault());
    // The refused change has not left a half-extended path behind.
    EXPECT_EQ(203u, std::strlen(archive.CurrentPath()));
    EXPECT_FALSE(archive.ChangeDirectory(("/" + std::string(300, 'x')).c_str()));
    EXPECT_EQ(nullptr, archive.OpenEntry(std::string(300, 'x').c_str()));
}

TEST_F(ArchiveAccess, NamesAreCutTo255Bytes) {
    const std::string longName(300, 'n');
    ASSERT_TRUE(AddText(archive, longName.c_str(), "long\n"));
    // New entries go to the end of the listing, so the file just added is the last one.
    EXPECT_EQ(std::string(255, 'n'), ListingNames(archive).back());
    // Lookups cut the name in the same way, so the full 300 bytes still find the entry stored
    // under 255.
    EXPECT_TRUE(archive.Exists(longName.c_str()));
    EXPECT_TRUE(archive.MakeDirectory((std::string(255, 'n') + "zzz").c_str()));  // exists after the cut
    // Only "." and the file: MakeDirectory found the cut name taken and reported success without
    // adding anything.
    EXPECT_EQ(2u, archive.GetListing().size());
}

TEST_F(ArchiveAccess, AddFileCases) {
    const Bytes stored = Deflate("content");
    const auto size = static_cast<std::int32_t>(stored.size());
    const std::uintmax_t before = ReadBytes(path).size();
    // A size of zero or less counts as success but stores nothing. The file size is compared after
    // a Flush so that a pending write would show.
    EXPECT_TRUE(archive.AddFile("empty", stored.data(), 0, 0));
    EXPECT_TRUE(archive.AddFile("negative", stored.data(), -5, 0));
    ASSERT_TRUE(archive.Flush());
    EXPECT_EQ(before, ReadBytes(path).size());
    EXPECT_FALSE(archive.Exists("empty"));

    EXPECT_TRUE(archive.AddFile("dir/sub/file.bin", stored.data(), size, 7));  // the base name, here
    EXPECT_TRUE(archive.Exists("file.bin"));
    // The name is taken whatever its case, and a second file does not replace the first; a caller
    // has to Remove the old one before adding.
    EXPECT_FALSE(archive.AddFile("FILE.BIN", stored.data(), size, 7));
    EXPECT_EQ(ArchiveFault::NameTaken, archive.LastFault());
    ASSERT_TRUE(archive.MakeDirectory("d"));
    // Files and directories share one set of names, so a directory blocks a file too.
    EXPECT_FALSE(archive.AddFile("d", stored.data(), size, 7));
    for (const char* bad : {"", ".", "..", "trailing/"}) {
        const bool added = archive.AddFile(bad, stored.data(), size, 7);
        if (std::strcmp(bad, "trailing/") == 0) {
            EXPECT_TRUE(added) << "the base name of trailing/ is trailing";
        } else {
            EXPECT_FALSE(added) << '"' << bad << '"';
        }
    }
    EXPECT_EQ((std::vector<std::string>{".", "file.bin", "d", "trailing"}), ListingNames(archive));
}

TEST_F(ArchiveAccess, MakeDirectoryCases) {
    ASSERT_TRUE(AddText(archive, "taken", "file\n"));
    ASSERT_TRUE(archive.Flush());
    const std::size_t before = ReadBytes(path).size();
    // Any existing entry of that name counts as success, even a file. True therefore does not
    // promise a directory that can be entered, as the failing ChangeDirectory below shows.
    EXPECT_TRUE(archive.MakeDirectory("taken"));
    EXPECT_TRUE(archive.MakeDirectory("TAKEN"));
    EXPECT_TRUE(archive.MakeDirectory("."));
    ASSERT_TRUE(archive.Flush());
    EXPECT_EQ(before, ReadBytes(path).size());
    EXPECT_FALSE(archive.ChangeDirectory("taken"));

    // Names that would break the tree are refused rather than written.
    EXPECT_FALSE(archive.MakeDirectory(".."));
    EXPECT_FALSE(archive.MakeDirectory(""));
    EXPECT_FALSE(archive.MakeDirectory("a/b"));
    EXPECT_FALSE(archive.MakeDirectory("a\\b"));
    ASSERT_TRUE(archive.Flush());
    EXPECT_EQ(before, ReadBytes(path).size());

    ASSERT_TRUE(archive.MakeDirectory("new"));
    // FileSize already counts the 828 bytes of the new directory, although no Flush is called in
    // between.
    EXPECT_EQ(before + 828, archive.FileSize());
    ASSERT_TRUE(archive.ChangeDirectory("new"));
    // The root has no ".." entry and refused this name above; in a subdirectory the entry is
    // there, so the call succeeds like it does for any other existing name.
    EXPECT_TRUE(archive.MakeDirectory(".."));  // exists here
}

TEST_F(ArchiveAccess, RemoveCases) {
    ASSERT_TRUE(AddText(archive, "one", "1\n"));
    ASSERT_TRUE(AddText(archive, "two", "2\n"));
    ASSERT_TRUE(AddText(archive, "three", "3\n"));
    EXPECT_FALSE(archive.Remove("."));
    EXPECT_FALSE(archive.Remove(".."));
    // Removing a name that is not there is a success, so callers can remove before adding without
    // looking first.
    EXPECT_TRUE(archive.Remove("missing"));
    EXPECT_TRUE(archive.Remove("TWO"));
    EXPECT_EQ((std::vector<std::string>{".", "one", "three"}), ListingNames(archive));
    EXPECT_TRUE(archive.Remove("three"));  // the last entry: "one" ends the chain again
    // Added after the last entry was removed, so it must be linked behind "one"; a stale link to
    // "three" would lose it when the file is read again.
    ASSERT_TRUE(AddText(archive, "four", "4\n"));
    ASSERT_TRUE(archive.Flush());

    // What is on disk agrees with the listing in memory.
    ResourceArchive again;
    // A second object reads the directory from the file itself, which is why the Flush has to come
    // first.
    ASSERT_TRUE(again.Open(path.c_str()));
    EXPECT_EQ((std::vector<std::string>{".", "one", "four"}), ListingNames(again));
    EXPECT_EQ("4\n", EntryText(again, "four").value_or("?"));
    EXPECT_FALSE(EntryText(again, "two").has_value());
}

TEST_F(ArchiveAccess, RemovedDirectoryTakesItsSubtree) {
    ASSERT_TRUE(archive.MakeDirectory("d"));
    ASSERT_TRUE(archive.ChangeDirectory("d"));
    ASSERT_TRUE(AddText(archive, "inside", "x\n"));
    // Remove works on names in the current directory, so the test steps back to the parent of "d"
    // first.
    ASSERT_TRUE(archive.ChangeDirectory(".."));
    ASSERT_TRUE(archive.Remove("d"));
    EXPECT_FALSE(archive.ChangeDirectory("d"));
    EXPECT_EQ(nullptr, archive.OpenEntry("d/inside"));
}

TEST_F(ArchiveAccess, ReplacingAFileLeavesTheOldOneAsDeadSpace) {
    ASSERT_TRUE(AddText(archive, "UpdaterMsg.dat", "old text\n"));
    ASSERT_TRUE(AddText(archive, "other", "other\n"));
    const std::uint32_t oldOffset = OffsetOf(archive, "UpdaterMsg.dat");
    ASSERT_TRUE(archive.Remove("UpdaterMsg.dat"));
    ASSERT_TRUE(AddText(archive, "UpdaterMsg.dat", "new text\n"));
    ASSERT_TRUE(archive.Flush());
    EXPECT_EQ((std::vector<std::string>{".", "other", "UpdaterMsg.dat"}), ListingNames(archive));
    // The new record is appended behind the old one; the space of the removed file is not used
    // again.
    EXPECT_GT(OffsetOf(archive, "UpdaterMsg.dat"), oldOffset);
    const Bytes bytes = ReadBytes(path);
    // The name begins 4 bytes into the record, and 15 is its 14 characters plus the terminating
    // zero. Removing a file only unlinks it and does not wipe its bytes.
    EXPECT_EQ(0, std::memcmp(bytes.data() + oldOffset + 4, "UpdaterMsg.dat", 15));  // still there
    EXPECT_EQ("new text\n", EntryText(archive, "updatermsg.dat").value_or("?"));
}

TEST_F(ArchiveAccess, EightSlotsAndTheLowestFreeOneIsReused) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(AddText(archive, ("f" + std::to_string(i)).c_str(), "data\n"));
    ArchiveEntry* handles[8];
    // Eight handles over three files, so f0 is open three times at once: a slot belongs to an
    // opening, not to a file.
    for (int i = 0; i < 8; ++i) {
        handles[i] = archive.OpenEntry(("f" + std::to_string(i % 3)).c_str());
        ASSERT_NE(nullptr, handles[i]) << i;
    }
    EXPECT_EQ(nullptr, archive.OpenEntry("f0"));
    EXPECT_EQ(ArchiveFault::NoFreeSlot, archive.LastFault());
    archive.CloseEntry(handles[5]);
    archive.CloseEntry(handles[2]);
    // Slot 5 was released first and slot 2 last, then 2 is handed out before 5. Closing in that
    // order alone would not tell lowest-first from last-released-first, but the table refilled
    // after Close below starts at slot 0 as well.
    EXPECT_EQ(handles[2], archive.OpenEntry("f1"));
    EXPECT_EQ(handles[5], archive.OpenEntryRaw("f1"));
    EXPECT_EQ(nullptr, archive.OpenEntry("f1"));

    // Close releases every slot, also those never closed.
    archive.Close();
    // The slots live in the archive object, so old handles can still be read after Close: their
    // data is released and their names are emptied.
    EXPECT_EQ(nullptr, handles[0]->data.get());
    EXPECT_EQ('\0', handles[7]->record.name[0]);
    archive.CloseEntry(handles[1]);  // harmless once closed
    ASSERT_TRUE(archive.Open(path.c_str()));
    // After reopening, the same eight addresses come back in order, so a handle kept from before
    // Close now refers to a new opening.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(handles[i], archive.OpenEntry("f0")) << i;
}

TEST_F(ArchiveAccess, OpenEntryGivesInflatedOrStoredBytes) {
    const std::string text = "line one\nline two\n";
    ASSERT_TRUE(AddText(archive, "UpdaterMsg.dat", text));
    ArchiveEntry* inflated = archive.OpenEntry("updatermsg.dat");
    ASSERT_NE(nullptr, inflated);
    // The size of an inflated entry is that of the text, while the raw entry below reports the
    // length of the deflated bytes.
    EXPECT_EQ(static_cast<std::int32_t>(text.size()), inflated->size);
    EXPECT_EQ(0, inflated->position);
    EXPECT_STREQ("UpdaterMsg.dat", inflated->record.name);
    // A next of 0 ends the chain, and this is the last entry of its directory.
    EXPECT_EQ(0u, inflated->record.next);

    ArchiveEntry* raw = archive.OpenEntryRaw("UPDATERMSG.DAT");
    ASSERT_NE(nullptr, raw);
    EXPECT_EQ(Deflate(text), Bytes(raw->data.get(), raw->data.get() + raw->size));

    // One byte more than is read, zeroed, because Read adds no terminator for the string
    // comparison.
    char part[5] = {};
    EXPECT_EQ(4, inflated->Read(part, 4));
    EXPECT_STREQ("line", part);
    std::string rest(64, '\0');
    // A read past the end is cut to what is left: of 18 bytes 4 are gone, so asking for 64 returns
    // 14, and the next call returns 0.
    EXPECT_EQ(static_cast<std::int32_t>(text.size()) - 4, inflated->Read(rest.data(), 64));
    EXPECT_EQ(0, inflated->Read(rest.data(), 64));
    archive.CloseEntry(inflated);
    archive.CloseEntry(raw);
}

TEST_F(ArchiveAccess, OpenEntryWithAMissingDirectoryLeavesTheCurrentOneAlone) {
    ASSERT_TRUE(AddText(archive, "same.txt", "root\n"));
    ASSERT_TRUE(archive.MakeDirectory("d"));
    ASSERT_TRUE(archive.ChangeDirectory("d"));
    ASSERT_TRUE(AddText(archive, "inner.txt", "inner\n"));
    // The same name is now a file in the root and a directory in /d, so a lookup that ends up in
    // the wrong directory gives a visibly different result.
    ASSERT_TRUE(archive.MakeDirectory("same.txt"));
    ASSERT_TRUE(archive.ChangeDirectory("/"));

    struct Case {
        const char* start;
        const char* path;
        const char* text;  // nullptr: none
    };
    // The first two cases would find the root's same.txt if a failed step into a directory were
    // ignored and the last part looked up where the archive stands.
    const Case cases[] = {
        {"/", "missing/same.txt", nullptr},
        {"/", "same.txt/same.txt", nullptr},
        {"/", "d/inner.txt", "inner\n"},
        {"/", "/d/inner.txt", "inner\n"},
        {"/d/", "inner.txt", "inner\n"},
        {"/d/", "../same.txt", "root\n"},
        {"/d/", "/same.txt", "root\n"},
        {"/d/", "same.txt", nullptr},  // a directory of that name is passed over
        {"/d/", "inner.txt/", "inner\n"},
        {"/", "d", nullptr},
        {"/", "", nullptr},
        {"/", "/", nullptr},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(archive.ChangeDirectory(c.start));
        const auto names = ListingNames(archive);
        const auto text = EntryText(archive, c.path);
        EXPECT_EQ(c.text != nullptr, text.has_value()) << c.start << " " << c.path;
        if (c.text != nullptr && text) EXPECT_EQ(c.text, *text) << c.path;
        // Opening by path may pass through other directories, but both the current path and its
        // listing must be as before, on success and on failure.
        EXPECT_STREQ(c.start, archive.CurrentPath()) << c.path;
        EXPECT_EQ(names, ListingNames(archive)) << c.path;
    }
}

TEST(ArchiveReadLine, FollowsTheLineRules) {
    struct Case {
        const char* what;
        std::string data;
        std::int32_t maxChars;
        std::vector<std::string> lines;  // returned before the first none
    };
    // The maximum counts the line feed but not the terminating zero: 510 characters and "\n" make
    // 511 and pass, one more is refused. Whatever the caller allows, 2047 is the ceiling, so 2046
    // characters and "\n" pass with a maximum of 5000 and 2047 do not. A lone "\n" returns null
    // just like the end of the data, while "\r\n" is returned as a line.
    const Case cases[] = {
        {"two terminated lines", "a\nbc\n", 511, {"a\n", "bc\n"}},
        {"an unterminated last line", "first\nsecond", 511, {"first\n"}},
        {"an empty LF line ends the reading", "first\n\nthird\n", 511, {"first\n"}},
        {"an empty CR-LF line is a line", "first\r\n\r\nthird\r\n", 511, {"first\r\n", "\r\n", "third\r\n"}},
        {"a leading empty line", "\nlater\n", 511, {}},
        {"nothing at all", "", 511, {}},
        {"a line that fills the maximum", std::string(510, 'x') + "\n", 511, {std::string(510, 'x') + "\n"}},
        {"a line one longer than the maximum", std::string(511, 'x') + "\nnext\n", 511, {}},
        {"a tiny maximum", "ab\n", 2, {}},
        {"a maximum beyond the work buffer", std::string(2046, 'y') + "\n", 5000, {std::string(2046, 'y') + "\n"}},
        {"a line longer than the work buffer", std::string(2047, 'y') + "\n", 5000, {}},
        {"bytes after a zero", std::string("a\0b\n", 4), 511, {std::string("a\0b\n", 4)}},
    };
    TempDir dir;
    const std::string path = dir.Path("lines.cvf");
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(path.c_str()));
    int n = 0;
    for (const Case& c : cases) {
        // Each case needs its own name, because adding a name that is taken fails.
        const std::string name = "text" + std::to_string(n++);
        ASSERT_TRUE(AddText(archive, name.c_str(), c.data)) << c.what;
        ArchiveEntry* entry = archive.OpenEntry(name.c_str());
        ASSERT_NE(nullptr, entry) << c.what;
        // Room for the longest line plus its zero. The '#' filling makes sure that a zero found
        // behind a line was written by ReadLine.
        std::vector<char> buffer(static_cast<std::size_t>(std::max(c.maxChars, 2047)) + 1, '#');
        std::vector<std::string> lines;
        while (char* line = entry->ReadLine(buffer.data(), c.maxChars)) {
            EXPECT_EQ(buffer.data(), line);
            // The end is found by the line feed, not by strlen, since a line may contain a zero
            // byte, as the last case does.
            std::size_t end = 0;
            while (line[end] != '\n') ++end;
            lines.emplace_back(line, end + 1);
            EXPECT_EQ('\0', line[end + 1]);
        }
        EXPECT_EQ(c.lines, lines) << c.what;
        archive.CloseEntry(entry);
    }
}

TEST(ArchiveReadLine, ConsumesTheCharactersOfARefusedLine) {
    TempDir dir;
    const std::string path = dir.Path("lines.cvf");
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(path.c_str()));
    ASSERT_TRUE(AddText(archive, "t", "abcdef\nok\n"));
    ArchiveEntry* entry = archive.OpenEntry("t");
    ASSERT_NE(nullptr, entry);
    char buffer[8];
    // Three characters are read without meeting a line feed, so the line is refused, but they stay
    // consumed.
    EXPECT_EQ(nullptr, entry->ReadLine(buffer, 3));
    EXPECT_EQ(3, entry->position);
    // Reading goes on in the middle of the refused line. A caller that continues after a null gets
    // its remainder as if it were a line of its own.
    EXPECT_STREQ("def\n", entry->ReadLine(buffer, 7));
    EXPECT_STREQ("ok\n", entry->ReadLine(buffer, 7));
    EXPECT_EQ(nullptr, entry->ReadLine(buffer, 7));
}

}  // namespace
}  // namespace quiv::test
