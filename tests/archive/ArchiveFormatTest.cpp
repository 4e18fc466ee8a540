// The bytes that ResourceArchive writes, and how it recognises and names
// things, checked against records spelled out field by field.

#include "ArchiveTestSupport.h"
#include "TempDir.h"

namespace quiv::test {
namespace {

TEST(ArchiveFormat, NewArchiveIsSignatureAndRootRecord) {
    TempDir dir;
    const std::string path = dir.Path("new.cvf");
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    // 12 bytes of signature and one record of 276 make 288. The root's first-child field holds 12,
    // its own offset, because "." is the head of the listing it stands for.
    EXPECT_EQ(Concat({Signature(), Record(0, ".", 0, 0, 12, 0)}), ReadBytes(path));

    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(path.c_str()));
    EXPECT_EQ(std::vector<std::string>{"."}, ListingNames(archive));
    EXPECT_STREQ("/", archive.CurrentPath());
}

TEST(ArchiveFormat, CreateTruncatesAnExistingFile) {
    TempDir dir;
    const std::string path = dir.Path("old.cvf");
    // Longer than a new archive, so bytes left over from the old file would show in the size.
    WriteBytes(path, Bytes(5000, 0xAB));
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    EXPECT_EQ(288u, ReadBytes(path).size());
}

TEST(ArchiveFormat, FirstDirectoryAppendsThreeLinkedRecords) {
    TempDir dir;
    const std::string path = dir.Path("a.cvf");
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    {
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(path.c_str()));
        ASSERT_TRUE(archive.MakeDirectory("Data"));
        EXPECT_STREQ("/", archive.CurrentPath());
        EXPECT_EQ((std::vector<std::string>{".", "Data"}), ListingNames(archive));
    }
    // The new directory's record goes to 288, its "." to 564 and its ".." to 840. The root's next
    // field changes from 0 to 288 to link it in. "Data" and its "." both name 564 as the listing,
    // while ".." names the parent's listing at 12.
    EXPECT_EQ(Concat({Signature(), Record(0, ".", 0, 0, 12, 288), Record(0, "Data", 0, 0, 564, 0),
                      Record(0, ".", 0, 0, 564, 840), Record(0, "..", 0, 0, 12, 0)}),
              ReadBytes(path));
}

TEST(ArchiveFormat, FirstFileIsRecordThenStoredBytes) {
    TempDir dir;
    const std::string path = dir.Path("a.cvf");
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    const Bytes stored = Deflate("hello, archive\n");
    {
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(path.c_str()));
        // AddFile takes bytes that are already deflated. The 15 is the length of the text before
        // packing, and it is stored as given.
        ASSERT_TRUE(archive.AddFile("greeting.txt", stored.data(), static_cast<std::int32_t>(stored.size()), 15));
    }
    const auto size = static_cast<std::int32_t>(stored.size());
    EXPECT_EQ(Concat({Signature(), Record(0, ".", 0, 0, 12, 288), Record(1, "greeting.txt", size, 15, 0, 0), stored}),
              ReadBytes(path));
}

TEST(ArchiveFormat, NestedEntriesLinkIntoTheirOwnListing) {
    TempDir dir;
    const std::string path = dir.Path("a.cvf");
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    const Bytes stored = Deflate("x");
    const auto size = static_cast<std::int32_t>(stored.size());
    {
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(path.c_str()));
        ASSERT_TRUE(archive.MakeDirectory("d"));
        ASSERT_TRUE(archive.ChangeDirectory("d"));
        ASSERT_TRUE(archive.AddFile("f", stored.data(), size, 1));
        ASSERT_TRUE(archive.MakeDirectory("e"));
        // Back in the root, so that "g" joins the root's listing although its bytes land after
        // everything in "d".
        ASSERT_TRUE(archive.ChangeDirectory(".."));
        ASSERT_TRUE(archive.AddFile("g", stored.data(), size, 1));
    }
    // A file takes 276 bytes plus its stored bytes, a directory 828 for its three records. "f"
    // follows the 1116 bytes of signature, root and "d".
    const std::uint32_t f = 1116, e = f + 276 + static_cast<std::uint32_t>(size), g = e + 828;
    // File order and list order differ. The root's chain runs 12, 288, g and skips all that lies
    // between, while the chain of "d" runs 564, 840, f, e. Adding an entry rewrites the next field
    // of the last record in its own listing.
    EXPECT_EQ(Concat({Signature(), Record(0, ".", 0, 0, 12, 288),      // root
                      Record(0, "d", 0, 0, 564, g),                     // 288
                      Record(0, ".", 0, 0, 564, 840),                   // 564
                      Record(0, "..", 0, 0, 12, f),                     // 840
                      Record(1, "f", size, 1, 0, e), stored,            // 1116
                      Record(0, "e", 0, 0, e + 276, 0),                 // e
                      Record(0, ".", 0, 0, e + 276, e + 552),           //
                      Record(0, "..", 0, 0, 564, 0),                    //
                      Record(1, "g", size, 1, 0, 0), stored}),          // g
              ReadBytes(path));
}

