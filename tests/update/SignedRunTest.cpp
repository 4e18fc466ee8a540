// The update run with the publisher's key: a signed release is applied and
// its game executable recorded; every kind of forgery is refused before the
// file it concerns is used, and the game is not started from a changed
// executable. The statement of the latest release is read on every run, a
// first run is checked against the installed release, and a release can hand
// over to another key. Manifests and statements are signed here with
// libcrypto, as the publisher's tool does.

#include "UpdateRunHarness.h"

#include <sys/stat.h>

#include <fstream>

#include "OpenSslKeys.h"
#include "update/ListedNames.h"
#include "update/ReleaseManifest.h"
#include "update/ReleaseStatement.h"

namespace quiv::test {
namespace {

using release::ManifestEntry;
using release::ReleaseManifest;

class Publisher {
public:
    Publisher() : m_key(release::openssl::GenerateKey()) {
        EXPECT_TRUE(release::openssl::PointOf(m_key.get(), m_public));
    }
    std::string PublicHex() const { return release::PublicKeyHex(m_public); }
    const release::PublicKey& Public() const { return m_public; }
    std::string Sign(const std::string& body) const {
        release::Sha256Digest digest{};
        release::Signature signature{};
        EXPECT_TRUE(release::Sha256Of(*release::MakeReleaseCrypto(), body.data(), body.size(), digest));
        EXPECT_TRUE(release::openssl::SignDigest(m_key.get(), digest, signature));
        return body + release::FormatSignatureLine(signature);
    }

private:
    release::openssl::Key m_key;
    release::PublicKey m_public{};
};

release::Sha256Digest Digest(const std::string& bytes) {
    release::Sha256Digest digest{};
    EXPECT_TRUE(release::Sha256Of(*release::MakeReleaseCrypto(), bytes.data(), bytes.size(), digest));
    return digest;
}

// The launcher's clock in these tests, a day before the statements expire.
constexpr std::int64_t kNow = 1782820800;      // 2026-06-30 12:00:00 UTC
constexpr std::int64_t kExpires = 1782907200;  // 2026-07-01 12:00:00 UTC

class SignedRunTest : public UpdateRunTest {
public:
    SignedRunTest() {
        options.releasePublicKey = publisher.PublicHex();
        options.makeCrypto = &release::MakeReleaseCrypto;
        options.clock = [] { return kNow; };
        MakeRun();
        WriteFile("_____Brask.exe", "game 345");
        patch346 = PatchBytes({{"data/a.txt", "a 346\n"}, {"pad.bin", std::string(2000, '6')}});
        patch347 = PatchBytes({{"data/a.txt", "a 347\n"}, {"pad.bin", std::string(2000, '7')}});
        EXPECT_EQ(patch346.size(), patch347.size());
    }

    // The honest release 347 over 346, as the publisher describes it.
    ReleaseManifest Honest() const {
        ReleaseManifest m;
        m.version = 347;
        m.gameExecutable = Digest("game 347");
        auto file = [](std::int32_t release, const std::string& name, const std::string& bytes) {
            ManifestEntry e;
            e.release = release;
            e.name = name;
            e.size = static_cast<std::int32_t>(bytes.size());
            e.sha256 = Digest(bytes);
            return e;
        };
        m.entries.push_back(file(346, "patch0346.cvf", patch346));
        // A marker stands for no file, so it gets neither size nor digest; in the server's list it
        // is the entry "346" with size 0.
        ManifestEntry marker;
        marker.release = 346;
        marker.marker = true;
        marker.name = "346";
        m.entries.push_back(marker);
        m.entries.push_back(file(347, "patch0347.cvf", patch347));
        m.entries.push_back(file(347, "new_____brask.exe", "game 347"));
        return m;
    }

    // Serves the files, the manifest text and the list a server would send.
    void Publish(const std::string& manifestText, std::int32_t replyVersion = 347) {
        Serve("patch0346.cvf", patch346);
        Serve("patch0347.cvf", patch347);
        Serve("new_____brask.exe", "game 347");
        Serve("release-" + std::to_string(replyVersion) + ".manifest", manifestText);
        QueueReply(4, replyVersion);
        QueueList(list);
    }

