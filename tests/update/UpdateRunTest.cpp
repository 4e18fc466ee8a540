// The update run case by case, without a window: what the server's reply and
// list mean, every kind of entry, every way a transfer can end, cancels, and
// the version bookkeeping, checked on the host's record, the game folder and
// main.cvf.

#include "UpdateRunHarness.h"

#include "update/ListedNames.h"
#include "update/TransferRetry.h"

#include <algorithm>
#include <functional>
#include <cstdio>
#include <fstream>

namespace quiv::test {
namespace {

// Compares whole lines. Entries of host.events still carry prefixes such as "log: ", while those
// from Lines have lost theirs.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- the reply -------------------------------------------------------------------

TEST_F(UpdateRunTest, RequestCarriesTheInstalledVersion) {
    host.settings["version"] = "0350xyz";
    ASSERT_TRUE(run->OnLinkConnected());
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(ReadVersionCheckRequest(link.sent[0].data()), 350);
    EXPECT_EQ(link.sent[0].size(), kVersionCheckRequestSize);
    EXPECT_EQ(run->GetSnapshot().installedVersion, 350);
}

TEST_F(UpdateRunTest, NoVersionSendsNothing) {
    // With no version to report there is nothing to ask the server, so OnLinkConnected itself
    // returns false and the failure is shown without a reply.
    host.settings.erase("version");
    EXPECT_FALSE(run->OnLinkConnected());
    EXPECT_TRUE(link.sent.empty());
    ExpectLogInOrder({"Connect to UpdaterServer", "Not Found GameVersion"});
    EXPECT_TRUE(Has(host.events, "status: slot12 update failed"));
    EXPECT_EQ(host.events.back(), "bar: 0");
}

TEST_F(UpdateRunTest, ReplyFileCounts) {
    struct Case {
        const char* what;
        std::int32_t fileCount;
        int entriesSent;
        std::vector<std::string> events;  // expected among the host's events
        bool worker;
        int stops;
        bool updateDone;
    };
    const Case cases[] = {
        {"up to date", 0, 0,
         {"log: Version Check1", "run enabled", "status: slot18 up to date", "bar shown", "bar: 100"}, false, 1, true},
        {"refused", 1000000, 0, {"log: Version Check1", "box: slot11 server unreachable"}, false, 0, false},
        {"negative", -1, 0, {"log: Bad File Count : -1", "status: slot12 update failed", "bar: 0"}, false, 1, false},
        {"past the index's 16 bits", 65536, 0, {"log: Bad File Count : 65536"}, false, 1, false},
        {"fewer entries than counted", 7, 3, {"log: Version Check2", "log: Update File Name : f2.dat"}, false, 0,
         false},
        {"complete list", 3, 3, {"log: Update File Name : f2.dat", "log: Ready Update", "status: slot16 downloading",
                                 "bar shown", "worker"}, true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.events.clear();
        link = QueueLink{};
        host.startWorker = false;  // only the decision is looked at here
        MakeRun();
        QueueReply(c.fileCount);
        std::vector<UpdateFileEntry> entries;
        for (int i = 0; i < c.entriesSent; ++i) entries.push_back(Entry("f" + std::to_string(i) + ".dat", 10));
        QueueList(entries);
        ASSERT_TRUE(run->OnLinkConnected());
        run->DrainReceived();
        for (const std::string& e : c.events) EXPECT_TRUE(Has(host.events, e)) << e;
        EXPECT_EQ(host.Count("worker"), c.worker ? 1 : 0);
        EXPECT_EQ(link.stops, c.stops);
        EXPECT_EQ(run->GetSnapshot().updateDone, c.updateDone);
    }
}

TEST_F(UpdateRunTest, UpToDateKeepsTheInstalledVersionAndStartsTheGameWhenAsked) {
    options.gameArgument = 7;
    MakeRun();
    QueueReply(0, 999);
    Run();
    EXPECT_EQ(run->GetSnapshot().currentVersion, 345);
    EXPECT_TRUE(Has(host.events, "game"));
}

// A reply decides the conversation once; whatever comes after it cannot
// change the list or the counts, and a flood of replies costs one log line.
TEST_F(UpdateRunTest, LaterRepliesChangeNothing) {
    struct Case {
        const char* what;
        std::vector<std::int32_t> replies;  // file counts, in order, before the list
        int entries;                        // list entries sent after them
        std::size_t listSize;
        bool worker;
        int refusedBoxes;
    };
    const Case cases[] = {
        {"count 1, then 1000000, then a long list", {1, 1000000}, 400, 1, true, 0},
        {"count 2, then 65535", {2, 65535}, 10, 2, true, 0},
        {"refused twice", {1000000, 1000000}, 0, 0, false, 1},
        {"refused, then a count", {1000000, 3}, 3, 0, false, 1},
        {"a hundred replies", std::vector<std::int32_t>(100, 2), 2, 2, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.events.clear();
        link = QueueLink{};
        host.startWorker = false;
        MakeRun();
        for (std::int32_t count : c.replies) QueueReply(count);
        std::vector<UpdateFileEntry> entries;
        for (int i = 0; i < c.entries; ++i) entries.push_back(Entry("n" + std::to_string(i) + ".dat", 84));
        QueueList(entries);
        ASSERT_TRUE(run->OnLinkConnected());
        for (int tick = 0; tick < 3; ++tick) run->DrainReceived();  // a refusal stops one tick
        EXPECT_EQ(run->FileList().size(), c.listSize);
        EXPECT_LE(run->ReceivedEntryCount(), c.listSize);
        EXPECT_EQ(host.Count("worker"), c.worker ? 1 : 0);
        EXPECT_EQ(host.Count("box: slot11 server unreachable"), c.refusedBoxes);
        EXPECT_LE(host.Count("log: Repeated Reply Ignored"), 1);
        EXPECT_EQ(host.Count("log: Version Check1"), 1);
    }
}

TEST_F(UpdateRunTest, ListSplitAcrossPacketsAndOverlongOnes) {
    host.startWorker = false;
    QueueReply(7);
    std::vector<UpdateFileEntry> entries;
    for (int i = 0; i < 10; ++i) entries.push_back(Entry("e" + std::to_string(i) + ".dat", i + 1));
    QueueList(entries);  // two packets: entries 7 to 9 of the second are not the list's
    QueueList(entries);  // a packet after the list is complete
    Run();
    ASSERT_EQ(run->FileList().size(), 7u);
    EXPECT_STREQ(run->FileList()[6].szName, "e6.dat");
    EXPECT_EQ(run->ListedBytes(), 1 + 2 + 3 + 4 + 5 + 6 + 7);
    EXPECT_EQ(host.Lines("log: Update File Name : ").size(), 7u);
    EXPECT_EQ(host.Count("worker"), 1);
}

TEST_F(UpdateRunTest, LinkClosedBeforeItWasEverUpClosesTheLauncherOnce) {
    // Both calls return true, which tells the caller to close the launcher, but the box is shown
    // for the first only.
    EXPECT_TRUE(run->OnLinkClosed());
    EXPECT_TRUE(run->OnLinkClosed());
    EXPECT_EQ(host.Count("box: slot11 server unreachable"), 1);
    ExpectLogInOrder({"DiConnect UpdaterServer"});
    ASSERT_TRUE(run->OnLinkConnected());
    // Once the link has been up, losing it is no reason to close the launcher, and the result
    // turns false.
    EXPECT_FALSE(run->OnLinkClosed());
}

// ---- kinds of entry ---------------------------------------------------------------

TEST_F(UpdateRunTest, EveryKindOfEntry) {
    WriteFile("_____brask.exe", "old game");
    WriteFile("VeltoBrask.dat", "old data");
    Serve("patch0346.cvf", PatchBytes({{"data/a.txt", "patched a\n"}, {"c.txt", "new c\n"}}));
    Serve("new_____brask.exe", "new game");
    Serve("newVeltoBrask.dat", "VeltoBrask.dat in another name");
    Serve("maps\\VeltoBrask.dat", "data file in a folder");
    Serve("VeltoBrask.ini", "[QUIV]\r\nscreen=3\r\n");
    Serve("maps\\plain.map", "a map");
    QueueReply(7, 347);
    QueueList({Entry("346", 0), Listed("patch0346.cvf"), Listed("new_____brask.exe"), Listed("newVeltoBrask.dat"),
               Listed("maps\\VeltoBrask.dat"), Listed("VeltoBrask.ini"), Listed("maps\\plain.map")});
    Run();

    EXPECT_EQ(host.events.back(), "finished: 0");
    ExpectLogInOrder({"Ready Update", "Connect To UpdaterServer", "DownLoad", "VerSion Up1", "Down Loading patch0346.cvf",
                      "Down Loading new_____brask.exe", "Down Loading VeltoBrask.ini", "Save VerSion2"});
    EXPECT_EQ(ArchiveText("data/a.txt"), "patched a\n");
    EXPECT_EQ(ArchiveText("c.txt"), "new c\n");
    EXPECT_EQ(ArchiveText("b.txt"), "old b\n");
    EXPECT_FALSE(FileExists("patch0346.cvf")) << "a merged patch is deleted";
    EXPECT_EQ(FileText("_____brask.exe"), "new game");
    EXPECT_FALSE(FileExists("new_____brask.exe"));
    EXPECT_EQ(FileText("VeltoBrask.dat"), "data file in a folder") << "the last data file replaces the one before";
    EXPECT_FALSE(FileExists("newVeltoBrask.dat"));
    EXPECT_EQ(FileText("maps/plain.map"), "a map");
    EXPECT_EQ(host.Count("reload"), 1);
    EXPECT_EQ(FileText("VeltoBrask.ini"), "[QUIV]\r\nscreen=3\r\n");
    // Versions: the marker, the patch's number minus one, then the bookkeeping.
    EXPECT_EQ(host.Lines("winini: "), (std::vector<std::string>{"346", "346"}));
    EXPECT_EQ(host.Lines("setting version="), (std::vector<std::string>{"345", "347"}));
    EXPECT_EQ(host.settings["sysmouse"], "1") << "the run ended at version 346";
    EXPECT_EQ(run->GetSnapshot().installedVersion, 347);
    EXPECT_EQ(run->GetSnapshot().currentVersion, 346);
    EXPECT_TRUE(run->GetSnapshot().updateDone);
    EXPECT_TRUE(run->FileList().empty());
    EXPECT_TRUE(Has(host.events, "status: slot17 all applied"));
    EXPECT_EQ(fetcher.connectedHost, "files.example");
    EXPECT_EQ(fetcher.connectedPort, 8080);
    for (const auto& name : {"new_____brask.exe.part", "VeltoBrask.ini.part"}) EXPECT_FALSE(FileExists(name)) << name;
}

TEST_F(UpdateRunTest, GameExecutableUnderBothNames) {
    struct Case {
        const char* listed;
        std::vector<std::string> gone;  // files no longer there afterwards
    };
    // All three names lead to the same file in the base directory. What differs is whether the
    // fetched file has to be moved there, and so which names must have disappeared.
    const Case cases[] = {
        {"_____brask.exe", {"_____brask.exe.part"}},               // fetched in place, nothing moved
        {"new_____brask.exe", {"new_____brask.exe", "new_____brask.exe.part"}},
        {"bin\\old_____brask.exe", {"bin/old_____brask.exe"}},    // from a folder, into the base directory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        host.events.clear();
        link = QueueLink{};
        MakeRun();
        // The old content is put back for each row; otherwise the "new game" of the row before
        // would satisfy the check.
        WriteFile("_____brask.exe", "old game");
        folder->MakeDirectory("bin");
        Serve(c.listed, "new game");
        QueueReply(1);
        QueueList({Listed(c.listed)});
        Run();
        EXPECT_EQ(host.events.back(), "finished: 0");
        EXPECT_EQ(FileText("_____brask.exe"), "new game");
        for (const std::string& name : c.gone) EXPECT_FALSE(FileExists(name)) << name;
    }
}

TEST_F(UpdateRunTest, PatchNumbersAndTheVersion346Rule) {
    struct Case {
        const char* name;
        std::int32_t serverVersion;
        std::int32_t current;
        const char* settingsVersion;
        bool sysmouse;
    };
    const Case cases[] = {
        {"patch0347.cvf", 347, 347, "346", false},
        {"data2\\p347.cvf", 347, 2347, "2346", false},
        {"patch.cvf", 347, 0, "-1", false},
        {"patch0346.cvf", 347, 346, "345", true},
        {"plain.txt", 346, 346, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.events.clear();
        host.settings = {{"version", "345"}};
        link = QueueLink{};
        MakeRun();
        std::string name = c.name;
        if (name.find('\\') != std::string::npos) folder->MakeDirectory("data2");
        Serve(name, IsPatchArchive(c.name) ? PatchBytes({{"x.txt", name}}) : "text");
        QueueReply(1, c.serverVersion);
        QueueList({Listed(name)});
        Run();
        ASSERT_EQ(host.events.back(), "finished: 0");
        EXPECT_EQ(run->GetSnapshot().currentVersion, c.current);
        const std::vector<std::string> versions = host.Lines("setting version=");
        if (c.settingsVersion) {
            ASSERT_EQ(versions.size(), 2u);
            EXPECT_EQ(versions[0], c.settingsVersion);
        }
        EXPECT_EQ(versions.back(), std::to_string(c.serverVersion));
        EXPECT_EQ(host.settings.count("sysmouse") == 1, c.sysmouse);
        EXPECT_EQ(host.winIni, std::to_string(c.current));
    }
}

// ---- names ---------------------------------------------------------------------------

TEST_F(UpdateRunTest, RefusedNamesChangeNothingAndFetchNothing) {
    // These cover files the updater works with itself, in several letter cases; endings kept for
    // unfinished transfers; Windows device names with blanks, extensions or superscript digits (B9
    // in Latin-1, C2 B2 in UTF-8); short 8.3 names that could stand for a longer one; and paths
    // that are absolute, climb out of the folder, have an empty part, name a stream or hold a
    // control character.
    const char* const names[] = {
        "main.cvf", "MAIN.CVF", "Main.cvf", "QuivUpdater.exe", "quivupdater.EXE", "QuivLauncher.log", "exception.log",
        "Optimized.sfs", "main.cvf.journal", "x.dat.part", "sub\\y.part", "a.resume", "VeltoBrask.ini.new",
        "CON .txt", "NUL .txt", "COM1 .txt", "LPT1 .txt", "sub\\COM1 .dat", "COM0.txt", "LPT9", "COM\xB9.txt",
        "LPT\xC2\xB2.dat", "con", "PROGRA~1\\x.dat", "QUIVUP~1.EXE", "..\\outside.txt", "C:\\outside.txt",
        "\\outside.txt", "sub\\\\x", "sub\\..\\..\\x", "x:stream", "a\nb.txt",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        host.events.clear();
        link = QueueLink{};
        fetcher.requests.clear();
        MakeRun();
        // A harmless file stands before the refused name. It must not be fetched either, which
        // shows that the whole list is checked before the first request.
        Serve("ok.dat", "fine");
        QueueReply(2);
        // The size is given by hand, because Listed expects to build a request path and nothing is
        // served under the refused name.
        QueueList({Listed("ok.dat"), Entry(name, 8)});
        Run();
        EXPECT_FALSE(host.Lines("log: Refused File Name : ").empty());
        EXPECT_TRUE(fetcher.requests.empty());
        EXPECT_FALSE(FileExists("ok.dat"));
        EXPECT_EQ(ArchiveText("b.txt"), "old b\n");
        EXPECT_EQ(host.events.back(), "finished: 1");
        EXPECT_EQ(host.Count("box: slot14 update failed box"), 1);
    }
    // The log shows a hostile name without its control characters.
    EXPECT_TRUE(Has(host.events, "log: Refused File Name : a?b.txt (control character)"));
}

TEST_F(UpdateRunTest, NamesThatLookLikeDevicesButAreNot) {
    // Near misses of the device rule: more letters after CON or NUL, two digits after COM, a
    // letter in place of the digit after LPT, and a tilde without a number behind it.
    for (const char* name : {"CONSOLE.txt", "COM10.txt", "comic.dat", "LPTX.dat", "sub\\NULL.dat", "a~b.txt"}) {
        SCOPED_TRACE(name);
        host.events.clear();
        link = QueueLink{};
        MakeRun();
        Serve(name, "fine");
        QueueReply(1);
        QueueList({Listed(name)});
        if (std::string(name).find('\\') != std::string::npos) folder->MakeDirectory("sub");
        Run();
        EXPECT_EQ(host.events.back(), "finished: 0");
    }
}

// ---- transfers --------------------------------------------------------------------------

TEST_F(UpdateRunTest, TransferOutcomes) {
    struct Case {
        const char* what;
        std::function<void(Script&)> script;
        std::vector<std::string> log;    // expected in order after "Down Loading f.dat"
        std::vector<std::string> boxes;
        bool done;
    };
    const std::string body(5000, 'x');
    // Two kinds of failure are told apart. Internet errors, a stall among them, log "DownLoad
    // Failed2" and show a box with the error code; a wrong status or a wrong length logs "DownLoad
    // Failed". A 302 is handled like a 404, with the file-not-found box. The closing "update
    // failed" box follows in each failing row.
    const Case cases[] = {
        {"whole", [](Script&) {}, {"Save VerSion2"}, {}, true},
        {"whole in one read", [](Script& s) { s.chunk = 1 << 20; }, {"Save VerSion2"}, {}, true},
        {"not found", [](Script& s) { s.status = 404; },
         {"Not Found Updater File", "DownLoad Failed : f.dat"}, {"slot8 file not found", "slot14 update failed box"}, false},
        {"a redirect is not followed", [](Script& s) { s.status = 302; s.headers["Location"] = "http://elsewhere/"; },
         {"Not Found Updater File", "DownLoad Failed : f.dat"}, {"slot8 file not found", "slot14 update failed box"}, false},
        {"internet error on the request", [](Script& s) { s.getFails = true; s.getError = 12029; },
         {"DownLoad Failed2 : f.dat"},
         {"slot4 internet error on f.dat \r\n slot5 code 12029 \r\n slot6 try later \r\n slot7 end ",
          "slot14 update failed box"}, false},
        {"connection reset in the body", [](Script& s) { s.errorAt = 3000; s.errorCode = 12031; },
         {"DownLoad Failed2 : f.dat"},
         {"slot4 internet error on f.dat \r\n slot5 code 12031 \r\n slot6 try later \r\n slot7 end ",
          "slot14 update failed box"}, false},
        {"short", [](Script& s) { s.body.resize(4000); }, {"DownLoad Failed : f.dat"}, {"slot14 update failed box"},
         false},
        {"long", [](Script& s) { s.body += "tail"; }, {"DownLoad Failed : f.dat"}, {"slot14 update failed box"}, false},
        {"stalled: no byte for the receive time-out", [](Script& s) { s.stallAt = 2500; },
         {"DownLoad Failed2 : f.dat"},
         {"slot4 internet error on f.dat \r\n slot5 code 12002 \r\n slot6 try later \r\n slot7 end ",
          "slot14 update failed box"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.events.clear();
        link = QueueLink{};
        MakeRun();
        // An existing file makes the last checks meaningful: a failed transfer must leave this
        // text, not a missing or half-written file.
        WriteFile("f.dat", "the old file");
        Script& script = Serve("f.dat", body);
        // Serve returns the stored script itself, so the change made here is what the fetcher
        // answers with.
        c.script(script);
        QueueReply(1);
        // The listed size is fixed at 5000. Listed would take the length of the changed body, and
        // the short row (4000) and the long row (5004) would then match their list.
        QueueList({Entry("f.dat", 5000)});
        Run();
        std::vector<std::string> log = {"Down Loading f.dat"};
        log.insert(log.end(), c.log.begin(), c.log.end());
        ExpectLogInOrder(log);
        EXPECT_EQ(host.Lines("box: "), c.boxes);
        EXPECT_EQ(host.events.back(), c.done ? "finished: 0" : "finished: 1");
        EXPECT_EQ(FileText("f.dat"), c.done ? body : "the old file") << "a failed transfer leaves the old file";
        // The temporary file is gone in both outcomes: moved into place on success, removed on
        // failure.
        EXPECT_FALSE(FileExists("f.dat.part"));
    }
}

TEST_F(UpdateRunTest, NoByteBeyondTheListedSizeReachesTheDisk) {
    // The listed 3000 bytes are all 'p' and the surplus all 'q'. Three full chunks make 3072
    // bytes, so the listed end falls inside a chunk, 72 bytes before its end, and not between two
    // reads.
    Serve("patch0346.cvf", std::string(3000, 'p') + std::string(709, 'q')).chunk = 1024;
    QueueReply(1);
    QueueList({Entry("patch0346.cvf", 3000)});
    Run();
    EXPECT_EQ(host.events.back(), "finished: 1");
    // A partial patch stays for the next run, but never longer than listed.
    EXPECT_LE(FileText("patch0346.cvf").size(), 3000u);
    // A 'q' anywhere in the file would mean that a byte past the listed size had been written.
    EXPECT_EQ(FileText("patch0346.cvf").find('q'), std::string::npos);
}

TEST_F(UpdateRunTest, CancelWhereverItLands) {
    struct Case {
        const char* what;
        std::size_t cancelAt;  // bytes out when Cancel is pressed; npos: before the request
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"before the worker looks", std::string::npos, {"Connect To UpdaterServer"}},
        {"before the first read", 0, {"Cancel Update", "Updater Cancel!!!!", "DownLoad Failed : b.dat"}},
        {"between reads", 2000, {"Cancel Update", "Updater Cancel!!!!", "DownLoad Failed : b.dat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.events.clear();
        link = QueueLink{};
        fetcher.aborted = false;
        MakeRun();
        Serve("a.dat", "first file");
        Script& second = Serve("b.dat", std::string(5000, 'b'));
        if (c.cancelAt != std::string::npos) {
            second.beforeRead = [this, at = c.cancelAt](std::size_t out) {
                if (out == at && !run->GetSnapshot().cancelled) EXPECT_TRUE(run->Cancel());
            };
        } else {
            host.onWorker = [this] {
                EXPECT_TRUE(run->Cancel());
                run->RunWorker();
            };
        }
        Serve("c.dat", "third file");
        QueueReply(3);
        QueueList({Listed("a.dat"), Listed("b.dat"), Listed("c.dat")});
        Run();
        host.onWorker = [this] { run->RunWorker(); };
        ExpectLogInOrder(c.log);
        EXPECT_FALSE(run->GetSnapshot().downloading);
        EXPECT_FALSE(FileExists("c.dat"));
        EXPECT_FALSE(FileExists("b.dat"));
        if (c.cancelAt == std::string::npos) {
            EXPECT_TRUE(host.Lines("box: ").empty()) << "a cancel before the downloads ends quietly";
            EXPECT_TRUE(host.Lines("finished: ").empty());
            EXPECT_FALSE(FileExists("a.dat"));
        } else {
            EXPECT_EQ(host.Lines("box: "), std::vector<std::string>{"slot14 update failed box"});
            EXPECT_EQ(host.events.back(), "finished: 1");
            EXPECT_EQ(FileText("a.dat"), "first file") << "entries before the cancel stay applied";
        }
        EXPECT_FALSE(run->Cancel()) << "after the run, Cancel closes the launcher";
    }
}

TEST_F(UpdateRunTest, ClosingTheWindowDuringATransferShowsNothing) {
    Script& script = Serve("big.dat", std::string(100000, 'z'));
    script.beforeRead = [this](std::size_t out) {
        if (out == 50000) run->BeginClose();
    };
    QueueReply(1);
    QueueList({Listed("big.dat")});
    Run();
    EXPECT_TRUE(host.Lines("box: ").empty());
    EXPECT_TRUE(host.Lines("finished: ").empty());
    EXPECT_TRUE(fetcher.aborted);
    EXPECT_FALSE(run->GetSnapshot().downloading);
    EXPECT_FALSE(FileExists("big.dat"));
}

TEST_F(UpdateRunTest, ResumeOfAPatch) {
    // The 3000 padding bytes leave room for local copies of 1000 bytes that are still only a part
    // of the patch.
    const std::string patch = PatchBytes({{"data/a.txt", "patched a\n"}, {"pad.bin", std::string(3000, 'x')}});
    struct Case {
        const char* what;
        std::string local;  // the copy already in the folder
        int requests;
        bool merged;
    };
    // The length of the local copy picks the path: equal to the listed size means no request,
    // longer means starting over, shorter means going on from what is there. In the last row the
    // first 600 bytes agree and the next 400 do not, so only those 600 can be kept and the rest
    // must come from the server.
    const Case cases[] = {
        {"the first 1000 bytes are here", patch.substr(0, 1000), 1, true},
        {"the whole file is here: no request", patch, 0, true},
        {"a longer copy is fetched afresh", patch + "junk", 1, true},
        {"nothing is here", "", 1, true},
        {"a partial copy another server wrote: cut where it differs", patch.substr(0, 600) + std::string(400, 'L'),
         1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.events.clear();
        link = QueueLink{};
        fetcher.requests.clear();
        MakeRun();
        // Saved and written back at the end of the row. Otherwise the merge of the first row would
        // already satisfy the archive check of the others.
        const std::string main = FileText("main.cvf");
        // With chunks of 700 the second one covers bytes 700 to 1399, so the end of a 1000-byte
        // local copy falls inside it and has to be handled there.
        Serve("patch0346.cvf", patch).chunk = 700;
        if (!c.local.empty()) WriteFile("patch0346.cvf", c.local);
        QueueReply(1, 346);
        QueueList({Listed("patch0346.cvf")});
        Run();
        EXPECT_EQ(static_cast<int>(fetcher.requests.size()), c.requests);
        EXPECT_EQ(host.events.back(), "finished: 0");
        EXPECT_EQ(ArchiveText("data/a.txt"), "patched a\n");
        if (c.local.size() > patch.size()) ExpectLogInOrder({"Restart DownLoad : patch0346.cvf"});
        // The condition is true for the last row alone: a copy of exactly 1000 bytes that is not
        // the start of the patch. In the other rows the mismatch line must be absent.
        EXPECT_EQ(Has(host.Lines("log: "), "Resume Mismatch : patch0346.cvf"),
                  c.local.size() == 1000 && c.local != patch.substr(0, 1000));
        std::ofstream(dir.Path("main.cvf"), std::ios::binary) << main;  // the next case starts from the old archive
    }
}

// A partial patch is completed only from the file it is part of: the
// validator of its first response guards the range request, and the range
// starts an overlap before the cut, compared with the copy here.
TEST_F(UpdateRunTest, ResumeThatCannotSpliceTwoReleases) {
    const std::string first = PatchBytes({{"data/a.txt", "release one\n"}, {"pad.bin", Noise(200000, 1)}});
    const std::string second = PatchBytes({{"data/a.txt", "release two\n"}, {"pad.bin", Noise(200000, 2)}});
    ASSERT_EQ(first.size(), second.size());
    const std::size_t half = first.size() / 2;
    const std::size_t from = half - static_cast<std::size_t>(kResumeOverlap);
    const std::string lastModified = "Mon, 01 Jan 2026 00:00:00 GMT";
    struct Case {
        const char* what;
        const char* storedValidator;  // beside the partial copy; null: none
        std::function<void(Script&)> server;
        std::string request;           // the header lines of the first request
        const char* text;              // data/a.txt afterwards
        const char* logged;            // a line the run logs; null: neither restart nor mismatch
        std::size_t transferred;       // body bytes the server sent, over all requests
    };
    const std::string ranged = "Range: bytes=" + std::to_string(from) + "-\r\nIf-Range: \"one\"\r\n";
    const Case cases[] = {
        {"unchanged: the missing bytes and the overlap", "\"one\"", [](Script& s) { ServeRanges(s, "\"one\""); },
         ranged, "release one\n", nullptr, first.size() - from},
        {"changed: fetched afresh", "\"one\"", [&](Script& s) { s.body = second; ServeRanges(s, "\"two\""); },
         ranged, "release two\n", "Restart DownLoad : patch0346.cvf", second.size()},
        {"another file under the same strong ETag: the overlap differs, fetched afresh", "\"one\"",
         [&](Script& s) { s.body = second; ServeRanges(s, "\"one\""); }, ranged, "release two\n",
         "Resume Mismatch : patch0346.cvf", second.size() - from + second.size()},
        {"another file under the same strong Last-Modified: the overlap differs", lastModified.c_str(),
         [&](Script& s) { s.body = second; ServeRanges(s, lastModified, "Last-Modified"); },
         "Range: bytes=" + std::to_string(from) + "-\r\nIf-Range: " + lastModified + "\r\n", "release two\n",
         "Resume Mismatch : patch0346.cvf", second.size() - from + second.size()},
        {"no ranges, same file: its start compared", "\"one\"", [](Script& s) { s.headers["ETag"] = "\"one\""; },
         ranged, "release one\n", nullptr, first.size()},
        {"no validator kept (a copy from before they were): its start compared", nullptr,
         [&](Script& s) { s.headers["ETag"] = "\"one\""; }, "", "release one\n", nullptr, first.size()},
        {"no validators anywhere: its start compared", nullptr, [](Script&) {}, "", "release one\n", nullptr,
         first.size()},
        {"a weak ETag and a Last-Modified without a Date: no validator, the start compared", lastModified.c_str(),
         [&](Script& s) { s.headers["ETag"] = "W/\"w\""; s.headers["Last-Modified"] = lastModified; },
         "Range: bytes=" + std::to_string(from) + "-\r\nIf-Range: " + lastModified + "\r\n", "release one\n",
         nullptr, first.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.events.clear();
        link = QueueLink{};
        fetcher.requests.clear();
        fetcher.requestHeaders.clear();
        MakeRun();
        const std::string main = FileText("main.cvf");
        Script& script = Serve("patch0346.cvf", first);
        c.server(script);
        std::size_t sent = 0;
        const Script shaped = script;
        script.onRequest = [&sent, shaped](const std::string& headers, Script& reply) {
            if (shaped.onRequest) shaped.onRequest(headers, reply);
            sent += reply.body.size();
        };
        WriteFile("patch0346.cvf", first.substr(0, half));
        if (c.storedValidator) WriteFile("patch0346.cvf.resume", std::string(c.storedValidator) + "\n");
        QueueReply(1, 346);
        QueueList({Entry("patch0346.cvf", static_cast<std::int32_t>(first.size()))});
        Run();
        ASSERT_FALSE(fetcher.requestHeaders.empty());
        EXPECT_EQ(fetcher.requestHeaders[0], c.request);
        EXPECT_EQ(host.events.back(), "finished: 0");
        EXPECT_EQ(ArchiveText("data/a.txt"), c.text);
        const std::vector<std::string> log = host.Lines("log: ");
        for (const char* line : {"Restart DownLoad : patch0346.cvf", "Resume Mismatch : patch0346.cvf"})
            EXPECT_EQ(Has(log, line), c.logged != nullptr && std::string(c.logged) == line) << line;
        EXPECT_EQ(sent, c.transferred);
        EXPECT_TRUE(fetcher.pauses.empty()) << "another file is no failure to wait for";
        EXPECT_FALSE(FileExists("patch0346.cvf.resume")) << "the merged patch's validator goes with it";
        std::ofstream(dir.Path("main.cvf"), std::ios::binary) << main;
    }
}

// A copy of one release resumed against a server that now has another of the
// same size under the same validator, cut wherever it may be: the result is
// always the server's release whole, never a splice of the two.
TEST_F(UpdateRunTest, ResumeAgainstAnotherFileOfTheSameSizeAtEveryKindOfCut) {
    const std::string tail = Noise(150000, 6);
    const std::string first =
        PatchBytes({{"data/a.txt", "release one\n" + Noise(100000, 3)}, {"pad.bin", Noise(150000, 5)}});
    const std::string second = PatchBytes({{"data/a.txt", "release two\n" + Noise(100000, 4)}, {"pad.bin", tail}});
    ASSERT_EQ(first.size(), second.size());
    // Where pad.bin's stored bytes start: the first byte in which a patch with
    // another pad.bin differs.
    const std::string other = PatchBytes({{"data/a.txt", "release one\n" + Noise(100000, 3)},
                                          {"pad.bin", Noise(150000, 8)}});
    std::size_t boundary = 0;
    while (boundary < first.size() && first[boundary] == other[boundary]) ++boundary;
    ASSERT_GT(boundary, 100000u);
    ASSERT_LT(boundary, first.size() - 100000);
    const std::string lastModified = "Mon, 01 Jan 2026 00:00:00 GMT";
    struct Cut {
        const char* what;
        std::size_t at;
    };
    const Cut cuts[] = {{"1 byte", 1}, {"inside an entry", 50000}, {"at an entry boundary", boundary},
                        {"the last byte missing", first.size() - 1}};
    for (const char* validator : {"ETag", "Last-Modified"}) {
        for (const Cut& cut : cuts) {
            SCOPED_TRACE(std::string(validator) + ", " + cut.what);
            host.events.clear();
            link = QueueLink{};
            fetcher.requests.clear();
            MakeRun();
            const std::string main = FileText("main.cvf");
            Script& script = Serve("patch0346.cvf", second);
            const std::string value = std::string(validator) == "ETag" ? "\"same\"" : lastModified;
            ServeRanges(script, value, validator);
            WriteFile("patch0346.cvf", first.substr(0, cut.at));
            WriteFile("patch0346.cvf.resume", value + "\n");
            QueueReply(1, 346);
            QueueList({Entry("patch0346.cvf", static_cast<std::int32_t>(second.size()))});
            Run();
            EXPECT_EQ(host.events.back(), "finished: 0");
            EXPECT_EQ(ArchiveText("data/a.txt"), "release two\n" + Noise(100000, 4));
            EXPECT_EQ(ArchiveText("pad.bin"), tail);
            // Where the copy's last 64 KiB are the other release's too (one
            // byte, the shared magic), what is appended makes the server's
            // file all the same; everywhere else the overlap tells them apart.
            const bool sameOverlap = cut.at <= 1;
            EXPECT_EQ(Has(host.Lines("log: "), "Resume Mismatch : patch0346.cvf"), !sameOverlap);
            std::ofstream(dir.Path("main.cvf"), std::ios::binary) << main;
        }
    }
}

TEST_F(UpdateRunTest, ValidatorOfAStoppedTransferIsKeptForTheNextRun) {
    const std::string patch = PatchBytes({{"data/a.txt", "patched a\n"}, {"pad.bin", std::string(3000, 'x')}});
    struct Case {
        const char* etag;
        const char* kept;  // the side file's content afterwards
    };
    // What is kept here goes into a later request's If-Range line. A tag with a line break in it
    // must therefore not be stored, and with no tag at all there is nothing to store.
    const Case cases[] = {
        {"\"abc\"", "\"abc\"\n"},
        {"\"evil\"\r\nX-Injected: 1", nullptr},  // would break the header line
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.etag);
        host.events.clear();
        link = QueueLink{};
        MakeRun();
        Script& script = Serve("patch0346.cvf", patch);
        if (c.etag[0]) script.headers["ETag"] = c.etag;
        // The error comes once 1000 bytes are out, so the run ends with a partial patch on disk,
        // which is when a validator is of use.
        script.errorAt = 1000;
        QueueReply(1, 346);
        QueueList({Listed("patch0346.cvf")});
        Run();
        EXPECT_EQ(host.events.back(), "finished: 1");
        // Unlike an ordinary file, a patch is written under its own name and what has arrived is
        // kept.
        EXPECT_EQ(FileText("patch0346.cvf").size(), 1000u);
        EXPECT_EQ(FileText("patch0346.cvf.resume"), c.kept ? c.kept : "<missing>");
        // Just the partial copy is removed. The side file of the first row is still there when the
        // second starts, so that row also shows that an old validator does not survive a response
        // with an unusable one.
        std::remove(dir.Path("patch0346.cvf").c_str());
    }
}

TEST_F(UpdateRunTest, RangeThatIsNotTheMissingPartFails) {
    const std::string patch = PatchBytes({{"data/a.txt", "patched a\n"}, {"pad.bin", std::string(3000, 'x')}});
    Script& script = Serve("patch0346.cvf", patch);
    script.headers["ETag"] = "\"e\"";
    // Asked for byte 500 onwards, this server answers with bytes 0 to 99. Appending them would put
    // the wrong data at offset 500, so the Content-Range has to be compared with the request.
    script.onRequest = [](const std::string&, Script& reply) {
        reply.status = 206;
        reply.headers["Content-Range"] = "bytes 0-99/" + std::to_string(reply.body.size());
        reply.body = reply.body.substr(0, 100);
    };
    WriteFile("patch0346.cvf", patch.substr(0, 500));
    WriteFile("patch0346.cvf.resume", "\"e\"\n");
    QueueReply(1, 346);
    QueueList({Listed("patch0346.cvf")});
    Run();
    ExpectLogInOrder({"Bad Range : patch0346.cvf", "DownLoad Failed : patch0346.cvf"});
    EXPECT_EQ(FileText("patch0346.cvf"), patch.substr(0, 500));
    // The partial copy is kept but its validator is dropped, so a later run sends no range request
    // and gets the whole file.
    EXPECT_FALSE(FileExists("patch0346.cvf.resume"));
    EXPECT_EQ(ArchiveText("data/a.txt"), "old a\n");
}

// The game folder, with the free space of the test's choosing.
class TightFolder : public GameFolder {
public:
    // Everything but the free space is passed on to the real folder, so files are truly written
    // and can be checked. The real folder is held by reference and must outlive this object.
    TightFolder(GameFolder& real, std::int64_t free) : m_real(real), m_free(free) {}
    std::string PathOf(const std::string& n) const override { return m_real.PathOf(n); }
    bool MakeDirectory(const std::string& n) override { return m_real.MakeDirectory(n); }
    std::unique_ptr<LocalFile> Create(const std::string& n) override { return m_real.Create(n); }
    std::unique_ptr<LocalFile> OpenForAppend(const std::string& n, std::int64_t& l) override {
        return m_real.OpenForAppend(n, l);
    }
    std::int64_t Length(const std::string& n) const override { return m_real.Length(n); }
    std::unique_ptr<LocalReader> OpenForRead(const std::string& n) const override { return m_real.OpenForRead(n); }
    bool Truncate(const std::string& n, std::int64_t l) override { return m_real.Truncate(n, l); }
    bool Read(const std::string& n, const std::function<bool(const void*, std::size_t)>& s) const override {
        return m_real.Read(n, s);
    }
    bool Replace(const std::string& f, const std::string& t) override { return m_real.Replace(f, t); }
    bool Remove(const std::string& n) override { return m_real.Remove(n); }
    // A fixed answer: it does not shrink as files are written.
    std::int64_t FreeBytes() const override { return m_free; }

private:
    GameFolder& m_real;
    std::int64_t m_free;
};

TEST_F(UpdateRunTest, ADiskTooFullIsRefusedBeforeAnythingChanges) {
    const std::string patch = PatchBytes({{"data/a.txt", "patched a\n"}, {"pad.bin", std::string(5000, 'x')}});
    struct Case {
        const char* what;
        std::int64_t free;
        const char* local;  // a complete local copy of the patch is already here
        bool done;
    };
    const Case cases[] = {
        {"room for the transfer and the merge", 100 << 20, nullptr, true},
        {"no room for the transfer", (1 << 20) + 100, nullptr, false},
        {"the patch is here, no room for the merge", (1 << 20) + 100, "whole", false},
        {"free space unknown", -1, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.events.clear();
        link = QueueLink{};
        TightFolder tight(*folder, c.free);
        run = std::make_unique<UpdateRun>(host, link, fetcher, tight, options);
        const std::string main = FileText("main.cvf");
        Serve("patch0346.cvf", patch);
        if (c.local) WriteFile("patch0346.cvf", patch);
        QueueReply(1, 346);
        QueueList({Listed("patch0346.cvf")});
        Run();
        EXPECT_EQ(host.events.back(), c.done ? "finished: 0" : "finished: 1");
        EXPECT_EQ(ArchiveText("data/a.txt"), c.done ? "patched a\n" : "old a\n");
        EXPECT_EQ(host.Lines("log: Not Enough Disk Space : ").size(), c.done ? 0u : 1u);
        if (!c.done) {
            EXPECT_EQ(FileText("main.cvf"), main) << "main.cvf is as it was";
            EXPECT_EQ(host.Lines("box: "), (std::vector<std::string>{"Not enough disk space for patch0346.cvf: 1 MB more "
                                                                      "are needed.", "slot14 update failed box"}));
            EXPECT_EQ(FileExists("patch0346.cvf"), c.local != nullptr);
        }
        std::ofstream(dir.Path("main.cvf"), std::ios::binary) << main;
        std::remove(dir.Path("patch0346.cvf").c_str());
    }
}

TEST_F(UpdateRunTest, DamagedPatchIsDeletedAndTheArchiveKept) {
    std::string patch = PatchBytes({{"data/a.txt", "patched a\n"}});
    // Overwriting the last 8 bytes leaves the length as it was, so the transfer passes its size
    // check and the damage is noticed only when the patch is used.
    std::fill(patch.end() - 8, patch.end(), '\xff');
    Serve("patch0346.cvf", patch);
    QueueReply(1, 346);
    QueueList({Listed("patch0346.cvf")});
    Run();
    ExpectLogInOrder({"Damaged Patch : patch0346.cvf"});
    EXPECT_FALSE(FileExists("patch0346.cvf"));
    EXPECT_EQ(ArchiveText("data/a.txt"), "old a\n");
    EXPECT_TRUE(Has(host.events, "status: slot1 patch unusable"));
    // Neither the patch's number minus one nor the server's version is written, so the settings
    // still say 345 and the next run asks for the same patch again.
    EXPECT_EQ(host.Lines("setting version="), std::vector<std::string>{});
}

TEST_F(UpdateRunTest, NoHttpConnectionFailsEveryTransfer) {
    // A failed connection does not end the run at once: the worker still goes to the list and
    // reports the entry as failed, yet sends no request.
    fetcher.connects = false;
    Serve("a.dat", "x");
    QueueReply(1);
    QueueList({Listed("a.dat")});
    Run();
    ExpectLogInOrder({"Diconnect UpdaterServer HTTP", "Connect To UpdaterServer", "DownLoad Failed : a.dat"});
    EXPECT_TRUE(fetcher.requests.empty());
    EXPECT_EQ(host.events.back(), "finished: 1");
}

TEST_F(UpdateRunTest, ProgressAndItsText) {
    Script& patch = Serve("data\\abcdefghij.cvf", PatchBytes({{"big.bin", std::string(20000, 'r')}}));
    patch.chunk = 100;
    QueueReply(1, 347);
    QueueList({Listed("data\\abcdefghij.cvf")});
    host.onProgress = [this] { host.now += 200; };  // 100 bytes per 200 ms
    folder->MakeDirectory("data");
    Run();
    ASSERT_FALSE(host.progress.empty());
    // A report for every block; the last is the file's end: all of it and
    // of the run.
    EXPECT_EQ(host.progress.size(), (patch.body.size() + 99) / 100);
    const ProgressReport& last = host.progress.back();
    EXPECT_EQ(last.fileIndex, 0);
    EXPECT_FLOAT_EQ(last.fileFraction, 1.0f);
    EXPECT_FLOAT_EQ(last.totalFraction, 1.0f);
    const ProgressValues shown = ShownProgress(last);
    EXPECT_EQ(shown.filePercent, 100);
    EXPECT_EQ(shown.totalPercent, 100);
}

// Run (the button, its key or a posted command) in every state of a run:
// the game starts once, only when the update is done and no worker runs,
// and the run's own start counts as the one.
TEST_F(UpdateRunTest, RunStartsTheGameOnceAndOnlyWhenItMay) {
    struct Case {
        const char* what;
        std::function<void(UpdateRunTest&)> reach;  // brings the run to the state
        bool firstRun;                               // the first Run starts the game
    };
    const Case cases[] = {
        {"before the reply", [](UpdateRunTest& t) { ASSERT_TRUE(t.run->OnLinkConnected()); }, false},
        {"list still coming",
         [](UpdateRunTest& t) {
             t.QueueReply(2);
             t.QueueList({Entry("a.dat", 1)});
             t.Run();
         },
         false},
        {"worker running",
         [](UpdateRunTest& t) {
             t.host.startWorker = true;
             t.host.onWorker = [] {};  // started, never run: the update runs
             t.Serve("a.dat", "a");
             t.QueueReply(1);
             t.QueueList({t.Listed("a.dat")});
             t.Run();
         },
         false},
        {"update failed",
         [](UpdateRunTest& t) {
             t.QueueReply(1);
             t.QueueList({Entry("missing.dat", 5)});
             t.fetcher.scripts["/update/missing.dat"].status = 404;
             t.Run();
         },
         false},
        {"up to date", [](UpdateRunTest& t) { t.QueueReply(0); t.Run(); }, true},
        {"updated",
         [](UpdateRunTest& t) {
             t.Serve("a.dat", "a");
             t.QueueReply(1);
             t.QueueList({t.Listed("a.dat")});
             t.Run();
         },
         true},
        {"updated, the run started the game itself",
         [](UpdateRunTest& t) {
             t.options.gameArgument = 7;
             t.MakeRun();
             t.Serve("a.dat", "a");
             t.QueueReply(1);
             t.QueueList({t.Listed("a.dat")});
             t.Run();
             EXPECT_EQ(t.host.Count("game"), 1);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.events.clear();
        link = QueueLink{};
        fetcher.scripts.clear();
        host.startWorker = true;
        host.onWorker = [this] { run->RunWorker(); };
        options = UpdateRunOptions{};
        MakeRun();
        c.reach(*this);
        EXPECT_EQ(run->ClaimGameStart(), c.firstRun);
        EXPECT_FALSE(run->ClaimGameStart()) << "a second Run";
        // A forged end of the update changes nothing either.
        run->OnFinished(false);
        EXPECT_FALSE(run->ClaimGameStart());
        if (c.firstRun) {
            // The start did not happen (no game): Run may try again, once.
            run->ReleaseGameStart();
            EXPECT_TRUE(run->ClaimGameStart());
            EXPECT_FALSE(run->ClaimGameStart());
        }
    }
}

TEST_F(UpdateRunTest, WorkerFailureStillEndsTheRun) {
    // A run whose worker cannot be started fails in the ready step.
    host.startWorker = false;
    Serve("a.dat", "x");
    QueueReply(1);
    QueueList({Listed("a.dat")});
    Run();
    EXPECT_FALSE(run->GetSnapshot().downloading);
    EXPECT_EQ(host.events.back(), "bar: 0");
}

}  // namespace
}  // namespace quiv::test
