// The main window's archive members on the real Win32 calls: loading the
// text tables from main.cvf, and the optimise command with its message
// boxes, which a watcher thread reads and answers.

#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "ArchiveTestSupport.h"
#include "ProcessDriver.h"
#include "TempDir.h"
#include "LauncherWindowAccess.h"
#include "ui/LauncherWindow.h"

namespace quiv::test {
namespace {

class TestWindow : public LauncherWindow {
public:
    using LauncherWindow::LauncherWindow;
    using LauncherWindow::OnOptimizeArchive;
};

// Answers every message box this process shows with OK and keeps its text.
class BoxWatcher {
public:
    // The thread starts during construction, so a watcher must exist before the call that shows a
    // box: the test's own thread is blocked while the box is up.
    BoxWatcher() : m_thread([this] { Run(); }) {}
    // Run tests the flag once per round, so the join waits for the current round and its 20 ms
    // sleep to finish.
    ~BoxWatcher() {
        m_stop = true;
        m_thread.join();
    }
    // Returns a copy under the lock, since the thread may still be adding texts when a test asks.
    std::vector<std::string> Texts() {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_texts;
    }

private:
    static BOOL CALLBACK Collect(HWND window, LPARAM context) {
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        char className[16] = {};
        ::GetClassNameA(window, className, sizeof className);
        // #32770 is the window class Windows gives its dialogs, message boxes included. The
        // process check leaves other programs' dialogs alone, and a box that is not visible yet is
        // picked up in a later round.
        if (process == ::GetCurrentProcessId() && std::strcmp(className, "#32770") == 0 && ::IsWindowVisible(window)) {
            reinterpret_cast<std::vector<HWND>*>(context)->push_back(window);
        }
        // TRUE keeps EnumWindows going, so one round gathers all the boxes that are open.
        return TRUE;
    }
    void Run() {
        std::vector<HWND> answered;
        while (!m_stop) {
            std::vector<HWND> boxes;
            ::EnumWindows(Collect, reinterpret_cast<LPARAM>(&boxes));
            for (HWND box : boxes) {
                // An answered box can still be on screen in the next round. Skipping it keeps one
                // text per box, which the tests rely on when they compare the whole list.
                if (std::find(answered.begin(), answered.end(), box) != answered.end() && ::IsWindow(box)) continue;
                {
                    const std::lock_guard<std::mutex> guard(m_lock);
                    // The text is stored before the box is answered. The handler gets past its box
                    // only after the answer, so Texts() already holds it when the handler returns.
                    m_texts.push_back(ProcessDriver::MessageBoxText(box));
                }
                answered.push_back(box);
                ProcessDriver::Answer(box, IDOK);
            }
            ::Sleep(20);
        }
    }
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_texts;
    // Declared last because members are built in this order: Run uses the flag, the lock and the
    // texts as soon as the thread starts.
    std::thread m_thread;
};

class LauncherArchive : public ::testing::Test {
protected:
    void SetUp() override {
        main = dir.Path("main.cvf");
        ASSERT_TRUE(ResourceArchive::Create(main.c_str()));
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(main.c_str()));
        ASSERT_TRUE(AddText(archive, "UpdaterMsg.dat", "// texts\r\n1\tCannot open: 100%% sure\r\n13\tReady\r\n"));
        ASSERT_TRUE(AddText(archive, "UpdaterMsg_eng.dat", "13\tReady (chosen)\n"));
        ASSERT_TRUE(AddText(archive, "UpdaterOptionText.dat", "21\tOptions\n19\tOptimise\n"));
        ASSERT_TRUE(archive.MakeDirectory("data"));
        ASSERT_TRUE(archive.ChangeDirectory("data"));
        ASSERT_TRUE(AddText(archive, "x.bin", std::string(5000, 'x')));
        ASSERT_TRUE(archive.Remove("x.bin"));
        ASSERT_TRUE(AddText(archive, "x.bin", std::string(5000, 'y')));
    }
    std::vector<std::string> Log() const { return LauncherLogTexts(dir.Root().string()); }

