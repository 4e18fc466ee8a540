// The settings file through the real profile functions: creation, migration
// of the header-less layout, what LoadSettings takes from it, and changes
// that are whole or not at all, even when the writer is killed. Also the
// main window's report of a dialog template the framework refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "ProcessDriver.h"
#include "QuivBuildConfig.h"
#include "TempDir.h"
#include "../ui/UiTestSupport.h"
#include "core/LauncherSettings.h"
#include "LauncherWindowAccess.h"
#include "app/BaseDirectory.h"
#include "ui/LauncherWindow.h"
#include "ui/NewsWindow.h"

namespace {

using quiv::test::ReadFileText;
using quiv::test::ReadLines;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { path = dir.Path("VeltoBrask.ini"); }
    void Write(const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
        ::WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());  // forget cached copies
    }
    std::vector<std::string> Log() const { return quiv::test::LauncherLogTexts(dir.Root().string()); }

    quiv::test::TempDir dir;
    LauncherWindow window{dir.Root().string()};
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
    EXPECT_EQ(345, LauncherWindowAccess::Update(window).GetSnapshot().installedVersion);
    EXPECT_EQ(1, LauncherWindowAccess::Language(window));  // Language is not written at creation
    EXPECT_STREQ(quiv::build::kUpdateHost, LauncherWindowAccess::ServerHost(window));
    EXPECT_EQ(quiv::build::kUpdatePort, LauncherWindowAccess::ServerPort(window));
    EXPECT_STREQ(quiv::build::kNewsUrl, LauncherWindowAccess::NewsUrl(window));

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
    EXPECT_EQ(350, LauncherWindowAccess::Update(window).GetSnapshot().installedVersion);
    // The profile functions see the new layout at once.
    EXPECT_TRUE(window.CheckSettingsFile());
}

TEST_F(SettingsTest, EmptyScreenValueCountsAsMissing) {
    Write("[QUIV]\r\nversion=351\r\nscreen=\r\n");
    EXPECT_TRUE(window.CheckSettingsFile());
    // The check hangs on the value of screen, not on the header. A blank one sends the file
    // through migration, which puts a second [QUIV] on top and adds the LIP and WEB lines the file
    // lacked.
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
        LauncherWindowAccess::Update(window).OnSettingsLoaded(0);
        LauncherWindowAccess::Language(window) = -7;
        LauncherWindowAccess::ServerHost(window)[0] = '\0';
        EXPECT_EQ(c.loaded, window.LoadSettings()) << c.content;
        EXPECT_EQ(c.version, LauncherWindowAccess::Update(window).GetSnapshot().installedVersion) << c.content;
        EXPECT_EQ(c.language, LauncherWindowAccess::Language(window)) << c.content;
        if (c.loaded) {
            EXPECT_STREQ(quiv::build::kUpdateHost, LauncherWindowAccess::ServerHost(window)) << c.content;
            EXPECT_EQ(quiv::build::kUpdatePort, LauncherWindowAccess::ServerPort(window));
            EXPECT_STREQ(quiv::build::kNewsUrl, LauncherWindowAccess::NewsUrl(window));
            EXPECT_EQ("Loading Succ VeltoBrask.ini", Log().back());
        } else {
            EXPECT_STREQ("", LauncherWindowAccess::ServerHost(window)) << c.content;
            EXPECT_EQ("Not Found GameVersion", Log().back());
        }
    }
}

// ---------------------------------------------------------------- transactions

