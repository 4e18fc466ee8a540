#include "update/ListedNames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quiv::NameVerdict;

TEST(ListedNames, AcceptsNamesInsideTheGameDirectoryOnly) {
    struct Case {
        const char* name;
        NameVerdict verdict;
    };
    const Case cases[] = {
        {"patch0346.cvf", NameVerdict::Accepted},
        {"sub\\file.dat", NameVerdict::Accepted},
        {"data2\\p347.cvf", NameVerdict::Accepted},
        {"a\\b\\c.txt", NameVerdict::Accepted},
        {"..foo", NameVerdict::Accepted},
        {"con1.txt", NameVerdict::Accepted},
        {"com0", NameVerdict::DeviceName},
        {"com10", NameVerdict::Accepted},
        {"comx.dat", NameVerdict::Accepted},
        {"console.txt", NameVerdict::Accepted},
        {"a~b.txt", NameVerdict::Accepted},
        {"with space.dat", NameVerdict::Accepted},
        {"\xB0\xA1.dat", NameVerdict::Accepted},  // a Korean character in code page 949
        {"", NameVerdict::Empty},
        {"\\Windows\\win.ini", NameVerdict::Absolute},
        {"/etc/passwd", NameVerdict::Absolute},
        {"\\\\server\\share\\x", NameVerdict::Absolute},
        {"C:\\Windows\\x.dll", NameVerdict::DriveOrStream},
        {"C:x.dll", NameVerdict::DriveOrStream},
        {"main.cvf:stream", NameVerdict::DriveOrStream},
        {"..\\evil.exe", NameVerdict::DotComponent},
        {"sub\\..\\..\\evil.exe", NameVerdict::DotComponent},
        {"sub/../../evil.exe", NameVerdict::DotComponent},
        {".\\x.dat", NameVerdict::DotComponent},
        {"..", NameVerdict::DotComponent},
        {"sub\\.", NameVerdict::DotComponent},
        {"sub\\\\x.dat", NameVerdict::EmptyComponent},
        {"sub\\", NameVerdict::EmptyComponent},
        {"sub/", NameVerdict::EmptyComponent},
        {"a\tb", NameVerdict::ControlCharacter},
        {"evil\r\n[QUIV]", NameVerdict::ControlCharacter},
        {"x\x7f", NameVerdict::ControlCharacter},
        {"x?y=1", NameVerdict::ReservedCharacter},
        {"*.cvf", NameVerdict::ReservedCharacter},
        {"a<b", NameVerdict::ReservedCharacter},
        {"a|b", NameVerdict::ReservedCharacter},
        {"\"q\"", NameVerdict::ReservedCharacter},
        {"...", NameVerdict::TrailingDotOrSpace},
        {".. \\x", NameVerdict::TrailingDotOrSpace},
        {"sub.\\x", NameVerdict::TrailingDotOrSpace},
        {"name ", NameVerdict::TrailingDotOrSpace},
        {"NUL", NameVerdict::DeviceName},
        {"con.txt", NameVerdict::DeviceName},
        {"sub\\Aux.dat", NameVerdict::DeviceName},
        {"COM1", NameVerdict::DeviceName},
        {"lpt9.log", NameVerdict::DeviceName},
        {"conout$", NameVerdict::DeviceName},
        // Windows drops spaces and dots before the extension, and takes the
        // superscript digits: all of these open a device.
        {"CON .txt", NameVerdict::DeviceName},
        {"NUL .txt", NameVerdict::DeviceName},
        {"COM1 .txt", NameVerdict::DeviceName},
        {"LPT1 .txt", NameVerdict::DeviceName},
        {"sub\\COM1 .dat", NameVerdict::DeviceName},
        {"nul. .x", NameVerdict::DeviceName},
        {"COM\xB9.txt", NameVerdict::DeviceName},          // code page 1252
        {"LPT\xC2\xB2.dat", NameVerdict::DeviceName},      // UTF-8
        {"COM\xA9\xF7.dat", NameVerdict::DeviceName},      // code page 949
        {"LPT\xE2\x81\xB9.txt", NameVerdict::DeviceName},  // UTF-8, three bytes
        {"com\x80", NameVerdict::DeviceName},
        {"COM\xF0\x9F\x98\x80.txt", NameVerdict::Accepted},  // four bytes: no superscript digit
        {"PROGRA~1\\x.dat", NameVerdict::ShortNameAlias},
        {"QUIVUP~1.EXE", NameVerdict::ShortNameAlias},
        {"sub\\MAINCV~9", NameVerdict::ShortNameAlias},
        {"MAIN~0.CVF", NameVerdict::ShortNameAlias},
        {"name~x.txt", NameVerdict::Accepted},
        {"p1234567890.cvf", NameVerdict::VersionTooLong},
        {"p123456789.cvf", NameVerdict::Accepted},
        {"log1234567890.txt", NameVerdict::Accepted},  // digits only matter for patch archives
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.verdict, quiv::CheckListedName(c.name))
            << '"' << c.name << "\": " << quiv::DescribeNameVerdict(quiv::CheckListedName(c.name));
    EXPECT_EQ(NameVerdict::Empty, quiv::CheckListedName(nullptr));
}

