// The launcher's release checks on the Windows cryptography API, against a
// fixture made natively (with-release-fixture): keys from quiv-release
// keygen, two releases signed by quiv-release build with libcrypto, the file
// lists the update server sends, and libcrypto's digests of the files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "update/ReleaseManifest.h"
#include "update/ReleaseStatement.h"

namespace {

using namespace quiv::release;

// A std::string must not be built from a null pointer, so an unset variable becomes an empty root;
// SetUp fails the test before such a path is used.
std::string FixturePath(const std::string& relative) {
    const char* root = std::getenv("QUIV_RELEASE_FIXTURE");
    return std::string(root ? root : "") + "/" + relative;
}

// Binary mode keeps the bytes as they are on disk; a translated line ending in a manifest would
// break its signature. A missing file reads as an empty string.
std::string ReadText(const std::string& relative) {
    std::ifstream in(FixturePath(relative), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

PublicKey KeyFrom(const std::string& relative) {
    // ParsePublicKey takes hex of an exact length, so the line ending has to go first.
    std::string text = ReadText(relative);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    PublicKey key{};
    std::string reason;
    EXPECT_TRUE(ParsePublicKey(text.c_str(), key, reason)) << relative << ": " << reason;
    return key;
}

// "size name" lines, as the update server lists them.
std::vector<UpdateFileEntry> ListFrom(const std::string& relative) {
    std::vector<UpdateFileEntry> list;
    std::istringstream lines(ReadText(relative));
    std::string name;
    std::int32_t size = 0;
    while (lines >> size >> name) {
        UpdateFileEntry entry{};
        std::snprintf(entry.szName, sizeof entry.szName, "%s", name.c_str());
        entry.nSize = size;
        list.push_back(entry);
    }
    return list;
}

// A listed name may separate directories with backslashes; the fixture path uses forward slashes.
std::string ServedPath(const char* listedName) {
    std::string relative = std::string("dist/update/") + listedName;
    for (char& c : relative)
        if (c == '\\') c = '/';
    return FixturePath(relative);
}

class CngRelease : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests may dereference crypto,
    // which is created with the fixture object, anew for each test.
    void SetUp() override {
        ASSERT_NE(std::getenv("QUIV_RELEASE_FIXTURE"), nullptr) << "run through with-release-fixture";
        ASSERT_NE(crypto, nullptr) << "CNG offers SHA-256 and ECDSA P-256";
    }
    // installed is the release the user has and reply the one the server announced; both are
    // checked against the manifest along with the server's list.
    bool Check(const std::string& manifest, const PublicKey& key, std::int32_t installed, std::int32_t reply,
               const std::vector<UpdateFileEntry>& list, VerifiedRelease& verified, std::string& reason) {
        return CheckRelease(*crypto, key, reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size(),
                            installed, reply, list.data(), list.size(), verified, reason);
    }

    std::unique_ptr<ReleaseCrypto> crypto = MakeReleaseCrypto();
};

TEST_F(CngRelease, Sha256OfFilesIsLibcryptos) {
    std::istringstream lines(ReadText("hashes.txt"));
    std::string hex, path;
    int compared = 0;
    while (lines >> hex >> path) {
        Sha256Digest digest;
        std::int64_t size = 0;
        std::string reason;
        ASSERT_TRUE(Sha256OfFile(*crypto, FixturePath(path).c_str(), digest, size, reason)) << path << ": " << reason;
        EXPECT_EQ(DigestHex(digest), hex) << path;
        ++compared;
    }
    // A missing or empty hashes.txt would end the loop at once; the floor of 20 turns that into a
    // failure.
    EXPECT_GE(compared, 20);
}

TEST_F(CngRelease, ReleasesSignedOnLinuxCheckOutWithCng) {
    const PublicKey key = KeyFrom("public.txt");
    const std::string manifest = ReadText("dist/update/release-347.manifest");
    struct Case {
        std::int32_t installed;
        const char* list;
    };
    for (const Case& c : {Case{345, "list-345.txt"}, Case{346, "list-346.txt"}}) {
        const std::vector<UpdateFileEntry> list = ListFrom(c.list);
        ASSERT_FALSE(list.empty()) << c.list;
        VerifiedRelease verified;
        std::string reason;
        ASSERT_TRUE(Check(manifest, key, c.installed, 347, list, verified, reason)) << c.list << ": " << reason;
        // The loop reads list and files at the same index, so verified.files must keep the order
        // and length of the list.
        ASSERT_EQ(verified.files.size(), list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (verified.files[i].marker) continue;
            EXPECT_TRUE(CheckFile(*crypto, ServedPath(list[i].szName).c_str(), list[i].szName, verified.files[i].size,
                                  verified.files[i].sha256, reason))
                << reason;
        }
        std::string why;
        EXPECT_TRUE(CheckFile(*crypto, FixturePath("r347/_____Brask.exe").c_str(), "_____Brask.exe", -1,
                              verified.gameExecutable, why))
            << why;
    }
}

TEST_F(CngRelease, EveryDamageIsRefusedUnderCng) {
    const PublicKey key = KeyFrom("public.txt");
    const PublicKey otherKey = KeyFrom("other.txt");
    const std::string manifest = ReadText("dist/update/release-347.manifest");
    const std::string older = ReadText("dist/update/release-346.manifest");
    const std::vector<UpdateFileEntry> list = ListFrom("list-346.txt");
    // Takes the text by value, leaving the original manifest whole. The result always differs: a 7
    // becomes 0 and a 0 becomes 1.
    auto changed = [](std::string text, std::size_t at) {
        text[at] = text[at] == '0' ? '1' : '0';
        return text;
    };
    auto withList = [&](const std::function<void(std::vector<UpdateFileEntry>&)>& change) {
        std::vector<UpdateFileEntry> copy = list;
        change(copy);
        return copy;
    };
    struct Case {
        const char* what;
        std::string manifest;
        const PublicKey* key;
        std::int32_t installed, reply;
        std::vector<UpdateFileEntry> list;
        const char* reason;
    };
    // Each case names the reason it must be refused for, so a refusal on other grounds still fails
    // the test. The text "file 347 " is 9 characters long, so + 9 hits the first digit of the
    // size; size() - 2 is the last character before the final line feed. The older manifest is
    // properly signed, so its release number has to give it away.
    const Case cases[] = {
        {"signed with another key", manifest, &otherKey, 346, 347, list, "does not match the publisher's key"},
        {"one digit of a size changed", changed(manifest, manifest.find("file 347 ") + 9), &key, 346, 347, list,
         "does not match the publisher's key"},
        {"one digit of the signature changed", changed(manifest, manifest.size() - 2), &key, 346, 347, list,
         "does not match the publisher's key"},
        {"truncated", manifest.substr(0, manifest.size() - 30), &key, 346, 347, list, "does not end with a line feed"},
        {"older release for a newer reply", older, &key, 345, 347, list, "manifest is of release 346"},
        {"downgrade", manifest, &key, 347, 347, list, "not newer than the installed 347"},
        {"size differs", manifest, &key, 346, 347, withList([](auto& l) { l[0].nSize += 1; }), "is listed with"},
        {"entry missing", manifest, &key, 346, 347, withList([](auto& l) { l.pop_back(); }), "is not listed"},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so that text left by an earlier refusal cannot satisfy the check on
        // reason.
        VerifiedRelease verified;
        std::string reason;
        EXPECT_FALSE(Check(c.manifest, *c.key, c.installed, c.reply, c.list, verified, reason)) << c.what;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    }

    // A patch with one flipped byte, and another release's patch in its place.
    VerifiedRelease verified;
    std::string reason;
    // The undamaged release must pass first: it fills verified.files, whose first entry the file
    // checks below rely on.
    ASSERT_TRUE(Check(manifest, key, 346, 347, list, verified, reason)) << reason;
    // files[0] follows list[0], so this pins which file the size and digest belong to.
    ASSERT_STREQ(list[0].szName, "patch0347.cvf");
    std::string patch = ReadText("dist/update/patch0347.cvf");
    // Flipping a bit leaves the size unchanged, so only the digest can reveal it.
    patch[patch.size() / 2] ^= 0x01;
    const std::string flippedPath = FixturePath("flipped.cvf");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // CheckFile opens it.
    std::ofstream(flippedPath, std::ios::binary) << patch;
    EXPECT_FALSE(CheckFile(*crypto, flippedPath.c_str(), "patch0347.cvf", verified.files[0].size,
                           verified.files[0].sha256, reason));
    EXPECT_EQ(reason, "patch0347.cvf: SHA-256 differs from the signed release");
    // The name given is the expected one, while the path leads to the other patch. The refusal
    // must be about the byte count, so the two patches have to differ in size.
    EXPECT_FALSE(CheckFile(*crypto, ServedPath("patch0346.cvf").c_str(), "patch0347.cvf", verified.files[0].size,
                           verified.files[0].sha256, reason));
    EXPECT_NE(reason.find("bytes, the signed release has"), std::string::npos) << reason;
}

// The same text with the other form of its signature, (r, n - s).
std::string TwinText(const std::string& text) {
    std::size_t bodySize = 0;
    Signature signature;
    std::string reason;
    EXPECT_TRUE(SplitSignedText("text", 1 << 20, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                bodySize, signature, reason))
        << reason;
    return text.substr(0, bodySize) + FormatSignatureLine(TwinOf(signature));
}

TEST_F(CngRelease, OneSignaturePerReleaseAndItsStatement) {
    const PublicKey key = KeyFrom("public.txt");
    const std::string manifest = ReadText("dist/update/release-347.manifest");
    const std::vector<UpdateFileEntry> list = ListFrom("list-346.txt");
    VerifiedRelease verified;
    std::string reason;
    ASSERT_TRUE(Check(manifest, key, 346, 347, list, verified, reason)) << reason;
    EXPECT_FALSE(Check(TwinText(manifest), key, 346, 347, list, verified, reason));
    EXPECT_EQ(reason, "manifest signature is not in its low-s form (the twin of a signature is never taken)");

    // The statement quiv-release wrote names release 347 and the manifest's
    // digest as CNG computes it; its twin is refused too.
    const std::string text = ReadText("dist/update/latest-release.statement");
    ReleaseStatement statement;
    ASSERT_TRUE(ReadSignedStatement(*crypto, key, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                    statement, reason))
        << reason;
    EXPECT_EQ(statement.version, 347);
    Sha256Digest digest;
    ASSERT_TRUE(Sha256Of(*crypto, manifest.data(), manifest.size(), digest));
    EXPECT_EQ(statement.manifest, digest);
    EXPECT_TRUE(JudgeStatement(statement, 347, statement.expires - 1).empty());
    const std::string twin = TwinText(text);
    EXPECT_FALSE(ReadSignedStatement(*crypto, key, reinterpret_cast<const std::uint8_t*>(twin.data()), twin.size(),
                                     statement, reason));
    EXPECT_EQ(reason, "statement signature is not in its low-s form (the twin of a signature is never taken)");
    EXPECT_FALSE(ReadSignedStatement(*crypto, KeyFrom("other.txt"), reinterpret_cast<const std::uint8_t*>(text.data()),
                                     text.size(), statement, reason));
    EXPECT_NE(reason.find("does not match the publisher's key"), std::string::npos) << reason;
}

TEST_F(CngRelease, KeysChangeAcrossTwoReleases) {
    const PublicKey key = KeyFrom("public.txt"), next = KeyFrom("next.txt");
    const std::string handOver = ReadText("rotated-346.manifest");
    const std::string signedByNext = ReadText("rotated/update/release-347.manifest");
    const std::vector<UpdateFileEntry> from345 = ListFrom("list-345.txt"), from346 = ListFrom("list-346.txt");
    VerifiedRelease verified;
    std::string reason;
    // Release 346 is signed by the old key and names the new one.
    const std::vector<UpdateFileEntry> list346(from345.begin(), from345.end() - static_cast<long>(from346.size()));
    ASSERT_TRUE(Check(handOver, key, 345, 346, list346, verified, reason)) << reason;
    ASSERT_TRUE(verified.nextKey);
    EXPECT_EQ(*verified.nextKey, next);
    EXPECT_FALSE(Check(handOver, next, 345, 346, list346, verified, reason));
    // Release 347 checks out with the new key only.
    ASSERT_TRUE(Check(signedByNext, next, 346, 347, from346, verified, reason)) << reason;
    EXPECT_FALSE(verified.nextKey);
    EXPECT_FALSE(Check(signedByNext, key, 346, 347, from346, verified, reason));
    EXPECT_NE(reason.find("does not match the publisher's key"), std::string::npos) << reason;
}

}  // namespace
