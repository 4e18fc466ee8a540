// The whole-archive check that cvftool verify and the launcher's patch check
// share: it must find damage anywhere in the tree, and finish on trees whose
// directories lead back into listings already walked.

#include "ArchiveTestSupport.h"
#include "TempDir.h"

#include <functional>


#include "archive/ArchiveVerify.h"

namespace quiv::test {
namespace {

struct Found {
    std::vector<std::string> problems;
    archive::VerifySummary summary;
};

Found Verify(const std::string& path) {
    Found found;
    ResourceArchive archive;
    EXPECT_TRUE(archive.Open(path.c_str()));
    found.summary = archive::VerifyArchive(archive, [&found](const std::string& where, const std::string& what) {
        found.problems.push_back(where + ": " + what);
    });
    EXPECT_EQ(static_cast<int>(found.problems.size()), found.summary.problems);
    return found;
}

TEST(ArchiveVerify, SoundTreeHasNoProblems) {
    TempDir dir;
    const std::string path = dir.Path("main.cvf");
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    {
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(path.c_str()));
        ASSERT_TRUE(AddText(archive, "UpdaterMsg.dat", "13\tReady\n"));
        ASSERT_TRUE(archive.MakeDirectory("maps"));
        ASSERT_TRUE(archive.ChangeDirectory("maps"));
        ASSERT_TRUE(AddText(archive, "plains.map", std::string(5000, 'p')));
    }
    const Found found = Verify(path);
    EXPECT_TRUE(found.problems.empty()) << found.problems.front();
    EXPECT_EQ(2u, found.summary.directories);
    EXPECT_EQ(2u, found.summary.files);
}

TEST(ArchiveVerify, FindsADamagedStreamDeepInTheTree) {
    TempDir dir;
    const std::string path = dir.Path("patch0347.cvf");
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    std::uint32_t map = 0;
    {
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(path.c_str()));
        ASSERT_TRUE(archive.MakeDirectory("maps"));
        ASSERT_TRUE(archive.ChangeDirectory("maps"));
        ASSERT_TRUE(AddText(archive, "desert.map", std::string(5000, 'd')));
        map = OffsetOf(archive, "desert.map");
    }
    Bytes bytes = ReadBytes(path);
    bytes[map + 276 + 4] ^= 0x55;  // inside the deflate data
    WriteBytes(path, bytes);
    const Found found = Verify(path);
    ASSERT_EQ(1u, found.problems.size());
    EXPECT_EQ(0u, found.problems[0].rfind("/maps/desert.map: ", 0)) << found.problems[0];
}

// Every way the head of a listing can be malformed is reported, once, as
// what it is: the "." that must open each listing (its name, its kind, its
// link to itself) and the ".." that must follow it in a subdirectory.
TEST(ArchiveVerify, ReportsEveryMalformedListingHead) {
    constexpr std::uint32_t kKind = 0, kName = 4, kFirstChild = 268, kNext = 272;
    const auto name = [](Bytes& f, std::uint32_t record, const char* text) {
        std::memset(f.data() + record + kName, 0, 256);
        std::memcpy(f.data() + record + kName, text, std::strlen(text));
    };
    const std::string noDot = "the listing does not begin with its own \".\" record";
    const std::string noDotDot = "the listing has no \"..\" record after \".\"";
    const struct {
        const char* what;
        Damage damage;
        std::string problem;
    } cases[] = {
        {"the root's head named \"..\"", [&](Bytes& f, const Layout&) { name(f, 12, ".."); }, "/: " + noDot},
        {"the root's head a file", [](Bytes& f, const Layout&) { PutLE32(f, 12 + kKind, 1); }, "/: " + noDot},
        {"the root's head leading elsewhere", [](Bytes& f, const Layout& l) { PutLE32(f, 12 + kFirstChild, l.a); },
         "/: " + noDot},
        {"a subdirectory's head named \"..\"", [&](Bytes& f, const Layout& l) { name(f, l.subHead, ".."); },
         "/sub/: " + noDot},
        {"a subdirectory's head a file", [](Bytes& f, const Layout& l) { PutLE32(f, l.subHead + kKind, 1); },
         "/sub/: " + noDot},
        {"a subdirectory's head leading elsewhere",
         [](Bytes& f, const Layout& l) { PutLE32(f, l.subHead + kFirstChild, l.subParent); }, "/sub/: " + noDot},
        {"a subdirectory listing of its head alone", [](Bytes& f, const Layout& l) { PutLE32(f, l.subHead + kNext, 0); },
         "/sub/: " + noDotDot},
        {"\"..\" left out", [](Bytes& f, const Layout& l) { PutLE32(f, l.subHead + kNext, l.b); }, "/sub/: " + noDotDot},
        {"\"..\" named \".\"", [&](Bytes& f, const Layout& l) { name(f, l.subParent, "."); }, "/sub/: " + noDotDot},
        {"\"..\" a file", [](Bytes& f, const Layout& l) { PutLE32(f, l.subParent + kKind, 1); }, "/sub/: " + noDotDot},
        {"\"..\" leading elsewhere", [](Bytes& f, const Layout& l) { PutLE32(f, l.subParent + kFirstChild, l.subHead); },
         "/sub/: \"..\" does not lead to the parent directory"},
    };
    TempDir dir;
    const std::string path = dir.Path("main.cvf");
    const Layout layout = BuildLayout(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteDamaged(path, layout, c.damage);
        EXPECT_EQ(std::vector<std::string>{c.problem}, Verify(path).problems);
    }
}

// Thirty directories in the root share one listing, and that listing holds
// ten directories that lead back to itself. A walk that enters every
// directory it meets would never end; each listing is walked once.
TEST(ArchiveVerify, SharedAndLoopingListingsAreWalkedOnce) {
    TempDir dir;
    const std::string path = dir.Path("hostile.cvf");
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    std::vector<std::uint32_t> roots, loops;
    std::uint32_t sharedHead = 0;
    {
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(path.c_str()));
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(archive.MakeDirectory(("d" + std::to_string(i)).c_str()));
        for (int i = 0; i < 30; ++i) roots.push_back(OffsetOf(archive, ("d" + std::to_string(i)).c_str()));
        ASSERT_TRUE(archive.ChangeDirectory("d0"));
        sharedHead = OffsetOf(archive, ".");
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(archive.MakeDirectory(("x" + std::to_string(i)).c_str()));
        for (int i = 0; i < 10; ++i) loops.push_back(OffsetOf(archive, ("x" + std::to_string(i)).c_str()));
    }
    Bytes bytes = ReadBytes(path);
    for (std::uint32_t record : roots) PutLE32(bytes, record + 268, sharedHead);
    for (std::uint32_t record : loops) PutLE32(bytes, record + 268, sharedHead);
    WriteBytes(path, bytes);

    const Found found = Verify(path);
    EXPECT_EQ(2u, found.summary.directories);
    EXPECT_GE(found.problems.size(), 39u);
}

}  // namespace
}  // namespace quiv::test