TEST(ListedNames, TheLaunchersOwnFiles) {
    struct Case {
        const char* name;
        bool own;
    };
    // Fixed names are compared as a whole and without regard to case, so "main.cvf" matches but
    // "sub\main.cvf" and "main.cvf2" do not. The endings ".part" and ".resume" count in any
    // directory, and the dot is needed: plain "part" is no match. The settings file itself may be
    // listed, only its ".new" copy may not.
    const Case cases[] = {
        {"main.cvf", true},          {"MAIN.CVF", true},          {"Main.cvf", true},
        {"main.cvf.journal", true},  {"Optimized.sfs", true},     {"QuivLauncher.log", true},
        {"exception.log", true},     {"VeltoBrask.ini.new", true}, {"MyLauncher.exe", true},
        {"mylauncher.EXE", true},    {"x.dat.part", true},        {"sub\\y.PART", true},
        {"sub/z.resume", true},      {"QuivUpdater.exe", false},  {"sub\\main.cvf", false},
        {"main.cvf2", false},        {"patch0346.cvf", false},    {"VeltoBrask.ini", false},
        {"_____brask.exe", false},   {"part", false},
    };
    // The second argument is the launcher's own file name, passed in because the program may have
    // been renamed; "mylauncher.EXE" still has to match it.
    for (const Case& c : cases) EXPECT_EQ(c.own, quiv::IsLauncherFile(c.name, "MyLauncher.exe")) << c.name;
}

// Every file of the launcher's own at every depth: as the name, as a folder
// the name lies in, and under another folder, in the spellings Windows takes
// for the same file.
TEST(ListedNames, TheLaunchersOwnFilesAtAnyDepth) {
    enum Where { AtTop, AnyDepth, FolderAtTop, Nowhere };
    struct Case {
        const char* name;
        Where own;
    };
    const Case cases[] = {
        {"main.cvf", AtTop},           {"main.cvf.journal", AtTop},      {"VeltoBrask.ini.new", AtTop},
        {"VeltoBrask.release", AtTop}, {"Optimized.sfs", AtTop},         {"QuivLauncher.log", AtTop},
        {"exception.log", AtTop},      {"MyLauncher.exe", AtTop},        {"VeltoBrask.ini", FolderAtTop},
        {"x.dat.part", AnyDepth},      {"new_____brask.exe.part", AnyDepth}, {"VeltoBrask.release.part", AnyDepth},
        {"patch0346.cvf.resume", AnyDepth}, {"x.resume", AnyDepth},      {"main.cvf2", Nowhere},
        {"part", Nowhere},             {"QuivUpdater.exe", Nowhere},     {"VeltoBrask.dat", Nowhere},
        {"_____brask.exe", Nowhere},   {"resume.txt", Nowhere},
    };
    auto upper = [](std::string text) {
        for (char& c : text)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return text;
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        for (const std::string& spelled : {name, upper(name), name + ".", name + " "}) {
            struct Form {
                std::string name;
                bool own;
            };
            const Form forms[] = {
                {spelled, c.own == AtTop || c.own == AnyDepth},
                {spelled + "\\x.txt", c.own != Nowhere},
                {spelled + "/deeper\\x.txt", c.own != Nowhere},
                {"sub\\" + spelled, c.own == AnyDepth},
                {"sub/" + spelled + "\\x.txt", c.own == AnyDepth},
                {"a\\b\\" + spelled + "\\c", c.own == AnyDepth},
            };
            for (const Form& form : forms)
                EXPECT_EQ(form.own, quiv::IsLauncherFile(form.name.c_str(), "MyLauncher.exe")) << form.name;
        }
    }
    EXPECT_FALSE(quiv::IsLauncherFile("QuivUpdater.exe", nullptr));
    EXPECT_TRUE(quiv::IsLauncherFile("main.cvf", nullptr));
}

