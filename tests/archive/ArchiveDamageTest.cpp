// Damaged archives: every damage is made by hand in an archive that was sound,
// and every operation must then fail the way a missing entry fails, without
// hanging, crashing or reading outside the file.

#include "ArchiveTestSupport.h"
#include "TempDir.h"

#include <functional>

namespace quiv::test {
namespace {

// Byte offsets of fields inside one 276-byte record. The kind sits at 0 and the name takes 256
// bytes from 4, so the stored size starts at 260; a file's stored bytes begin right after the
// record, at 276.
constexpr std::uint32_t kStored = 260, kUnpacked = 264, kFirstChild = 268, kNext = 272;

// The fields stand in the order in which the loop below asks for them, so a braced row in the
// table reads left to right as the course of one case.
struct Outcome {
    bool open;
    bool enterSub;
    bool openA;
    // Kept apart from openA because a raw open does not inflate: a wrong unpacked size or a broken
    // zlib stream fails openA and still leaves this true.
    bool openARaw;
    bool openB;
    // Copying and merging depend on readable listings and stored ranges, not on streams that
    // inflate, so a broken zlib trailer in a.txt still expects true here and in merge.
    bool copy;
    bool merge;
};

struct DamageCase {
    const char* what;
    // Changes its own copy of the bytes. The offsets in the layout are those of the sound archive.
    std::function<void(Bytes&, const Layout&)> damage;
    Outcome expected;
};

TEST(ArchiveDamage, EveryDamageFailsCleanly) {
    const Outcome sound{true, true, true, true, true, true, true};
    const Outcome unreadableRoot{false, false, false, false, false, false, false};
    const std::uint32_t beyond = 0x7FFFFF00;
    const DamageCase cases[] = {
        {"nothing", [](Bytes&, const Layout&) {}, sound},
        {"root chain points beyond the end",
         [&](Bytes& f, const Layout& l) { PutLE32(f, l.a + kNext, beyond); }, unreadableRoot},
        {"root chain points into the last bytes",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.c + kNext, static_cast<std::uint32_t>(f.size()) - 100); },
         unreadableRoot},
        {"root chain points into the signature",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.c + kNext, 4); }, unreadableRoot},
        {"root chain comes back to its head",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.c + kNext, 12); }, unreadableRoot},
        {"root chain comes back to itself",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.c + kNext, l.c); }, unreadableRoot},
        {"a name without a terminator",
         [](Bytes& f, const Layout& l) { std::memset(f.data() + l.c + 4, 'n', 256); }, unreadableRoot},
        {"a directory's listing beyond the end",
         [&](Bytes& f, const Layout& l) { PutLE32(f, l.sub + kFirstChild, beyond); },
         {true, false, true, true, false, false, false}},
        {"a subdirectory chain with a cycle",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.b + kNext, l.subHead); },
         {true, false, true, true, false, false, false}},
        {"a subdirectory whose listing is the root's",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.sub + kFirstChild, 12); },
         {true, true, true, true, false, false, false}},
        {"a stored size beyond the end",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.a + kStored, static_cast<std::uint32_t>(f.size())); },
         {true, true, false, false, true, false, false}},
        {"a negative stored size",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.a + kStored, 0xFFFFFFF0u); },
         {true, true, false, false, true, false, false}},
        {"an absurd unpacked size",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.a + kUnpacked, 0x7FFFFFFF); },
         {true, true, false, true, true, true, true}},
        {"a negative unpacked size",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.a + kUnpacked, 0x80000000u); },
         {true, true, false, true, true, true, true}},
        {"an unpacked size smaller than the stream",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.a + kUnpacked, 3); },
         {true, true, false, true, true, true, true}},
        {"a broken zlib trailer",
         [](Bytes& f, const Layout& l) { f[l.a + 276 + static_cast<std::uint32_t>(l.aStored) - 1] ^= 0x55; },
         {true, true, false, true, true, true, true}},
        {"a zlib header that is no header",
         [](Bytes& f, const Layout& l) { f[l.a + 276] = 0xFF; }, {true, true, false, true, true, true, true}},
        {"a record kind that is neither file nor directory",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.a + 0, 7); },
         {true, true, false, false, true, true, true}},
        {"a file record turned into a directory",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.c + 0, 0); },
         {true, true, true, true, true, false, false}},
        {"a directory turned into a file",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.sub + 0, 1); },
         {true, false, true, true, false, true, true}},
        {"a file name with a separator",
         [](Bytes& f, const Layout& l) { f[l.a + 5] = '/'; }, {true, true, false, false, true, false, false}},
        {"a cut-off file",
         [](Bytes& f, const Layout& l) { f.resize(l.b + 276 + 10); }, unreadableRoot},
        {"the last file cut short",
         [](Bytes& f, const Layout&) { f.resize(f.size() - 3); }, {true, true, true, true, true, false, false}},
    };

    TempDir dir;
    const std::string soundPath = dir.Path("sound.cvf");
    const Layout layout = BuildLayout(soundPath);
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.Path("damaged.cvf");
        WriteDamaged(path, layout, c.damage);

        ResourceArchive archive;
        EXPECT_EQ(c.expected.open, archive.Open(path.c_str()));
        EXPECT_EQ(c.expected.enterSub, archive.ChangeDirectory("/sub"));
        archive.ChangeDirectory("/");
        EXPECT_EQ(c.expected.openA, EntryText(archive, "a.txt").has_value());
        ArchiveEntry* raw = archive.OpenEntryRaw("a.txt");
        EXPECT_EQ(c.expected.openARaw, raw != nullptr);
        archive.CloseEntry(raw);
        EXPECT_EQ(c.expected.openB, EntryText(archive, "/sub/b.txt").has_value());
        if (archive.IsOpen()) EXPECT_STREQ("/", archive.CurrentPath());

        const std::string copy = dir.Path("copy.cvf");
        EXPECT_EQ(c.expected.copy, archive.CopyTo(copy.c_str()));

        const std::string target = dir.Path("target.cvf");
        ASSERT_TRUE(ResourceArchive::Create(target.c_str()));
        EXPECT_EQ(c.expected.merge, archive.MergeInto(target.c_str()));
        // Whatever the merge managed is readable.
        ResourceArchive merged;
        EXPECT_TRUE(merged.Open(target.c_str()));

        // The damaged archive as a destination: a merge into it either works
        // or fails, and never reaches outside the file.
        archive.Close();
        ResourceArchive patch;
        ASSERT_TRUE(patch.Open(soundPath.c_str()));
        patch.MergeInto(path.c_str());
    }
}