    // The statement of the latest release, signed by `by`, naming release
    // `version` and the manifest text given.
    std::string Statement(const Publisher& by, std::int32_t version, const std::string& manifestText,
                          std::int64_t expires = kExpires) const {
        release::ReleaseStatement statement;
        statement.version = version;
        statement.manifest = Digest(manifestText);
        statement.expires = expires;
        return by.Sign(release::FormatStatementBody(statement));
    }

    // The next run of the same folder: a new run object on a fresh link,
    // nothing recorded yet.
    void NextRun() {
        host.events.clear();
        link = QueueLink{};
        fetcher.scripts.clear();
        fetcher.requests.clear();
        fetcher.requestHosts.clear();
        MakeRun();
    }

    // Shows that a refused run left no trace: old archive text, old executable, no release record,
    // no version written, no game started, and a finish with the error flag as the last event.
    void ExpectNothingChanged() {
        EXPECT_EQ(ArchiveText("data/a.txt"), "old a\n");
        EXPECT_EQ(FileText("_____Brask.exe"), "game 345");
        EXPECT_FALSE(FileExists("VeltoBrask.release"));
        EXPECT_EQ(host.Lines("setting version=").size(), 0u);
        EXPECT_EQ(host.Count("game"), 0);
        EXPECT_EQ(host.events.back(), "finished: 1");
    }