TEST(ListedNames, PatchArchivesAndTheirNumbers) {
    struct Case {
        const char* name;
        bool patch;
        int number;
    };
    // Being a patch archive depends only on the last three characters being "cvf" in lower case,
    // so "12cvf" qualifies without a dot. The number is made from the digits of the whole path,
    // wherever they stand: "data2\p347.cvf" gives 2347 and "p1x2y3.cvf" gives 123. Reading stops
    // after nine digits, so eleven nines give 999999999, which still fits a 32-bit int.
    const Case cases[] = {
        {"patch0347.cvf", true, 347},
        {"data2\\p347.cvf", true, 2347},
        {"patch.cvf", true, 0},
        {"12cvf", true, 12},
        {"p1x2y3.cvf", true, 123},
        {"p123456789.cvf", true, 123456789},
        {"p99999999999.cvf", true, 999999999},  // refused by the name check; never beyond 9 digits
        {"patch0347.CVF", false, 347},
        {"patch0347.cvf.bak", false, 347},
        {"cv", false, 0},
        {"main.cvfx", false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.patch, quiv::IsPatchArchive(c.name)) << c.name;
        // The number is checked for names that are no patch archive too, because the function does
        // not test the ending: "patch0347.CVF" still yields 347.
        EXPECT_EQ(c.number, quiv::PatchArchiveNumber(c.name)) << c.name;
    }
}

TEST(ListedNames, RuleForDownloadedFiles) {
    using quiv::FileRule;
    struct Case {
        const char* name;
        FileRule rule;
    };
    // Each rule looks for its text anywhere in the name, so the prefix "new" or a directory does
    // not matter. When two texts occur, the game executable comes before the data file, and the
    // data file before the settings file.
    const Case cases[] = {
        {"_____brask.exe", FileRule::GameExecutable},
        {"new_____brask.exe", FileRule::GameExecutable},
        {"_____Brask.exe", FileRule::Plain},  // the tests are case-sensitive
        {"VeltoBrask.dat", FileRule::DataFile},
        {"new\\VeltoBrask.dat", FileRule::DataFile},
        {"VeltoBrask.ini", FileRule::SettingsFile},
        {"_____brask.exeVeltoBrask.dat", FileRule::GameExecutable},  // first rule only
        {"VeltoBrask.datVeltoBrask.ini", FileRule::DataFile},
        {"veltobrask.ini", FileRule::Plain},
        {"readme.txt", FileRule::Plain},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rule, quiv::RuleForFile(c.name)) << c.name;
}

TEST(ListedNames, RequestPathNamesExactlyTheListedFile) {
    struct Case {
        const char* name;
        const char* path;
    };
    // Backslashes become slashes, and bytes with a meaning in a URL are written as % and two hex
    // digits. Without this, "x#y" would be cut at the fragment sign and "100%.bin" would be
    // decoded wrongly. Bytes above 0x7F are escaped one by one, so B0 A1 becomes %B0%A1.
    const Case cases[] = {
        {"patch0346.cvf", "/update/patch0346.cvf"},
        {"sub\\file.dat", "/update/sub/file.dat"},
        {"a b.bin", "/update/a%20b.bin"},
        {"100%.bin", "/update/100%25.bin"},
        {"x#y", "/update/x%23y"},
        {"\xB0\xA1.dat", "/update/%B0%A1.dat"},
        {"(v2)+final~1.dat", "/update/(v2)+final~1.dat"},
    };
    for (const Case& c : cases) {
        char path[256];
        ASSERT_TRUE(quiv::BuildRequestPath(c.name, path, sizeof path)) << c.name;
        EXPECT_STREQ(c.path, path);
    }
    // "/update/" takes 8 characters, so "abc" and the terminator fill these 12 bytes exactly.
    char small[12];
    EXPECT_TRUE(quiv::BuildRequestPath("abc", small, sizeof small));
    EXPECT_STREQ("/update/abc", small);
    EXPECT_FALSE(quiv::BuildRequestPath("abcd", small, sizeof small));
    // The room needed is counted after escaping: "a c" grows to "a%20c", and the path then needs
    // 14 bytes, although "abc" of the same length fits.
    EXPECT_FALSE(quiv::BuildRequestPath("a c", small, sizeof small));
}

TEST(ListedNames, DisplayNameIsTheLastComponentCutToSeven) {
    struct Case {
        const char* name;
        const char* shown;
    };
    // Seven characters stay as they are and the eighth brings the dots, so the longest result is
    // 10 characters plus the terminator. A name ending in a separator has an empty last component.
    const Case cases[] = {
        {"data\\abcdefghij.cvf", "abcdefg..."},
        {"abcdefg", "abcdefg"},
        {"a.cvf", "a.cvf"},
        {"abcdefgh", "abcdefg..."},
        {"dir\\", ""},
        {"x\\y\\short", "short"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char shown[16];
        quiv::DisplayName(c.name, shown);
        EXPECT_STREQ(c.shown, shown) << c.name;
    }
}

}  // namespace
