// The update run's state as the window sees it while the worker changes it:
// the options dialog may open at any moment once the update is done, and must
// then find the version the run saved, never the one before. The second case
// runs the worker on a thread of its own while the window's thread keeps
// looking (built with ThreadSanitizer too: test_update_run_tsan).

#include <thread>

#include "UpdateRunHarness.h"

namespace quiv::test {
namespace {

class UpdateRunThreads : public UpdateRunTest {
protected:
    // Two patches, the second the release that turns the system cursor on.
    void QueueRelease() {
        Serve("patch0345.cvf", PatchBytes({{"data/a.txt", "a of 345\n"}}));
        Serve("patch0346.cvf", PatchBytes({{"b.txt", "b of 346\n"}}));
        QueueReply(2, 346);
        QueueList({Listed("patch0345.cvf"), Listed("patch0346.cvf")});
    }
    // What the options dialog would find if it opened now.
    void LookAsTheOptionsWould() {
        const UpdateRun::Snapshot snapshot = run->GetSnapshot();
        ++looks;
        if (!snapshot.updateDone) return;
        ++looksWhenDone;
        EXPECT_EQ(host.SettingsVersion(), std::to_string(snapshot.installedVersion))
            << "the update is done but the version is not yet the saved one";
    }
    int looks = 0;
    int looksWhenDone = 0;
};

TEST_F(UpdateRunThreads, OptionsOpenedAtAnyStepFindTheSavedVersion) {
    QueueRelease();
    host.onEvent = [this] { LookAsTheOptionsWould(); };
    Run();
    host.onEvent = nullptr;
    ExpectLogInOrder({"Save VerSion2"});
    EXPECT_EQ(host.SettingsVersion(), "346");
    EXPECT_EQ(run->GetSnapshot().installedVersion, 346);
    EXPECT_EQ(host.settings["sysmouse"], "1");
    EXPECT_GT(looksWhenDone, 0);
}

TEST_F(UpdateRunThreads, WorkerOnItsOwnThread) {
    QueueRelease();
    std::thread worker;
    host.onWorker = [&] { worker = std::thread([this] { run->RunWorker(); }); };
    Run();
    ASSERT_TRUE(worker.joinable());
    // The window's thread looks for as long as the worker runs.
    while (run->GetSnapshot().downloading) LookAsTheOptionsWould();
    worker.join();
    LookAsTheOptionsWould();
    EXPECT_TRUE(run->GetSnapshot().updateDone);
    EXPECT_EQ(run->GetSnapshot().installedVersion, 346);
    EXPECT_EQ(run->GetSnapshot().currentVersion, 346);
    EXPECT_EQ(host.SettingsVersion(), "346");
    EXPECT_EQ(ArchiveText("b.txt"), "b of 346\n");
}

}  // namespace
}  // namespace quiv::test