TEST(ArchiveDamage, SharedListingsAreWalkedOnce) {
    // Two directories whose records lead to the same listing: a rebuild would
    // copy it twice, and chains of such pairs would double the work each level.
    TempDir dir;
    const std::string path = dir.Path("shared.cvf");
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    // Declared outside the block because they are needed after the archive in it is gone; the file
    // is patched only then.
    std::uint32_t firstHead = 0, second = 0;
    {
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(path.c_str()));
        ASSERT_TRUE(archive.MakeDirectory("one"));
        ASSERT_TRUE(archive.MakeDirectory("two"));
        ASSERT_TRUE(archive.ChangeDirectory("one"));
        // The "." record is the head of a listing, so its offset is what a directory's first-child
        // field holds.
        firstHead = OffsetOf(archive, ".");
        ASSERT_TRUE(archive.ChangeDirectory("/"));
        second = OffsetOf(archive, "two");
    }
    Bytes bytes = ReadBytes(path);
    // "one" takes the bytes 288 to 1115 with its own record, "." and "..", so "two" starts at 1116
    // and this writes 564 at 1384. The listing made for "two" is no longer reached.
    PutLE32(bytes, second + kFirstChild, firstHead);
    WriteBytes(path, bytes);
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(path.c_str()));
    // Entering works because the shared listing is sound in itself; only a walk of the whole tree
    // meets it twice.
    EXPECT_TRUE(archive.ChangeDirectory("two"));
    EXPECT_FALSE(archive.CopyTo(dir.Path("copy.cvf").c_str()));
    EXPECT_EQ(ArchiveFault::TreeCycle, archive.LastFault());
}

TEST(ArchiveDamage, ADeepSelfReferenceStopsAtThePathLimit) {
    // A directory whose listing is its own parent's can be entered again and
    // again; the current path's limit ends it.
    TempDir dir;
    const std::string path = dir.Path("loop.cvf");
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    std::uint32_t loop = 0;
    {
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(path.c_str()));
        ASSERT_TRUE(archive.MakeDirectory("x"));
        loop = OffsetOf(archive, "x");
    }
    Bytes bytes = ReadBytes(path);
    // 12 is the offset of the root record, so entering "x" leads to the root's listing, which
    // contains "x" again.
    PutLE32(bytes, loop + kFirstChild, 12);
    WriteBytes(path, bytes);
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(path.c_str()));
    // Counts the successful steps. The bound of 1000 in the loop ends the test even if no limit
    // ever stops it, and the expected count then fails.
    int depth = 0;
    while (archive.ChangeDirectory("x") && depth < 1000) ++depth;
    // Each level adds two characters to the path, the name and a separator, so 129 levels add 258
    // and the next step is refused.
    EXPECT_EQ(129, depth);
    EXPECT_EQ(ArchiveFault::PathTooLong, archive.LastFault());
}

}  // namespace
}  // namespace quiv::test
