// The settings file through the real profile functions: creation, migration
// of the header-less layout, and what LoadSettings takes from it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ProcessDriver.h"
#include "QuivBuildConfig.h"
#include "TempDir.h"
#include "ui/LauncherWindow.h"

namespace {

using quiv::test::ReadFileText;
using quiv::test::ReadLines;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::strncpy(window.m_szBaseDir, dir.Root().string().c_str(), sizeof window.m_szBaseDir - 1);
        path = dir.Path("VeltoBrask.ini");
    }
    void Write(const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
        ::WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());  // forget cached copies
    }
    std::vector<std::string> Log() const { return quiv::test::LauncherLogTexts(dir.Root().string()); }

    quiv::test::TempDir dir;
    LauncherWindow window;
    std::string path;
};

const std::string kLip = quiv::build::kSettingsLip;
const std::string kWeb = quiv::build::kSettingsWeb;

TEST_F(SettingsTest, MissingFileIsCreatedWithTheThirteenKeys) {
    EXPECT_FALSE(window.CheckSettingsFile());
    const std::vector<std::string> expected = {
        "[QUIV]",      "version=345", "shadow=1",   "lod=5",       "screen=2",        "grs=5",      "sound1=1",
        "sound2=1",    "effect=1",    "outline=0",  "LIP=" + kLip, "LPORT=3105",      "WEB=" + kWeb, "sysmouse=1"};
    EXPECT_EQ(expected, ReadLines(path));
    EXPECT_EQ((std::vector<std::string>{"Find VeltoBrask.ini", "Not Found VeltoBrask.ini", "Setting VeltoBrask.ini"}),
              Log());

    EXPECT_TRUE(window.LoadSettings());
    EXPECT_EQ(345, window.m_update.m_nInstalledVersion);
    EXPECT_EQ(1, window.m_nLanguage);  // Language is not written at creation
    EXPECT_STREQ(quiv::build::kUpdateHost, window.m_szServerHost);
    EXPECT_EQ(quiv::build::kUpdatePort, window.m_nServerPort);
    EXPECT_STREQ(quiv::build::kNewsUrl, window.m_szNewsUrl);

    // Found the second time, and left alone.
    const std::string before = ReadFileText(path);
    EXPECT_TRUE(window.CheckSettingsFile());
    EXPECT_EQ(before, ReadFileText(path));
    EXPECT_EQ("Found VeltoBrask.ini", Log().back());
}

TEST_F(SettingsTest, HeaderlessFileIsMigratedAndThenRead) {
    Write("version=350\r\nshadow=2\r\nlod=5\r\nscreen=4\r\ngrs=5\r\nsound1=0\r\nsound2=1\r\neffect=0\r\n"
          "outline=1\r\nLIP=old.example\r\nLPORT=3999\r\nWEB=http://old.example/x.htm\r\nsysmouse=0\r\n");
    EXPECT_TRUE(window.CheckSettingsFile());
    const std::vector<std::string> expected = {
        "[QUIV]",   "version=350", "shadow=2",   "lod=5",        "screen=4",   "grs=5",         "sound1=0",
        "sound2=1", "effect=0",    "outline=1",  "LIP=" + kLip,  "LPORT=3999", "WEB=" + kWeb,   "sysmouse=0"};
    EXPECT_EQ(expected, ReadLines(path));
    EXPECT_EQ((std::vector<std::string>{"Find VeltoBrask.ini", "Not Found VeltoBrask.ini"}), Log());

    EXPECT_TRUE(window.LoadSettings());
    EXPECT_EQ(350, window.m_update.m_nInstalledVersion);
    // The profile functions see the new layout at once.
    EXPECT_TRUE(window.CheckSettingsFile());
}

TEST_F(SettingsTest, EmptyScreenValueCountsAsMissing) {
    Write("[QUIV]\r\nversion=351\r\nscreen=\r\n");
    EXPECT_TRUE(window.CheckSettingsFile());
    EXPECT_EQ((std::vector<std::string>{"[QUIV]", "[QUIV]", "version=351", "screen=", "LIP=" + kLip, "WEB=" + kWeb}),
              ReadLines(path));
}

TEST_F(SettingsTest, LoadSettingsTakesVersionAndLanguageOnly) {
    struct Case {
        const char* content;
        bool loaded;
        int version;
        int language;
    };
    const Case cases[] = {
        {"[QUIV]\r\nversion=400\r\nLanguage=0\r\nLIP=elsewhere\r\nLPORT=1\r\nWEB=http://elsewhere/\r\n", true, 400, 0},
        {"[quiv]\r\nVERSION=401\r\nlanguage=2\r\n", true, 401, 2},
        {"[QUIV]\r\nversion=abc\r\n", true, 0, 1},
        {"[QUIV]\r\nversion=\r\nLanguage=0\r\n", false, 0, -7},
        {"[QUIV]\r\nLanguage=0\r\n", false, 0, -7},
    };
    for (const Case& c : cases) {
        Write(c.content);
        window.m_update.m_nInstalledVersion = 0;
        window.m_nLanguage = -7;
        window.m_szServerHost[0] = '\0';
        EXPECT_EQ(c.loaded, window.LoadSettings()) << c.content;
        EXPECT_EQ(c.version, window.m_update.m_nInstalledVersion) << c.content;
        EXPECT_EQ(c.language, window.m_nLanguage) << c.content;
        if (c.loaded) {
            EXPECT_STREQ(quiv::build::kUpdateHost, window.m_szServerHost) << c.content;
            EXPECT_EQ(quiv::build::kUpdatePort, window.m_nServerPort);
            EXPECT_STREQ(quiv::build::kNewsUrl, window.m_szNewsUrl);
            EXPECT_EQ("Loading Succ VeltoBrask.ini", Log().back());
        } else {
            EXPECT_STREQ("", window.m_szServerHost) << c.content;
            EXPECT_EQ("Not Found GameVersion", Log().back());
        }
    }
}

TEST(LauncherWindowCore, BaseDirectoryIsTheExecutablesFolder) {
    LauncherWindow window;
    ASSERT_TRUE(window.ComputeBaseDirectory());
    char module[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string expected(module);
    expected.resize(expected.rfind('\\'));
    EXPECT_EQ(expected, window.m_szBaseDir);
    char path[256];
    ASSERT_TRUE(window.BuildPath("VeltoBrask.ini", path));
    EXPECT_EQ(expected + "\\VeltoBrask.ini", path);
}

TEST(LauncherWindowCore, LastStatusTextWins) {
    LauncherWindow window;
    window.SetStatusText("first");
    window.SetStatusText("second");
    EXPECT_STREQ("second", window.GetStatusText());
}

}  // namespace