    Publisher publisher;
    std::string patch346, patch347;
    std::vector<UpdateFileEntry> list;
    // Sizes come from the built patches; 8 is the length of "game 347". Call it again after a test
    // has changed the list.
    void MakeList() {
        list = {Entry("patch0346.cvf", static_cast<std::int32_t>(patch346.size())), Entry("346", 0),
                Entry("patch0347.cvf", static_cast<std::int32_t>(patch347.size())), Entry("new_____brask.exe", 8)};
    }
};

TEST_F(SignedRunTest, ASignedReleaseIsAppliedAndItsGameRecorded) {
    options.gameArgument = 7;
    MakeRun();
    MakeList();
    Publish(publisher.Sign(release::FormatManifestBody(Honest())));
    Run();
    ASSERT_EQ(host.events.back(), "finished: 0");
    ExpectLogInOrder({"DownLoad", "Release Checked : 347", "Down Loading patch0346.cvf", "Save VerSion2",
                      "Release Record Saved"});
    EXPECT_EQ(ArchiveText("data/a.txt"), "a 347\n");
    EXPECT_EQ(FileText("_____Brask.exe"), "game 347");
    EXPECT_EQ(FileText("VeltoBrask.release"),
              "version 347\ngame " + release::DigestHex(Digest("game 347")) + "\nhost files.example 8080\n");
    ASSERT_GE(fetcher.requests.size(), 3u);
    EXPECT_EQ(fetcher.requests[0], "/update/latest-release.statement") << "the statement comes before any file";
    EXPECT_EQ(fetcher.requests[1], "/update/release-347.manifest") << "the manifest comes before any file";
    EXPECT_EQ(run->CheckGameExecutable(), UpdateRun::GameCheck::Matches);

    // Changed on the disk after the update: the game is not started from it.
    WriteFile("_____Brask.exe", "game 347, patched by someone");
    EXPECT_EQ(run->CheckGameExecutable(), UpdateRun::GameCheck::Refused);
    EXPECT_FALSE(host.Lines("log: Release Check Failed : ").empty());
}

TEST_F(SignedRunTest, AFolderNeverCheckedStartsItsGameUnverified) {
    EXPECT_EQ(run->CheckGameExecutable(), UpdateRun::GameCheck::NotChecked);
    ExpectLogInOrder({"Unverified Game Executable : no checked release yet"});
    // A record that is there but cannot be used starts nothing, even one that
    // names the executable as it is.
    const std::string good = "version 345\ngame " + release::DigestHex(Digest("game 345")) + "\n";
    struct Case {
        const char* what;
        std::string record;
    };
    const Case cases[] = {
        {"a digest cut short", "version 347\ngame 12\n"},
        {"cut in its game line", good.substr(0, 30)},
        {"larger than a record can be", good + std::string(8192, '\n')},
    };
    WriteFile("VeltoBrask.release", good);
    EXPECT_EQ(run->CheckGameExecutable(), UpdateRun::GameCheck::Matches);
    for (const Case& c : cases) {
        WriteFile("VeltoBrask.release", c.record);
        host.events.clear();
        EXPECT_EQ(run->CheckGameExecutable(), UpdateRun::GameCheck::Refused) << c.what;
        EXPECT_EQ(host.Lines("log: Release Check Failed : ").size(), 1u) << c.what;
        EXPECT_TRUE(host.Lines("log: Unverified Game Executable").empty()) << c.what;
    }
}

TEST_F(SignedRunTest, EveryForgeryIsRefused) {
    Publisher stranger;
    struct Case {
        const char* what;
        std::function<void(SignedRunTest&)> forge;  // after the honest release is published
        const char* reason;                          // in the log line "Release Check Failed : ..."
    };
    auto manifestOf = [](SignedRunTest& t, const ReleaseManifest& m) {
        return t.publisher.Sign(release::FormatManifestBody(m));
    };
    const Case cases[] = {
        {"a replaced game executable",
         [](SignedRunTest& t) {
             t.Serve("new_____brask.exe", "evil 347");
             // Only the executable is new in this release: the patches are the
             // publisher's and may stay.
             t.list = {t.list[3]};
             ReleaseManifest m = t.Honest();
             m.entries.erase(m.entries.begin(), m.entries.begin() + 3);
             t.Serve("release-347.manifest", t.publisher.Sign(release::FormatManifestBody(m)));
             t.host.settings["version"] = "346";
             t.link = QueueLink{};
             t.QueueReply(1, 347);
             t.QueueList(t.list);
         },
         "new_____brask.exe"},
        {"a patch with one flipped byte",
         [](SignedRunTest& t) {
             std::string bad = t.patch346;
             bad[bad.size() / 2] ^= 1;
             t.Serve("patch0346.cvf", bad);
         },
         "patch0346.cvf"},
        {"a patch swapped with another release's", [](SignedRunTest& t) { t.Serve("patch0346.cvf", t.patch347); },
         "patch0346.cvf"},
        {"the manifest of an older release",
         [&](SignedRunTest& t) {
             ReleaseManifest m = t.Honest();
             m.version = 346;
             m.entries.resize(2);
             m.gameExecutable = Digest("game 345");
             t.Serve("release-347.manifest", manifestOf(t, m));
         },
         "346"},
        {"a downgrade: the reply and the manifest of a release below the installed one",
         [&](SignedRunTest& t) {
             t.host.settings["version"] = "346";
             ReleaseManifest m = t.Honest();
             m.version = 346;
             m.entries.resize(2);
             t.Serve("release-346.manifest", manifestOf(t, m));
             t.link = QueueLink{};
             t.QueueReply(1, 346);
             t.QueueList({t.list[0]});
         },
         "346"},
        {"the manifest of another version",
         [&](SignedRunTest& t) {
             ReleaseManifest m = t.Honest();
             m.version = 348;
             m.entries.back().release = 348;
             t.Serve("release-347.manifest", manifestOf(t, m));
         },
         "348"},
        {"no manifest", [](SignedRunTest& t) { t.fetcher.scripts.erase("/update/release-347.manifest"); }, "404"},
        {"a truncated signature",
         [&](SignedRunTest& t) {
             std::string text = manifestOf(t, t.Honest());
             text.erase(text.size() - 10, 9);
             t.Serve("release-347.manifest", text);
         },
         "signature"},
        {"a garbage signature",
         [&](SignedRunTest& t) {
             std::string text = manifestOf(t, t.Honest());
             for (std::size_t i = text.size() - 65; i < text.size() - 1; ++i) text[i] = '0';
             t.Serve("release-347.manifest", text);
         },
         "signature"},
        {"a manifest signed with another key",
         [&](SignedRunTest& t) { t.Serve("release-347.manifest", stranger.Sign(release::FormatManifestBody(t.Honest()))); },
         "signature"},
        {"a complete patch already on disk that is another release's",
         [](SignedRunTest& t) {
             // Planted whole under the listed name: nothing is fetched, and the
             // copy on disk is held against the manifest before its merge.
             t.WriteFile("patch0346.cvf", t.patch347);
             t.fetcher.scripts.erase("/update/patch0346.cvf");
         },
         "patch0346.cvf: SHA-256 differs from the signed release"},
        {"sizes that differ from the file list",
         [](SignedRunTest& t) {
             t.list[2].nSize += 1;
             t.link = QueueLink{};
             t.QueueReply(4, 347);
             t.QueueList(t.list);
         },
         "patch0347.cvf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.events.clear();
        host.settings = {{"version", "345"}};
        link = QueueLink{};
        fetcher.scripts.clear();
        fetcher.requests.clear();
        MakeRun();
        MakeList();
        const std::string main = FileText("main.cvf");
        Publish(publisher.Sign(release::FormatManifestBody(Honest())));
        c.forge(*this);
        Run();
        const std::vector<std::string> failures = host.Lines("log: Release Check Failed : ");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_NE(failures[0].find(c.reason), std::string::npos) << failures[0];
        ExpectNothingChanged();
        EXPECT_EQ(FileText("main.cvf"), main);
        for (const char* name : {"patch0346.cvf", "new_____brask.exe", "new_____brask.exe.part"})
            EXPECT_FALSE(FileExists(name)) << name << ": a file that is not the publisher's is deleted";
    }
}

// A game still running keeps its executable from being replaced. The release
// is then not recorded (a record naming the new executable over the old one
// would refuse the game on every start, and the server would say "up to
// date"): the run fails and the next one puts the executable in place.
TEST_F(SignedRunTest, AGameExecutableThatCannotBeReplacedLeavesTheReleaseUnrecorded) {
    MakeList();
    const std::string manifest = publisher.Sign(release::FormatManifestBody(Honest()));
    Publish(manifest);
    // On POSIX a rename over a directory that is not empty fails, as a
    // rename over a running program does on Windows.
    std::remove(dir.Path("_____Brask.exe").c_str());
    ASSERT_EQ(::mkdir(dir.Path("_____Brask.exe").c_str(), 0755), 0);
    WriteFile("_____Brask.exe/in-use", "x");
    Run();
    EXPECT_EQ(host.events.back(), "finished: 1");
    ExpectLogInOrder({"Release File Checked : new_____brask.exe", "Not Put In Place : new_____brask.exe"});
    EXPECT_FALSE(FileExists("VeltoBrask.release"));
    EXPECT_NE(host.settings["version"], "347");
    EXPECT_EQ(host.Count("game"), 0);

    NextRun();
    std::remove(dir.Path("_____Brask.exe/in-use").c_str());
    ::rmdir(dir.Path("_____Brask.exe").c_str());
    WriteFile("_____Brask.exe", "game 345");
    MakeList();
    const std::int32_t version = std::stoi(host.settings["version"]);
    list.erase(list.begin(), list.begin() + (version >= 346 ? 2 : 0));
    Publish(manifest);
    link = QueueLink{};
    QueueReply(static_cast<std::int32_t>(list.size()), 347);
    QueueList(list);
    Run();
    ASSERT_EQ(host.events.back(), "finished: 0");
    EXPECT_EQ(FileText("_____Brask.exe"), "game 347");
    EXPECT_EQ(run->CheckGameExecutable(), UpdateRun::GameCheck::Matches);
}

TEST_F(SignedRunTest, TheStatementOfTheLatestReleaseIsReadOnEveryUpdate) {
    Publisher stranger;
    struct Case {
        const char* what;
        std::function<std::string(SignedRunTest&, const std::string& manifest)> statement;  // none: not served
        const char* logged;  // the one line the statement gives, or nullptr
        bool applied;
    };
    const Case cases[] = {
        {"current, naming the release offered",
         [](SignedRunTest& t, const std::string& m) { return t.Statement(t.publisher, 347, m); }, nullptr, true},
        {"naming a newer release than the one offered",
         [](SignedRunTest& t, const std::string& m) { return t.Statement(t.publisher, 348, m); },
         "Release Check Failed : release 348 is signed, the update server offers 347", true},
        {"expired at the launcher's clock",
         [](SignedRunTest& t, const std::string& m) { return t.Statement(t.publisher, 347, m, kNow); },
         "Release Check Failed : the signed statement of release 347 expired on 2026-06-30 12:00:00 UTC", true},
        {"not served", nullptr, "Release Statement Not Checked : latest-release.statement not served (status 404)",
         true},
        {"signed with another key",
         [&](SignedRunTest& t, const std::string& m) { return t.Statement(stranger, 347, m); },
         "Release Statement Not Checked : statement signature does not match the publisher's key", true},
        {"the high-s twin of its signature",
         [](SignedRunTest& t, const std::string& m) {
             const std::string text = t.Statement(t.publisher, 347, m);
             std::size_t bodySize = 0;
             release::Signature signature{};
             std::string reason;
             EXPECT_TRUE(release::SplitSignedText("statement", 4096, reinterpret_cast<const std::uint8_t*>(text.data()),
                                                  text.size(), bodySize, signature, reason));
             return text.substr(0, bodySize) + release::FormatSignatureLine(release::TwinOf(signature));
         },
         "Release Statement Not Checked : statement signature is not in its low-s form", true},
        {"larger than a statement may be", [](SignedRunTest&, const std::string&) { return std::string(5000, 'x'); },
         "Release Statement Not Checked : latest-release.statement is larger than 4096 bytes", true},
        {"naming another manifest of the release offered",
         [](SignedRunTest& t, const std::string& m) { return t.Statement(t.publisher, 347, m + "x"); },
         "Release Check Failed : the signed statement of release 347 names another manifest", false},
    };
    const std::string main = FileText("main.cvf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextRun();
        host.settings = {{"version", "345"}};
        std::remove(dir.Path("VeltoBrask.release").c_str());
        WriteFile("_____Brask.exe", "game 345");
        WriteFile("main.cvf", main);
        MakeList();
        const std::string manifest = publisher.Sign(release::FormatManifestBody(Honest()));
        Publish(manifest);
        if (c.statement) Serve("latest-release.statement", c.statement(*this, manifest));
        Run();
        std::vector<std::string> said;
        for (const std::string& event : host.events)
            if (event.rfind("log: Release Statement Not Checked : ", 0) == 0 ||
                event.rfind("log: Release Check Failed : ", 0) == 0)
                said.push_back(event.substr(5));
        if (c.logged == nullptr) {
            EXPECT_TRUE(said.empty()) << said.front();
        } else {
            ASSERT_EQ(said.size(), 1u);
            EXPECT_EQ(said[0].rfind(c.logged, 0), 0u) << said[0];
        }
        EXPECT_EQ(std::count(fetcher.requests.begin(), fetcher.requests.end(), "/update/latest-release.statement"), 1);
        if (!c.applied) {
            ExpectNothingChanged();
            EXPECT_EQ(FileText("main.cvf"), main);
            continue;
        }
        ASSERT_EQ(host.events.back(), "finished: 0");
        EXPECT_EQ(ArchiveText("data/a.txt"), "a 347\n");
        // What the statement said stays in the status line once the update is done.
        const std::vector<std::string> status = host.Lines("status: ");
        const bool finding = c.logged != nullptr && std::string(c.logged).rfind("Release Check Failed", 0) == 0;
        EXPECT_EQ(status.back(), finding ? std::string(c.logged) : std::string("slot17 all applied"));
    }
}

TEST_F(SignedRunTest, AnUpToDateRunReadsTheStatementFromTheHostOfTheLastRelease) {
    options.gameArgument = 7;
    MakeRun();
    MakeList();
    const std::string manifest = publisher.Sign(release::FormatManifestBody(Honest()));
    Publish(manifest);
    Serve("latest-release.statement", Statement(publisher, 347, manifest));
    Run();
    ASSERT_EQ(host.Count("game"), 1);

    // Now the update server says "up to date" and names another host, while
    // release 348 is signed.
    NextRun();
    Serve("latest-release.statement", Statement(publisher, 348, manifest));
    QueueReply(0, 347, 81, "elsewhere.example");
    Run();
    EXPECT_EQ(host.Count("run enabled"), 0) << "Run waits for the check";
    EXPECT_EQ(host.Count("worker"), 1);
    ASSERT_EQ(fetcher.requests, std::vector<std::string>{"/update/latest-release.statement"})
        << "a folder with a record fetches no manifest";
    EXPECT_EQ(fetcher.requestHosts.front(), "files.example");
    const std::string finding = "Release Check Failed : release 348 is signed, the update server offers 347";
    EXPECT_EQ(host.Lines("log: Release Check Failed : "), std::vector<std::string>{finding.substr(23)});
    EXPECT_EQ(host.Lines("status: ").back(), finding);
    // Neither blocks the game: the check reports, then the game starts.
    const std::vector<std::string> tail(host.events.end() - 2, host.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"game", "finished: 0"}));
    EXPECT_EQ(run->CheckGameExecutable(), UpdateRun::GameCheck::Matches);
    EXPECT_EQ(host.settings["version"], "347");
}

TEST_F(SignedRunTest, AFirstRunIsCheckedAgainstTheInstalledRelease) {
    const std::string manifest = publisher.Sign(release::FormatManifestBody(Honest()));
    ReleaseManifest of346 = Honest();
    of346.version = 346;
    of346.entries.resize(2);
    const std::string record = "version 347\ngame " + release::DigestHex(Digest("game 347")) + "\nhost files.example 8080\n";
    struct Case {
        const char* what;
        const char* game;                 // the executable on disk
        const char* recordBefore;         // nullptr: none
        std::string served;               // release-347.manifest; empty: not served
        const char* logged;               // the line of the check, or nullptr
        UpdateRun::GameCheck start;
        bool recorded;
    };
    const Case cases[] = {
        {"the publisher's executable", "game 347", nullptr, manifest, "Release Checked : 347",
         UpdateRun::GameCheck::Matches, true},
        {"another executable", "game 347, someone's", nullptr, manifest,
         "Release Check Failed : _____Brask.exe: SHA-256 differs from the signed release", UpdateRun::GameCheck::Refused,
         false},
        {"a damaged record, checked again", "game 347", "version 347\ngame 12\n", manifest, "Release Checked : 347",
         UpdateRun::GameCheck::Matches, true},
        {"a release from before signing", "game 347", nullptr, "",
         "First Run Not Checked : release-347.manifest not served (status 404)", UpdateRun::GameCheck::NotChecked, false},
        {"another release's manifest", "game 347", nullptr, publisher.Sign(release::FormatManifestBody(of346)),
         "First Run Not Checked : manifest is of release 346, the installed one is 347",
         UpdateRun::GameCheck::NotChecked, false},
        {"a folder with a record", "game 347", record.c_str(), "", nullptr, UpdateRun::GameCheck::Matches, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextRun();
        host.settings = {{"version", "347"}};
        WriteFile("_____Brask.exe", c.game);
        std::remove(dir.Path("VeltoBrask.release").c_str());
        if (c.recordBefore) WriteFile("VeltoBrask.release", c.recordBefore);
        if (!c.served.empty()) Serve("release-347.manifest", c.served);
        QueueReply(0, 347);
        Run();
        EXPECT_EQ(host.events.back(), "finished: 0");
        const bool fetched =
            std::count(fetcher.requests.begin(), fetcher.requests.end(), "/update/release-347.manifest") == 1;
        EXPECT_EQ(fetched, c.recordBefore != record.c_str());
        if (c.logged) ExpectLogInOrder({c.logged});
        EXPECT_EQ(FileExists("VeltoBrask.release") && FileText("VeltoBrask.release") == record, c.recorded);
        host.events.clear();
        EXPECT_EQ(run->CheckGameExecutable(), c.start);
        EXPECT_EQ(host.Lines("log: Unverified Game Executable").size(),
                  c.start == UpdateRun::GameCheck::NotChecked ? 1u : 0u);
    }
}

TEST_F(SignedRunTest, AReleaseHandsOverToTheNextKey) {
    const Publisher next;
    // Release 346 names the next key; 347 is signed by it, and so must every
    // later release be.
    ReleaseManifest of346 = Honest();
    of346.version = 346;
    of346.entries.resize(2);
    of346.gameExecutable = Digest("game 345");
    of346.nextKey = next.Public();
    MakeList();
    const std::vector<UpdateFileEntry> list346(list.begin(), list.begin() + 2), list347(list.begin() + 2, list.end());
    Serve("patch0346.cvf", patch346);
    Serve("release-346.manifest", publisher.Sign(release::FormatManifestBody(of346)));
    QueueReply(2, 346);
    QueueList(list346);
    Run();
    ASSERT_EQ(host.events.back(), "finished: 0");
    EXPECT_EQ(FileText("VeltoBrask.release"), "version 346\ngame " + release::DigestHex(Digest("game 345")) +
                                                   "\nhost files.example 8080\nkey " + publisher.PublicHex() +
                                                   "\nkey " + next.PublicHex() + "\n");

    struct Case {
        const char* what;
        const Publisher* signer;
        const char* refusal;  // nullptr: installed
    };
    const Case cases[] = {
        {"release 347 signed by the retired key", &publisher, "manifest signature does not match the publisher's key"},
        {"release 347 signed by the next key", &next, nullptr},
    };
    const std::string recordAt346 = FileText("VeltoBrask.release");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextRun();
        host.settings["version"] = "346";
        Serve("patch0347.cvf", patch347);
        Serve("new_____brask.exe", "game 347");
        const std::string manifest = c.signer->Sign(release::FormatManifestBody(Honest()));
        Serve("release-347.manifest", manifest);
        Serve("latest-release.statement", Statement(*c.signer, 347, manifest));
        QueueReply(2, 347);
        QueueList(list347);
        Run();
        const std::vector<std::string> failures = host.Lines("log: Release Check Failed : ");
        if (c.refusal) {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0], c.refusal);
            EXPECT_EQ(host.events.back(), "finished: 1");
            EXPECT_EQ(FileText("VeltoBrask.release"), recordAt346);
            EXPECT_EQ(FileText("_____Brask.exe"), "game 345");
            // The statement the retired key signed is no word of the publisher's either.
            EXPECT_EQ(host.Lines("log: Release Statement Not Checked : ").size(), 1u);
            continue;
        }
        EXPECT_TRUE(failures.empty()) << failures.front();
        EXPECT_TRUE(host.Lines("log: Release Statement Not Checked : ").empty());
        ASSERT_EQ(host.events.back(), "finished: 0");
        EXPECT_EQ(FileText("_____Brask.exe"), "game 347");
        EXPECT_NE(FileText("VeltoBrask.release").find("key " + publisher.PublicHex() + "\nkey " + next.PublicHex() + "\n"),
                  std::string::npos)
            << "the keys stay recorded";
    }

    // After that, a release signed by the retired key is refused.
    NextRun();
    host.settings["version"] = "347";
    ReleaseManifest of348 = Honest();
    of348.version = 348;
    ManifestEntry extra;
    extra.release = 348;
    extra.name = "data\\extra.bin";
    extra.size = 5;
    extra.sha256 = Digest("extra");
    of348.entries.push_back(extra);
    Serve("data\\extra.bin", "extra");
    Serve("release-348.manifest", publisher.Sign(release::FormatManifestBody(of348)));
    QueueReply(1, 348);
    QueueList({Entry("data\\extra.bin", 5)});
    Run();
    EXPECT_EQ(host.Lines("log: Release Check Failed : "),
              std::vector<std::string>{"manifest signature does not match the publisher's key"});
    EXPECT_EQ(host.settings["version"], "347");
    EXPECT_FALSE(FileExists("data\\extra.bin"));
}

}  // namespace
}  // namespace quiv::test
