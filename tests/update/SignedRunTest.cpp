// The update run with the publisher's key: a signed release is applied and
// its game executable recorded; every kind of forgery is refused before the
// file it concerns is used, and the game is not started from a changed
// executable. Manifests are signed here with libcrypto, as the publisher's
// tool does.

#include "UpdateRunHarness.h"

#include <fstream>

#include "OpenSslKeys.h"
#include "update/ListedNames.h"
#include "update/ReleaseManifest.h"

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

class SignedRunTest : public UpdateRunTest {
public:
    SignedRunTest() {
        options.releasePublicKey = publisher.PublicHex();
        options.makeCrypto = &release::MakeReleaseCrypto;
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
    EXPECT_EQ(FileText("VeltoBrask.release"), "version 347\ngame " + release::DigestHex(Digest("game 347")) + "\n");
    EXPECT_EQ(fetcher.requests.front(), "/update/release-347.manifest") << "the manifest comes before any file";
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

}  // namespace
}  // namespace quiv::test