    TempDir dir;
    TestWindow window{dir.Root().string()};
    std::string main;
};

TEST_F(LauncherArchive, LoadsBothTablesInTheChosenLanguage) {
    EXPECT_TRUE(LauncherWindowAccess::LoadMessageTable(window));
    EXPECT_STREQ("Ready", LauncherWindowAccess::Messages(window)[13]);
    EXPECT_STREQ("Cannot open: 100%% sure", LauncherWindowAccess::Messages(window)[1]);
    EXPECT_STREQ("", LauncherWindowAccess::Messages(window)[0]);
    EXPECT_TRUE(window.LoadOptionTexts());
    EXPECT_STREQ("Options", LauncherWindowAccess::OptionTexts(window)[21]);
    EXPECT_STREQ("Optimise", LauncherWindowAccess::OptionTexts(window)[19]);
    EXPECT_FALSE(LauncherWindowAccess::Archive(window).IsOpen());
    EXPECT_EQ((std::vector<std::string>{"UpdaterMsg.dat Load", "UpdaterMsg.dat Load", "UpdaterOptionText.dat Load"}),
              Log());

    LauncherWindowAccess::Language(window) = 1;
    EXPECT_TRUE(LauncherWindowAccess::LoadMessageTable(window));
    EXPECT_STREQ("Ready (chosen)", LauncherWindowAccess::Messages(window)[13]);
    EXPECT_STREQ("", LauncherWindowAccess::Messages(window)[1]);
    // There is no chosen-language option file: the table is emptied.
    EXPECT_FALSE(window.LoadOptionTexts());
    EXPECT_STREQ("", LauncherWindowAccess::OptionTexts(window)[21]);
    EXPECT_EQ("Not Found UpdaterOptionText.dat", Log().back());
}

TEST_F(LauncherArchive, MissingArchiveLeavesTheTablesEmpty) {
    ASSERT_EQ(0, std::remove(main.c_str()));
    std::strcpy(LauncherWindowAccess::Messages(window)[5], "stale");
    EXPECT_FALSE(LauncherWindowAccess::LoadMessageTable(window));
    EXPECT_FALSE(window.LoadOptionTexts());
    EXPECT_STREQ("", LauncherWindowAccess::Messages(window)[5]);
    EXPECT_EQ((std::vector<std::string>{"UpdaterMsg.dat Load", "Not Found UpdaterMsg.dat",
                                        "Not Found UpdaterOptionText.dat"}),
              Log());
}

TEST_F(LauncherArchive, OptimiseRebuildsAndSaysSo) {
    ASSERT_TRUE(LauncherWindowAccess::LoadMessageTable(window));
    ASSERT_TRUE(LauncherWindowAccess::Archive(window).Open(main.c_str()));  // the command closes it first
    const std::size_t before = ReadBytes(main).size();
    std::vector<std::string> boxes;
    {
        BoxWatcher watcher;
        EXPECT_EQ(0, window.OnOptimizeArchive(0, 0));
        boxes = watcher.Texts();
    }
    EXPECT_EQ(std::vector<std::string>{"sucessfully Optimized!"}, boxes);
    EXPECT_EQ(before - 276 - Deflate(std::string(5000, 'x')).size(), ReadBytes(main).size());
    EXPECT_FALSE(LauncherWindowAccess::Archive(window).IsOpen());
    EXPECT_TRUE(ReadBytes(dir.Path("Optimized.sfs")).empty());
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(main.c_str()));
    EXPECT_EQ(std::string(5000, 'y'), EntryText(archive, "data/x.bin").value_or("?"));
}

TEST_F(LauncherArchive, OptimiseReportsAFailedRebuildOrReplace) {
    // A replace that cannot happen while another handle holds main.cvf.
    const Bytes before = ReadBytes(main);
    std::vector<std::string> boxes;
    {
        // On Windows a file opened by fopen is not shared for deletion, so main.cvf can still be
        // read but not replaced. The handle must stay open until the command returns.
        std::FILE* held = std::fopen(main.c_str(), "rb");
        ASSERT_NE(nullptr, held);
        BoxWatcher watcher;
        window.OnOptimizeArchive(0, 0);
        boxes = watcher.Texts();
        std::fclose(held);
    }
    EXPECT_EQ(std::vector<std::string>{"Optimized fail!!"}, boxes);
    EXPECT_EQ(before, ReadBytes(main));

    // A rebuild that fails on a damaged entry.
    Bytes damaged = before;
    // The signature takes 12 bytes and the first record 276, so the second record starts at 288
    // and its stored size lies at 288 + 260 = 548. The new value, 2147418112, is far beyond the
    // end of the file.
    PutLE32(damaged, 288 + 260, 0x7FFF0000);
    WriteBytes(main, damaged);
    {
        BoxWatcher watcher;
        window.OnOptimizeArchive(0, 0);
        boxes = watcher.Texts();
    }
    EXPECT_EQ(std::vector<std::string>{"Optimized fail!!"}, boxes);
    // The damaged archive must stay byte for byte the same: a failed rebuild never gets as far as
    // the replace.
    EXPECT_EQ(damaged, ReadBytes(main));
    EXPECT_TRUE(ReadBytes(dir.Path("Optimized.sfs")).empty());
}

TEST_F(LauncherArchive, OptimiseOfAnArchiveThatDoesNotOpenShowsMessageSlotOne) {
    ASSERT_TRUE(LauncherWindowAccess::LoadMessageTable(window));
    ASSERT_EQ(0, std::remove(main.c_str()));
    std::vector<std::string> boxes;
    {
        BoxWatcher watcher;
        window.OnOptimizeArchive(0, 0);
        boxes = watcher.Texts();
    }
    EXPECT_TRUE(boxes.empty());
    EXPECT_STREQ("Cannot open: 100% sure", window.GetStatusText());
    EXPECT_TRUE(ReadBytes(main).empty());
}

}  // namespace
}  // namespace quiv::test
