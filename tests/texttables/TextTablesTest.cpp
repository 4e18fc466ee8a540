// Loading the text tables from an archive built by the test, and what the
// line rules make of awkward and hostile table files.

#include "core/TextTables.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "TempDir.h"
#include "archive/ResourceArchive.h"

namespace quiv::test {
namespace {

// Each test packs small text files into a temporary archive, loads one of them into a fixed table
// of 30 slots and compares the slots with what the text should give. The fixture writes the
// archive to disk and returns its path, and the loader then gets that path together with a
// separate, closed ResourceArchive object. GuardedTable supplies the memory for most loads, so one
// load shows the slot contents, the clearing of unused slots and any write past either end.
constexpr std::size_t kSlots = 30;

// The archive takes data that is already deflated, along with both sizes. A failed ASSERT here
// leaves only this function, so the calling test goes on and fails later at its load.
void AddText(ResourceArchive& archive, const char* name, const std::string& text) {
    // In and out value: compress reads it as the room in the buffer and sets it to the bytes
    // really used, which is the size AddFile must get.
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> stored(length);
    ASSERT_EQ(Z_OK, compress(stored.data(), &length, reinterpret_cast<const Bytef*>(text.data()),
                             static_cast<uLong>(text.size())));
    ASSERT_TRUE(archive.AddFile(name, stored.data(), static_cast<std::int32_t>(length),
                                static_cast<std::int32_t>(text.size())));
}

// A table with guard bytes on both sides, to see that nothing is written
// outside it.
template <std::size_t SlotSize>
class GuardedTable {
public:
    // The slots start as '#' too, not as zeros, so a slot the loader forgets to clear does not
    // pass for an empty one. With 256-byte slots this is 32 * 256 = 8192 bytes, the table lying
    // from 256 up to 7936.
    GuardedTable() : m_bytes((kSlots + 2) * SlotSize, '#') {}
    char* Table() { return m_bytes.data() + SlotSize; }
    // Meant for use after Load, since it reads up to the first zero byte. A text that fills its
    // slot without a terminator comes back SlotSize characters long and so fails the comparison.
    std::string Slot(std::size_t i) const { return std::string(m_bytes.data() + SlotSize * (i + 1)).substr(0, SlotSize); }
    bool GuardsIntact() const {
        for (std::size_t i = 0; i < SlotSize; ++i) {
            // Walks both guards at once, from the outer ends inwards.
            if (m_bytes[i] != '#' || m_bytes[m_bytes.size() - 1 - i] != '#') return false;
        }
        return true;
    }
    bool Load(ResourceArchive& archive, const std::string& path, const char* entry) {
        return LoadTextTable(archive, path.c_str(), entry, Table(), kSlots, SlotSize);
    }

private:
    std::vector<char> m_bytes;
};

class TextTables : public ::testing::Test {
protected:
    // An archive holding the given table files in its root.
    std::string Archive(const std::vector<std::pair<const char*, std::string>>& files) {
        // The name is the same on every call, so a test that calls this in a loop relies on Create
        // starting the archive afresh.
        const std::string path = dir.Path("main.cvf");
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(ResourceArchive::Create(path.c_str()));
        ResourceArchive archive;
        EXPECT_TRUE(archive.Open(path.c_str()));
        for (const auto& [name, text] : files) AddText(archive, name, text);
        return path;
    }
    TempDir dir;
};

TEST_F(TextTables, ReadsNumberedLines) {
    const std::string path = Archive({{"UpdaterMsg.dat", "// launcher texts\n13\tReady\n0\tMissing game\n"}});
    ResourceArchive archive;
    GuardedTable<256> table;
    ASSERT_TRUE(table.Load(archive, path, "UpdaterMsg.dat"));
    // The loader opens the archive by path and must close it again, after success as well as after
    // failure.
    EXPECT_FALSE(archive.IsOpen());
    for (std::size_t i = 0; i < kSlots; ++i) {
        const char* expected = i == 13 ? "Ready" : i == 0 ? "Missing game" : "";
        EXPECT_EQ(expected, table.Slot(i)) << i;
    }
    EXPECT_TRUE(table.GuardsIntact());
}

TEST_F(TextTables, EntryNamesFollowTheLanguage) {
    struct Case {
        int language;
        const char* message;
        const char* option;
    };
    const Case cases[] = {
        {0, "UpdaterMsg.dat", "UpdaterOptionText.dat"},
        {1, "UpdaterMsg_eng.dat", "UpdaterOptionText_eng.dat"},
        {2, "UpdaterMsg.dat", "UpdaterOptionText.dat"},
        {-1, "UpdaterMsg.dat", "UpdaterOptionText.dat"},
    };
    // The option entries are stored in other letter cases than the names asked for, so these loads
    // succeed only if the lookup ignores case.
    const std::string path = Archive({{"UpdaterMsg.dat", "1\tdefault\n"},
                                      {"UpdaterMsg_eng.dat", "1\tchosen\n"},
                                      {"updateroptiontext.dat", "1\tdef opt\n"},
                                      {"UPDATEROPTIONTEXT_ENG.DAT", "1\tchosen opt\n"}});
    // Only language 1 selects the _eng entries; 2 and -1 fall back to the default ones.
    for (const Case& c : cases) {
        EXPECT_STREQ(c.message, MessageTableEntry(c.language));
        EXPECT_STREQ(c.option, OptionTextEntry(c.language));
        ResourceArchive archive;
        char messages[30][256];
        char options[30][32];
        ASSERT_TRUE(LoadTextTable(archive, path.c_str(), MessageTableEntry(c.language), messages));
        // Second load through the same archive object, which works only if the first one left it
        // reusable.
        ASSERT_TRUE(LoadTextTable(archive, path.c_str(), OptionTextEntry(c.language), options));
        EXPECT_STREQ(c.language == 1 ? "chosen" : "default", messages[1]);
        EXPECT_STREQ(c.language == 1 ? "chosen opt" : "def opt", options[1]);
    }
}

TEST_F(TextTables, MissingArchiveOrEntryLeavesTheTableEmpty) {
    ResourceArchive archive;
    GuardedTable<256> table;
    // Fills the slots with text but leaves the guards alone, so the checks below prove that a
    // failed load clears old contents.
    std::memset(table.Table(), 'x', kSlots * 256);
    EXPECT_FALSE(table.Load(archive, dir.Path("nothing.cvf"), "UpdaterMsg.dat"));
    for (std::size_t i = 0; i < kSlots; ++i) EXPECT_EQ("", table.Slot(i));
    EXPECT_FALSE(archive.IsOpen());

    const std::string path = Archive({{"Other.dat", "1\tx\n"}});
    std::memset(table.Table(), 'x', kSlots * 256);
    EXPECT_FALSE(table.Load(archive, path, "UpdaterMsg.dat"));
    EXPECT_EQ("", table.Slot(1));
    EXPECT_FALSE(archive.IsOpen());
    EXPECT_TRUE(table.GuardsIntact());
}

TEST_F(TextTables, LineRules) {
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::pair<std::size_t, std::string>> filled;  // every other slot empty
    };
    // Tabs and carriage returns separate the fields, which is why a CR-LF empty line still counts
    // as a line with content. The length limit leaves out the line feed: "1", a tab and 508
    // letters make 510 and are read, then cut to 255 for the slot, while one letter more stops the
    // reading before slot 1 is filled. The zero byte case passes its length, 8 + 6 = 14, because a
    // plain literal would end at that byte.
    const Case cases[] = {
        {"an empty line ends the reading", "1\tone\n\n2\ttwo\n", {{1, "one"}}},
        {"a CR-LF empty line does not", "1\tone\r\n\r\n2\ttwo\r\n", {{1, "one"}, {2, "two"}}},
        {"a last line without a line feed is not read", "1\tone\n2\ttwo", {{1, "one"}}},
        {"a later line replaces an earlier one", "5\tfirst\n5\tsecond\n", {{5, "second"}}},
        {"any order", "29\tlast\n0\tfirst\n", {{0, "first"}, {29, "last"}}},
        {"delimiters before the number", "\t\r\t7\tseven\n", {{7, "seven"}}},
        {"several tabs after the number", "8\t\t\teight\n", {{8, "eight"}}},
        {"the text ends at a tab", "9\tnine\tignored\n", {{9, "nine"}}},
        {"the text ends at a carriage return", "10\tten\rlater\n", {{10, "ten"}}},
        {"spaces inside the text", "11\t  spaced  out  \n", {{11, "  spaced  out  "}}},
        {"digits then other characters", "12abc\ttwelve\n", {{12, "twelve"}}},
        {"a signed number", "+3\tthree\n", {{3, "three"}}},
        {"a comment", "//4\tno\n4\tyes\n", {{4, "yes"}}},
        {"a comment needs two slashes at the start", "/4\tno\n\t//4\tno\n", {}},
        {"a number outside the table", "30\tno\n-1\tno\n99999999999\tno\n2147483648\tno\n", {}},
        {"no number at all", "abc\tno\n\tno\n", {}},
        {"a blank instead of a number", " \t6\tno\n", {}},
        {"a number without a text empties the slot", "6\tsix\n6\n", {}},
        {"a number and a tab without a text", "6\tsix\n6\t\r\n", {}},
        {"nothing but delimiters", "\t\r\n\t\t\r\n1\tone\n", {{1, "one"}}},
        {"a line of 510 characters is read", "1\t" + std::string(508, 'a') + "\n2\ttwo\n",
         {{1, std::string(255, 'a')}, {2, "two"}}},
        {"a line of 511 characters ends the reading", "1\t" + std::string(509, 'a') + "\n2\ttwo\n", {}},
        {"a zero byte ends the line's text", std::string("1\tab\0cd\n2\ttwo\n", 14), {{1, "ab"}, {2, "two"}}},
    };
    for (const Case& c : cases) {
        const std::string path = Archive({{"UpdaterMsg.dat", c.file}});
        ResourceArchive archive;
        GuardedTable<256> table;
        ASSERT_TRUE(table.Load(archive, path, "UpdaterMsg.dat")) << c.what;
        for (std::size_t i = 0; i < kSlots; ++i) {
            // Stays empty for slots the case does not list, so stray writes to other slots are
            // caught as well.
            std::string expected;
            for (const auto& [slot, text] : c.filled) {
                if (slot == i) expected = text;
            }
            EXPECT_EQ(expected, table.Slot(i)) << c.what << ", slot " << i;
        }
        // Slot 30 would begin at the first byte of the rear guard and slot -1 at the first byte of
        // the front one, so an unchecked number shows up here.
        EXPECT_TRUE(table.GuardsIntact()) << c.what;
    }
}

// A 32-byte slot holds 31 characters and the terminator, so 31 letters fit whole and 40 or 300 are
// cut. The order matters: slot 20 is written after slot 21, so an uncut text of 40 would put its
// last 8 letters over the start of slot 21.
TEST_F(TextTables, TextsAreCutToTheirSlot) {
    const std::string path =
        Archive({{"UpdaterOptionText.dat", "21\t" + std::string(31, 'c') + "\n20\t" + std::string(40, 'd') + "\n" +
                                               "0\t" + std::string(300, 'e') + "\n"}});
    ResourceArchive archive;
    GuardedTable<32> options;
    ASSERT_TRUE(options.Load(archive, path, "UpdaterOptionText.dat"));
    EXPECT_EQ(std::string(31, 'c'), options.Slot(21));
    EXPECT_EQ(std::string(31, 'd'), options.Slot(20));
    EXPECT_EQ(std::string(31, 'e'), options.Slot(0));
    EXPECT_TRUE(options.GuardsIntact());
}

TEST_F(TextTables, KoreanTextsPassThroughAsTheyAre) {
    // Code page 949 bytes: the table neither converts nor inspects them.
    const std::string ready = "\xC1\xD8\xBA\xF1 \xBF\xCF\xB7\xE1";
    const std::string path = Archive({{"UpdaterMsg.dat", "13\t" + ready + "\r\n"}});
    ResourceArchive archive;
    GuardedTable<256> table;
    ASSERT_TRUE(table.Load(archive, path, "UpdaterMsg.dat"));
    EXPECT_EQ(ready, table.Slot(13));
}

}  // namespace
}  // namespace quiv::test