std::string Text(const std::string& path) { return quiv::test::ReadFileText(path); }
// Unlike the fixture's Write, this does not drop the profile cache; the caller does that itself.
void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A handle on `path` that another program holds, with the given sharing.
HANDLE Hold(const std::string& path, DWORD access, DWORD sharing) {
    HANDLE held = ::CreateFileA(path.c_str(), access, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(held, INVALID_HANDLE_VALUE) << path;
    return held;
}

void Release(HANDLE& held) {
    if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
    held = INVALID_HANDLE_VALUE;
}

TEST(SettingsTransaction, WholeAfterACommitUntouchedOtherwise) {
    enum class Setup {
        Plain,
        NoPath,
        CopyIsADirectory,
        FileUnreadableAtTheStart,  // held without read sharing while the copy is made
        FirstSetRefused,           // the copy held without any sharing during the first Set
        CopyCannotBeFlushed,       // the copy held without write sharing at the commit
        FileHeldOpen,
        CopyLeftByAKilledRun,
    };
    struct Case {
        const char* name;
        const char* before;  // null: no settings file
        Setup setup;
        bool commit;
        bool committed;
        const char* after;  // null: no settings file
    };
    const char* const old = "[QUIV]\r\nversion=345\r\nscreen=2\r\n";
    const Case cases[] = {
        {"keys replaced in place, new ones at the end", old, Setup::Plain, true, true,
         "[QUIV]\r\nversion=346\r\nscreen=2\r\nsysmouse=1\r\n"},
        {"a missing file is made whole", nullptr, Setup::Plain, true, true, "[QUIV]\r\nversion=346\r\nsysmouse=1\r\n"},
        {"no commit: untouched", old, Setup::Plain, false, false, old},
        {"no commit, no file: none made", nullptr, Setup::Plain, false, false, nullptr},
        {"no path: nothing is written", nullptr, Setup::NoPath, true, false, nullptr},
        {"the copy cannot be made: untouched", old, Setup::CopyIsADirectory, true, false, old},
        // Not taken for a missing file: the copy would hold the new keys only.
        {"the file cannot be read: untouched", old, Setup::FileUnreadableAtTheStart, true, false, old},
        // The later Set succeeds; the change is still not whole.
        {"a refused Set: untouched", old, Setup::FirstSetRefused, true, false, old},
        {"the copy cannot be flushed: untouched", old, Setup::CopyCannotBeFlushed, true, false, old},
        {"the move is refused: untouched", old, Setup::FileHeldOpen, true, false, old},
        {"a copy a killed run left is not taken up", old, Setup::CopyLeftByAKilledRun, true, true,
         "[QUIV]\r\nversion=346\r\nscreen=2\r\nsysmouse=1\r\n"},
        {"nor when there is no file", nullptr, Setup::CopyLeftByAKilledRun, true, true,
         "[QUIV]\r\nversion=346\r\nsysmouse=1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quiv::test::TempDir dir;
        const std::string path = dir.Path("VeltoBrask.ini");
        const std::string copy = path + ".new";
        if (c.before) Put(path, c.before);
        ::WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());
        if (c.setup == Setup::CopyIsADirectory) std::filesystem::create_directory(copy);
        if (c.setup == Setup::CopyLeftByAKilledRun) Put(copy, "[QUIV]\r\nversion=9\r\nstale=1\r\n");
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.setup == Setup::FileHeldOpen) held = Hold(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        if (c.setup == Setup::FileUnreadableAtTheStart) {
            held = Hold(path, GENERIC_WRITE, FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        }
        {
            quiv::SettingsTransaction change(c.setup == Setup::NoPath ? "" : path.c_str());
            if (c.setup == Setup::FileUnreadableAtTheStart) Release(held);
            if (c.setup == Setup::FirstSetRefused) held = Hold(copy, GENERIC_READ, 0);
            const bool first = change.Set("version", "346");
            const bool refused = c.setup == Setup::NoPath || c.setup == Setup::CopyIsADirectory ||
                                 c.setup == Setup::FileUnreadableAtTheStart || c.setup == Setup::FirstSetRefused;
            EXPECT_EQ(first, !refused) << "the first Set";
            if (c.setup == Setup::FirstSetRefused) Release(held);
            change.SetInt("sysmouse", 1);
            if (c.setup == Setup::CopyCannotBeFlushed) held = Hold(copy, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
            if (c.commit) {
                EXPECT_EQ(change.Commit(), c.committed);
                // Whatever the commit did, the transaction is over.
                EXPECT_FALSE(change.Set("lod", "9"));
            }
            if (c.setup == Setup::CopyCannotBeFlushed) Release(held);
        }
        Release(held);
        if (c.after) {
            EXPECT_EQ(Text(path), c.after);
            char version[16] = {};
            ::GetPrivateProfileStringA("QUIV", "version", "", version, sizeof version, path.c_str());
            EXPECT_STREQ(version, c.committed ? "346" : "345") << "what the profile functions read";
        } else {
            EXPECT_FALSE(std::filesystem::exists(path));
        }
        EXPECT_EQ(std::filesystem::exists(copy), c.setup == Setup::CopyIsADirectory) << "the copy is left";
    }
}

// A settings file as the launcher writes it: the thirteen keys, version and
// sysmouse with any value.
bool IsWholeSettingsFile(const std::string& text) {
    // Static, so the pattern is compiled once for all the kills.
    static const std::regex whole(
        "\\[QUIV\\]\r\nversion=[0-9]+\r\nshadow=1\r\nlod=5\r\nscreen=2\r\ngrs=5\r\nsound1=1\r\nsound2=1\r\n"
        "effect=1\r\noutline=0\r\nLIP=[^\r\n]*\r\nLPORT=3105\r\nWEB=[^\r\n]*\r\nsysmouse=[01]\r\n");
    // The match covers the entire text, so an empty file, a missing last line or anything extra
    // counts as damage.
    return std::regex_match(text, whole);
}

// Kills a settings writer at random moments, `kills` times, and counts the
// times it left the file damaged (anything but a whole file).
int DamagedAfterKills(const char* task, int kills, const std::string& path, std::vector<std::string>& damage) {
    // The fixed seed repeats the same delays in every run, though where a kill lands still depends
    // on scheduling.
    std::mt19937 random(20240611);
    int damaged = 0;
    for (int kill = 0; kill < kills; ++kill) {
        // The process id keeps two test programs running at once from sharing an event.
        const std::string eventName = "QuivSettingsWriterReady" + std::to_string(::GetCurrentProcessId());
        // Made before the writer starts, because the helper only opens the event and quietly goes
        // on if there is none. It is manual-reset and starts unset.
        HANDLE ready = ::CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
        quiv::test::ProcessDriver writer;
        EXPECT_TRUE(writer.Start(QUIV_TEST_HELPER_EXE, std::string(task) + " \"" + path + "\" " + eventName, "C:\\"));
        // The helper signals after its first full round, so the kill falls into the writing loop
        // and not into program start.
        EXPECT_EQ(::WaitForSingleObject(ready, 30000), WAIT_OBJECT_0) << "the writer did not start";
        ::CloseHandle(ready);
        ::Sleep(std::uniform_int_distribution<DWORD>(0, 60)(random));
        writer.Kill();
        // The file is read only once the process is gone and its handles are closed.
        writer.WaitForExit(10000);
        // The file is not restored between kills. Keys lost to one kill stay lost, since the
        // writer sets only version and sysmouse, so later rounds can count the same damage again.
        const std::string text = Text(path);
        if (!IsWholeSettingsFile(text)) {
            ++damaged;
            damage.push_back(text);
        }
    }
    return damaged;
}

TEST(SettingsTransaction, AWriterKilledAtRandomMomentsLeavesTheOldOrTheNewFile) {
    // Each sweep starts from a new file, made as the launcher makes it.
    struct Sweep {
        const char* task;
        int kills;
        bool damages;
    };
    const Sweep sweeps[] = {
        {"settings-loop", 40, false},
        // The same kills over plain profile writes, which rewrite the file in
        // place: they land inside writes and leave it empty or cut short.
        {"settings-direct", 20, true},
    };
    for (const Sweep& sweep : sweeps) {
        SCOPED_TRACE(sweep.task);
        quiv::test::TempDir dir;
        const std::string path = dir.Path("VeltoBrask.ini");
        quiv::LauncherLog log(dir.Root().string().c_str());
        // False because the folder is empty and the call has just created the file.
        ASSERT_FALSE(quiv::CheckSettingsFile(dir.Root().string().c_str(), log));
        // The pattern must accept the starting file, or every later count would be meaningless.
        ASSERT_TRUE(IsWholeSettingsFile(Text(path))) << Text(path);
        std::vector<std::string> damage;
        const int damaged = DamagedAfterKills(sweep.task, sweep.kills, path, damage);
        // This sweep is the control: it shows that kills with such delays do hit writes, which
        // gives the zero expected of the transactions its weight.
        if (sweep.damages) {
            EXPECT_GT(damaged, 0) << "no kill landed inside a write";
        } else {
            EXPECT_EQ(damaged, 0) << "left after a kill:\n" << (damage.empty() ? "" : damage.front());
        }
    }
}

// ---------------------------------------------------------------- refused templates

TEST(LauncherDialogs, TemplatesOfAnotherWindowClassAreRefusedAndReported) {
    // The helper's templates carry the launcher's dialog ids with other
    // window classes; they become the program's resources for this test.
    HMODULE templates = ::LoadLibraryExA(QUIV_TEST_HELPER_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(templates, nullptr);
    quiv::test::TempDir dir;
    {
        CWinApp app;
        app.m_hInstance = templates;
        LauncherWindow window(dir.Root().string());
        {
            quiv::uitest::MessageBoxAnswerer answerer(IDOK);
            EXPECT_EQ(window.DoModal(), -1);
            EXPECT_EQ(window.LastFault(), DialogFault::NotDialogClass);
            EXPECT_TRUE(answerer.Answered()) << "no box told the player";
            EXPECT_NE(answerer.Text().find("cannot start"), std::string::npos) << answerer.Text();
        }
        EXPECT_EQ(quiv::test::LauncherLogTexts(dir.Root().string()),
                  (std::vector<std::string>{"Launcher", "Dialog 102 Is Not Of Class QuivDialog", "failed Launcher"}));

        OptionsDialog options(&window);
        EXPECT_EQ(options.DoModal(), -1);
        EXPECT_EQ(options.LastFault(), DialogFault::NotDialogClass);
        NewsWindow news;
        EXPECT_FALSE(news.Create(&window, "about:blank", nullptr));
        EXPECT_EQ(news.LastFault(), DialogFault::NotDialogClass);
        EXPECT_EQ(news.m_hWnd, nullptr);
    }
    ::FreeLibrary(templates);
}

TEST(LauncherWindowCore, BaseDirectoryIsTheExecutablesFolder) {
    std::string baseDir;
    ASSERT_TRUE(quiv::ComputeBaseDirectory(baseDir));
    char module[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string expected(module);
    expected.resize(expected.rfind('\\'));
    EXPECT_EQ(expected, baseDir);
    LauncherWindow window(baseDir);
    char path[256];
    ASSERT_TRUE(window.BuildPath("VeltoBrask.ini", path));
    EXPECT_EQ(expected + "\\VeltoBrask.ini", path);
}

TEST(LauncherWindowCore, LastStatusTextWins) {
    LauncherWindow window;
    // No dialog is open here, so the text must be kept by the object itself.
    window.SetStatusText("first");
    window.SetStatusText("second");
    EXPECT_STREQ("second", window.GetStatusText());
}

}  // namespace
