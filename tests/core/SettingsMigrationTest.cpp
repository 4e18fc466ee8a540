#include "core/SettingsFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TempDir.h"

namespace {

// Text mode, like the launcher: on Windows the file holds CR LF line ends.
std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

const char kThirteenLines[] =
    "version=350\nshadow=2\nlod=5\nscreen=4\ngrs=5\nsound1=0\nsound2=1\neffect=0\noutline=1\n"
    "LIP=old.example\nLPORT=3999\nWEB=http://old.example/page\nsysmouse=0\n";

TEST(SettingsMigration, RewritesHeaderlessFilesByLinePosition) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"thirteen lines", kThirteenLines,
         "[QUIV]\nversion=350\nshadow=2\nlod=5\nscreen=4\ngrs=5\nsound1=0\nsound2=1\neffect=0\noutline=1\n"
         "LIP=lip.test\nLPORT=3999\nWEB=http://web.test/newupdateinfo.htm\nsysmouse=0\n"},
        {"five lines", "version=350\nshadow=2\nlod=5\nscreen=4\ngrs=5\n",
         "[QUIV]\nversion=350\nshadow=2\nlod=5\nscreen=4\ngrs=5\nLIP=lip.test\nWEB=http://web.test/newupdateinfo.htm\n"},
        {"lines after the thirteenth are dropped", std::string(kThirteenLines) + "extra=1\nmore=2\n",
         "[QUIV]\nversion=350\nshadow=2\nlod=5\nscreen=4\ngrs=5\nsound1=0\nsound2=1\neffect=0\noutline=1\n"
         "LIP=lip.test\nLPORT=3999\nWEB=http://web.test/newupdateinfo.htm\nsysmouse=0\n"},
        // A last line without a line feed must not run into the LIP line.
        {"unterminated last line", "version=350\nshadow=2",
         "[QUIV]\nversion=350\nshadow=2\nLIP=lip.test\nWEB=http://web.test/newupdateinfo.htm\n"},
        // A long line is one line: it must not push the later keys out of place.
        {"long line", "version=350\ncomment=" + std::string(600, 'c') + "\nlod=5\n",
         "[QUIV]\nversion=350\ncomment=" + std::string(600, 'c') +
             "\nlod=5\nLIP=lip.test\nWEB=http://web.test/newupdateinfo.htm\n"},
        // A section without key screen keeps its old header line as the first line.
        {"old section line", "[QUIV]\nversion=350\n",
         "[QUIV]\n[QUIV]\nversion=350\nLIP=lip.test\nWEB=http://web.test/newupdateinfo.htm\n"},
    };
    for (const Case& c : cases) {
        quiv::test::TempDir dir;
        const std::string path = dir.Path("VeltoBrask.ini");
        Write(path, c.before);
        EXPECT_EQ(quiv::MigrationResult::Migrated,
                  quiv::MigrateHeaderlessSettings(path.c_str(), "lip.test", "http://web.test/newupdateinfo.htm"))
            << c.name;
        EXPECT_EQ(c.after, Read(path)) << c.name;
        EXPECT_FALSE(std::ifstream(path + ".new").good()) << c.name;
    }
}

TEST(SettingsMigration, MissingFileIsReportedForCreation) {
    quiv::test::TempDir dir;
    const std::string path = dir.Path("VeltoBrask.ini");
    EXPECT_EQ(quiv::MigrationResult::Missing, quiv::MigrateHeaderlessSettings(path.c_str(), "a", "b"));
    EXPECT_FALSE(std::ifstream(path).good());
}

TEST(SettingsMigration, FailedRewriteKeepsTheOldFile) {
    quiv::test::TempDir dir;
    const std::string path = dir.Path("VeltoBrask.ini");
    Write(path, kThirteenLines);
    // A directory where the new file would go: it cannot be written.
    std::filesystem::create_directory(path + ".new");
    EXPECT_EQ(quiv::MigrationResult::Failed, quiv::MigrateHeaderlessSettings(path.c_str(), "a", "b"));
    EXPECT_EQ(kThirteenLines, Read(path));
}

}  // namespace