TEST(ArchiveFormat, RecognisesOnlyTheExactSignature) {
    struct Case {
        const char* what;
        // The contents of the whole file, not just its first bytes.
        Bytes head;
        bool isArchive;
    };
    const Bytes root = Record(0, ".", 0, 0, 12, 0);
    const Bytes signature = Signature();
    // The length is passed because the literals contain zero bytes, at which a plain string
    // conversion would stop. A valid root record follows, so only the signature can decide the
    // result.
    auto withHead = [&](const char* head, std::size_t length) {
        return Concat({Bytes(head, head + length), root});
    };
    const Case cases[] = {
        {"the signature", withHead("SFILESYSTEM\0", 12), true},
        {"a non-zero twelfth byte", withHead("SFILESYSTEMX", 12), false},
        {"small letters", withHead("sfilesystem\0", 12), false},
        {"a different letter", withHead("SFILESYSTEN\0", 12), false},
        {"a shorter word", withHead("SFILESYS\0\0\0\0", 12), false},
        {"the signature alone, no root record", signature, false},
        {"an empty file", Bytes(), false},
        {"eleven letters and nothing more", Bytes(signature.begin(), signature.begin() + 11), false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.Path("sig.cvf");
        WriteBytes(path, c.head);
        ResourceArchive archive;
        EXPECT_EQ(c.isArchive, archive.Open(path.c_str())) << c.what;
        // A refused Open must not leave the object in an open state.
        EXPECT_EQ(c.isArchive, archive.IsOpen()) << c.what;
    }
}

TEST(ArchiveFormat, NamesCompareCaseInsensitivelyOverAsciiLettersOnly) {
    TempDir dir;
    const std::string path = dir.Path("names.cvf");
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(path.c_str()));
    // Stored in small letters, so the lookups with capitals below depend on folding.
    ASSERT_TRUE(AddText(archive, "updatermsg.dat", "one\n"));
    ASSERT_TRUE(AddText(archive, "\xB0\xA1.txt", "two\n"));     // two bytes of a double-byte letter
    ASSERT_TRUE(AddText(archive, "\xC3\xA9t\xC3\xA9", "three\n"));

    struct Case {
        const char* lookup;
        bool found;
    };
    // Folding by setting bit 0x20 in every byte would turn 0x90 into 0xB0 and 0x81 into 0xA1, and
    // the two rows with those bytes would wrongly match. In the last row only the "T" between the
    // two-byte letters is folded.
    const Case cases[] = {
        {"UpdaterMsg.dat", true},
        {"UPDATERMSG.DAT", true},
        {"updatermsg.dat", true},
        {"updatermsg.da", false},
        {"\xB0\xA1.TXT", true},
        {"\x90\xA1.txt", false},     // 0xB0 and 0x90 differ by 32, as 'a' and 'A' do
        {"\xB0\x81.txt", false},
        {"\xC3\x89T\xC3\x89", false},  // what a code page would call the capital of the same letter
        {"\xC3\xA9T\xC3\xA9", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.found, archive.Exists(c.lookup)) << c.lookup;
        // Exists and opening must agree on each name, so both follow the same comparison rule.
        EXPECT_EQ(c.found, EntryText(archive, c.lookup).has_value()) << c.lookup;
    }
    // A second entry whose name differs only in case is a collision.
    EXPECT_FALSE(AddText(archive, "UPDATERMSG.DAT", "again\n"));
}

TEST(ArchiveFormat, PathFunctions) {
    struct Case {
        const char* path;
        const char* base;
        const char* dir;
    };
    // Trailing separators are dropped before the split, so "a//b//" gives "b" and "a//". The
    // separators inside the directory part stay as written, doubled or mixed, and the last one is
    // kept. A path of nothing but a separator gives two empty strings.
    const Case cases[] = {
        {"", "", ""},
        {"name", "name", ""},
        {"/name", "name", "/"},
        {"a/b/c.txt", "c.txt", "a/b/"},
        {"a\\b\\c.txt", "c.txt", "a\\b\\"},
        {"a/b/", "b", "a/"},
        {"a//b//", "b", "a//"},
        {"/", "", ""},
        {"mixed\\sep/last", "last", "mixed\\sep/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.base, ResourceArchive::BaseName(c.path)) << c.path;
        EXPECT_EQ(c.dir, ResourceArchive::DirName(c.path)) << c.path;
    }
    // A base name is cut to 255 characters, which with its terminator fills the 256-byte name
    // field of a record.
    EXPECT_EQ(std::string(255, 'n'), ResourceArchive::BaseName(("d/" + std::string(300, 'n')).c_str()));
}

}  // namespace
}  // namespace quiv::test
