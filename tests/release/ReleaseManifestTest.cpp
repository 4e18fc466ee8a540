// The release manifest: its grammar, its signature, and the checks of a file
// list against it, each as a table of cases replayed by one loop. Manifests
// are signed here with libcrypto (the publisher's side) and checked through
// the same ReleaseCrypto interface the launcher uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "OpenSslKeys.h"
#include "TempDir.h"
#include "update/ReleaseManifest.h"

namespace {

using namespace quiv::release;

// One repeated digit gives a well-formed lower-case digest that is easy to recognise in a failure.
// kGame stands in both the game line and the last file line of BaseBody, and the two must agree.
const std::string kPatch346 = std::string(64, '1');
const std::string kPatch347 = std::string(64, '2');
const std::string kGame = std::string(64, '3');

// Release 347 over release 346: a patch and a marker, then a patch and a new
// game executable.
std::string BaseBody() {
    // The cases below search this text for exact pieces, so a change here must be carried into
    // their search strings, the entry lists and the expected reasons. The final line feed lets a
    // case append further lines.
    return std::string(kManifestHeader) + "\n" +
           "version 347\n"
           "game " + kGame + "\n"
           "file 346 100 " + kPatch346 + " patch0346.cvf\n"
           "marker 346 346\n"
           "file 347 200 " + kPatch347 + " patch0347.cvf\n"
           "file 347 5 " + kGame + " new_____brask.exe\n";
}

// Swaps only the first match. A search text that is not found fails the test, so a case cannot
// quietly run on an unedited manifest.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Plays the publisher with a key pair generated for each object, so two signers give the same body
// different signatures. Sign does not check the grammar, which allows a correctly signed text that
// the parser must still refuse.
class Signer {
public:
    Signer() : m_key(openssl::GenerateKey()) { EXPECT_TRUE(openssl::PointOf(m_key.get(), m_public)); }
    const PublicKey& Public() const { return m_public; }
    std::string Sign(const std::string& body) const {
        Sha256Digest digest;
        Signature signature;
        EXPECT_TRUE(Sha256Of(*MakeReleaseCrypto(), body.data(), body.size(), digest));
        EXPECT_TRUE(openssl::SignDigest(m_key.get(), digest, signature));
        // The digest takes in the body's last line feed but not this line. The body must end with
        // that line feed, or the signature would not start a line of its own.
        return body + FormatSignatureLine(signature);
    }

private:
    openssl::Key m_key;
    PublicKey m_public{};
};

// The same text with the other form of its signature, (r, n - s).
std::string HighSTwin(const std::string& signedText) {
    const std::size_t at = signedText.rfind("signature ");
    std::size_t bodySize = 0;
    Signature signature;
    std::string reason;
    EXPECT_TRUE(SplitSignedText("text", 1 << 20, reinterpret_cast<const std::uint8_t*>(signedText.data()),
                                signedText.size(), bodySize, signature, reason))
        << reason;
    return signedText.substr(0, at) + FormatSignatureLine(TwinOf(signature));
}

// Builds one entry of a server's file list; size 0 is how a marker is listed. A name too long for
// szName is cut by snprintf and still terminated.
UpdateFileEntry Entry(const char* name, std::int32_t size) {
    UpdateFileEntry entry{};
    std::snprintf(entry.szName, sizeof entry.szName, "%s", name);
    entry.nSize = size;
    return entry;
}

// An outcome against what a case expects: accepted (expected is nullptr), or
// refused with a reason that holds the expected text.
void ExpectOutcome(const char* what, bool accepted, const std::string& reason, const char* expected) {
    if (expected == nullptr) {
        EXPECT_TRUE(accepted) << what << ": " << reason;
        return;
    }
    EXPECT_FALSE(accepted) << what;
    EXPECT_NE(reason.find(expected), std::string::npos) << what << ": " << reason;
}

const std::string kNextKeyLine = "next-key 04" + std::string(128, 'c') + "\n";

// For an installation at 346 only the two entries of release 347 are due.
const std::vector<UpdateFileEntry> kListFrom346 = {Entry("patch0347.cvf", 200), Entry("new_____brask.exe", 5)};
// From 345 the entries of 346 are due as well, in manifest order, with the marker listed under its
// bare name and size 0.
const std::vector<UpdateFileEntry> kListFrom345 = {Entry("patch0346.cvf", 100), Entry("346", 0),
                                                   Entry("patch0347.cvf", 200), Entry("new_____brask.exe", 5)};

TEST(ReleaseManifest, GrammarIsStrict) {
    struct Case {
        const char* what;
        std::string body;
        const char* reason;  // nullptr: accepted
    };
    const std::string base = BaseBody();
    const std::string patchLine = "file 347 200 " + kPatch347 + " patch0347.cvf\n";
    const Case cases[] = {
        {"the base manifest", base, nullptr},
        {"same name in two releases",
         Replace(base, "marker 346 346\n", "marker 346 346\nfile 346 7 " + kPatch346 + " data\\x.bin\n") + "file 347 7 " +
             kPatch347 + " data\\x.bin\n",
         nullptr},
        {"a name with a space inside", base + "file 347 7 " + kPatch346 + " data\\my map.bin\n", nullptr},
        {"a name in code page 949", base + "file 347 7 " + kPatch346 + " \xB0\xA1.dat\n", nullptr},
        {"other header", Replace(base, "manifest 1", "manifest 2"), "not a release manifest"},
        {"no header", base.substr(base.find('\n') + 1), "not a release manifest"},
        {"CR LF line ends", Replace(base, "version 347\n", "version 347\r\n"), "carriage return"},
        {"NUL in a line", Replace(base, "marker 346 346", std::string("marker 346 34\0" "6", 14)), "NUL"},
        {"version with a leading zero", Replace(base, "version 347", "version 0347"), "expected \"version N\""},
        {"version of ten digits", Replace(base, "version 347", "version 1000000347"), "expected \"version N\""},
        {"negative version", Replace(base, "version 347", "version -347"), "expected \"version N\""},
        {"version with a trailing space", Replace(base, "version 347", "version 347 "), "expected \"version N\""},
        {"game digest in capitals", Replace(base, "game " + kGame, "game " + std::string(64, 'A')), "\"game\""},
        {"game digest short", Replace(base, "game " + kGame, "game " + kGame.substr(1)), "\"game\""},
        {"two spaces between fields", Replace(base, "file 347 200", "file 347  200"), "size must be"},
        {"size 0 in a file line", Replace(base, "file 347 200", "file 347 0"), "size must be"},
        {"size beyond 32 bits", Replace(base, "file 347 200", "file 347 2147483648"), "size must be"},
        {"digest in capitals", Replace(base, kPatch347, std::string(64, 'B')), "bad SHA-256"},
        {"release number with a sign", Replace(base, "file 347 200", "file +347 200"), "bad release number"},
        {"unknown line", base + "comment hello\n", "expected a \"file\" or \"marker\" line"},
        {"empty line", base + "\n", "expected a \"file\" or \"marker\" line"},
        {"trailing space after a name", Replace(base, "patch0347.cvf\n", "patch0347.cvf \n"), "refused by the launcher"},
        {"slash in a name", Replace(base, "patch0347.cvf", "data/patch0347.cvf"), "slash"},
        {"name leaving the game folder", Replace(base, "patch0347.cvf", "..\\patch0347.cvf"), "refused by the launcher"},
        {"drive in a name", Replace(base, "patch0347.cvf", "C:\\patch0347.cvf"), "refused by the launcher"},
        {"tab in a name", Replace(base, "patch0347.cvf", "patch\t0347.cvf"), "refused by the launcher"},
        {"device name", Replace(base, "marker 346 346", "marker 346 NUL"), "refused by the launcher"},
        {"empty name", Replace(base, "marker 346 346", "marker 346 "), "refused by the launcher"},
        {"name of 80 bytes", base + "file 347 7 " + kPatch346 + " " + std::string(80, 'n') + "\n", "longer than 79"},
        {"name twice in a release", base + "file 347 9 " + kPatch346 + " Patch0347.CVF\n", "listed twice in release 347"},
        {"releases out of order", base + "file 346 9 " + kPatch346 + " late.bin\n", "rising order"},
        {"release above the version", base + "file 348 9 " + kPatch346 + " early.bin\n", "above the manifest's version"},
        {"no entry of its own release", Replace(Replace(base, patchLine, ""), "file 347 5 " + kGame + " new_____brask.exe\n", ""),
         "no entry of its own release 347"},
        {"game digest not the last executable's", Replace(base, "game " + kGame, "game " + kPatch346),
         "game executable digest"},
        {"game executable named in capitals", Replace(base, "new_____brask.exe", "_____Brask.exe"), nullptr},
        {"a next key", std::string(base).insert(base.find("file 346"), kNextKeyLine), nullptr},
        {"a next key in capitals",
         std::string(base).insert(base.find("file 346"), "next-key 04" + std::string(128, 'A') + "\n"), "\"next-key\""},
        {"a next key not of an uncompressed point",
         std::string(base).insert(base.find("file 346"), "next-key 03" + std::string(128, 'a') + "\n"), "\"next-key\""},
        {"a next key one digit short",
         std::string(base).insert(base.find("file 346"), kNextKeyLine.substr(0, kNextKeyLine.size() - 2) + "\n"),
         "\"next-key\""},
        {"two next keys", std::string(base).insert(base.find("file 346"), kNextKeyLine + kNextKeyLine), "comes once"},
        {"a next key after an entry", std::string(base).insert(base.find("file 347"), kNextKeyLine), "comes once"},
        {"a tree, then a next key",
         std::string(base).insert(base.find("file 346"), "tree " + std::string(64, 'e') + "\n" + kNextKeyLine), nullptr},
        {"a next key, then a tree",
         std::string(base).insert(base.find("file 346"), kNextKeyLine + "tree " + std::string(64, 'e') + "\n"),
         "expected a \"file\" or \"marker\" line"},
        {"ends before its game line", std::string(kManifestHeader) + "\nversion 347\n", "ends before"},
        {"a tree line after the game line", Replace(base, kGame + "\n", kGame + "\ntree " + kPatch346 + "\n"), nullptr},
        {"a tree digest in capitals", Replace(base, kGame + "\n", kGame + "\ntree " + std::string(64, 'C') + "\n"),
         "\"tree\""},
        {"a tree line without its digest", Replace(base, kGame + "\n", kGame + "\ntree\n"), "\"file\" or \"marker\""},
        {"two tree lines",
         Replace(base, kGame + "\n", kGame + "\ntree " + kPatch346 + "\ntree " + kPatch346 + "\n"),
         "\"file\" or \"marker\""},
        {"a tree line among the entries", base + "tree " + kPatch346 + "\n", "\"file\" or \"marker\""},
        // Names compare as the players' file systems compare them.
        {"names differing in the case of a Z",
         base + "file 347 9 " + kPatch346 + " Zone.map\nfile 347 9 " + kPatch346 + " zone.map\n",
         "listed twice in release 347"},
        {"game executable in capitals with another digest",
         Replace(base, "file 347 5 " + kGame + " new_____brask.exe", "file 347 5 " + kPatch346 + " _____BRASK.EXE"),
         "game executable digest"},
    };
    for (const Case& c : cases) {
        ReleaseManifest manifest;
        std::string reason;
        ExpectOutcome(c.what, ParseManifestBody(c.body.data(), c.body.size(), manifest, reason), reason, c.reason);
    }
}

TEST(ReleaseManifest, FormatAndParseAgree) {
    ReleaseManifest manifest;
    const std::string base = BaseBody();
    std::string reason;
    ASSERT_TRUE(ParseManifestBody(base.data(), base.size(), manifest, reason)) << reason;
    ASSERT_EQ(manifest.entries.size(), 4u);
    EXPECT_EQ(manifest.version, 347);
    EXPECT_TRUE(manifest.entries[1].marker);
    EXPECT_EQ(manifest.entries[1].name, "346");
    EXPECT_EQ(manifest.entries[2].size, 200);
    EXPECT_EQ(DigestHex(manifest.entries[2].sha256), kPatch347);
    EXPECT_EQ(FormatManifestBody(manifest), base);
    EXPECT_FALSE(manifest.hasTree);
    const std::string withTree = Replace(base, kGame + "\n", kGame + "\ntree " + kPatch346 + "\n");
    ASSERT_TRUE(ParseManifestBody(withTree.data(), withTree.size(), manifest, reason)) << reason;
    EXPECT_TRUE(manifest.hasTree);
    EXPECT_EQ(DigestHex(manifest.tree), kPatch346);
    EXPECT_EQ(manifest.entries.size(), 4u);
    EXPECT_EQ(FormatManifestBody(manifest), withTree);
    EXPECT_EQ(ManifestFileName(347), "release-347.manifest");
    EXPECT_FALSE(manifest.nextKey);

    // The next key comes right after the game line, and reaches the checked release.
    const std::string rotating = std::string(base).insert(base.find("file 346"), kNextKeyLine);
    ASSERT_TRUE(ParseManifestBody(rotating.data(), rotating.size(), manifest, reason)) << reason;
    ASSERT_TRUE(manifest.nextKey);
    EXPECT_EQ(PublicKeyHex(*manifest.nextKey), kNextKeyLine.substr(9, 130));
    EXPECT_EQ(FormatManifestBody(manifest), rotating);
    VerifiedRelease verified;
    ASSERT_TRUE(MatchFileList(manifest, 346, 347, kListFrom346.data(), kListFrom346.size(), verified, reason)) << reason;
    EXPECT_EQ(verified.nextKey, manifest.nextKey);
}

TEST(ReleaseManifest, SignatureCoversEveryByteBeforeIt) {
    const Signer signer, other;
    const std::string good = signer.Sign(BaseBody());
    struct Case {
        const char* what;
        std::string manifest;
        const char* reason;  // nullptr: accepted
    };
    std::string flippedBody = good;
    flippedBody[flippedBody.find("file 347 200") + 10] = '1';  // 200 bytes become 210
    std::string flippedSignature = good;
    flippedSignature[flippedSignature.size() - 2] = flippedSignature[flippedSignature.size() - 2] == '0' ? '1' : '0';
    const std::size_t signatureAt = good.rfind("signature ");
    std::string upperSignature = good;
    for (std::size_t i = signatureAt + 10; i + 1 < upperSignature.size(); ++i)
        upperSignature[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upperSignature[i])));
    const Case cases[] = {
        {"as signed", good, nullptr},
        {"one byte of the text changed", flippedBody, "does not match the publisher's key"},
        {"one digit of the signature changed", flippedSignature, "does not match the publisher's key"},
        {"signed with another key", other.Sign(BaseBody()), "does not match the publisher's key"},
        {"garbage signature", good.substr(0, signatureAt) + "signature " + std::string(128, '7') + "\n",
         "does not match the publisher's key"},
        {"truncated signature", good.substr(0, good.size() - 11) + "\n", "not 128 lower-case hexadecimal digits"},
        {"signature in capitals", upperSignature, "not 128 lower-case hexadecimal digits"},
        {"cut inside the signature line", good.substr(0, good.size() - 20), "does not end with a line feed"},
        {"no signature line", BaseBody(), "last line is not its signature"},
        {"a line after the signature", good + "marker 347 x\n", "last line is not its signature"},
        {"signature alone", good.substr(signatureAt), "nothing but a signature"},
        {"empty", "", "does not end with a line feed"},
        {"CR LF after the signature", good.substr(0, good.size() - 1) + "\r\n", "not 128 lower-case"},
        {"larger than 1 MiB", std::string(kMaxManifestSize + 1, '\n'), "larger than 1 MiB"},
        {"a signed text that breaks the grammar", signer.Sign(BaseBody() + "comment\n"), "expected a \"file\""},
        {"the high-s twin of the signature", HighSTwin(good), "not in its low-s form"},
    };
    const std::unique_ptr<ReleaseCrypto> crypto = MakeReleaseCrypto();
    for (const Case& c : cases) {
        ReleaseManifest manifest;
        std::string reason;
        const bool read = ReadSignedManifest(*crypto, signer.Public(),
                                             reinterpret_cast<const std::uint8_t*>(c.manifest.data()),
                                             c.manifest.size(), manifest, reason);
        ExpectOutcome(c.what, read, reason, c.reason);
    }
}

// libcrypto gives either form of a signature, each about half the time: the
// publisher's signatures are always the low one, and their twins never verify.
TEST(ReleaseManifest, PublisherSignsInTheLowSFormOnly) {
    const Signer signer;
    const std::unique_ptr<ReleaseCrypto> crypto = MakeReleaseCrypto();
    for (int i = 0; i < 48; ++i) {
        const std::string body = BaseBody() + "marker 347 " + std::to_string(i) + "\n";
        const std::string signedText = signer.Sign(body);
        ReleaseManifest manifest;
        std::string reason;
        EXPECT_TRUE(ReadSignedManifest(*crypto, signer.Public(), reinterpret_cast<const std::uint8_t*>(signedText.data()),
                                       signedText.size(), manifest, reason))
            << i << ": " << reason;
        const std::string twin = HighSTwin(signedText);
        EXPECT_FALSE(ReadSignedManifest(*crypto, signer.Public(), reinterpret_cast<const std::uint8_t*>(twin.data()),
                                        twin.size(), manifest, reason))
            << i;
        EXPECT_EQ(reason, "manifest signature is not in its low-s form (the twin of a signature is never taken)");
    }
}

TEST(ReleaseManifest, FileListMustBeExactlyTheSignedReleasesAboveTheInstalledVersion) {
    const Signer signer;
    const std::string manifest347 = signer.Sign(BaseBody());
    const std::string body346 = std::string(kManifestHeader) + "\nversion 346\ngame " + kGame + "\nfile 346 100 " +
                                kPatch346 + " patch0346.cvf\nmarker 346 346\n";
    // Signed with the same key as the newer manifest, so the replay cases are refused for their
    // version numbers and not for their signature.
    const std::string manifest346 = signer.Sign(body346);
    // Takes the list by value and returns the edited copy, so the shared lists stay unchanged for
    // the other cases.
    auto with = [](std::vector<UpdateFileEntry> list, const std::function<void(std::vector<UpdateFileEntry>&)>& change) {
        change(list);
        return list;
    };
    // installed is the version on the machine, reply the version the server offers, and list what
    // it sent along. Cases point to one of the two signed texts above, which outlive the table.
    struct Case {
        const char* what;
        const std::string* manifest;
        std::int32_t installed, reply;
        std::vector<UpdateFileEntry> list;
        const char* reason;  // nullptr: accepted
    };
    // Installed 345 and 12 both call for all four entries, since this manifest holds nothing older
    // than 346. Entry numbers in the reasons count from 0 among the entries still due, not in the
    // whole manifest: for 346, entry 0 is patch0347.cvf, the third entry of the manifest. Control
    // characters in a listed name are shown as question marks, so \r\n becomes two of them.
    const Case cases[] = {
        {"one release behind", &manifest347, 346, 347, kListFrom346, nullptr},
        {"two releases behind", &manifest347, 345, 347, kListFrom345, nullptr},
        {"far behind", &manifest347, 12, 347, kListFrom345, nullptr},
        {"manifest of another version", &manifest347, 346, 348, kListFrom346, "manifest is of release 347, the server offers 348"},
        {"older release replayed for a newer reply", &manifest346, 345, 347, kListFrom345, "manifest is of release 346, the server offers 347"},
        {"older release replayed as it was", &manifest346, 346, 346,
         {Entry("patch0346.cvf", 100), Entry("346", 0)}, "release 346 is not newer than the installed 346"},
        {"downgrade", &manifest347, 350, 347, kListFrom346, "release 347 is not newer than the installed 350"},
        {"same version again", &manifest347, 347, 347, kListFrom346, "not newer than the installed 347"},
        {"entry missing", &manifest347, 346, 347, {Entry("patch0347.cvf", 200)}, "entry 1 \"new_____brask.exe\" of the signed release is not listed"},
        {"nothing listed", &manifest347, 346, 347, {}, "entry 0 \"patch0347.cvf\" of the signed release is not listed"},
        {"entry added", &manifest347, 346, 347, with(kListFrom346, [](auto& l) { l.push_back(Entry("evil.dll", 9)); }),
         "entry 2 \"evil.dll\" is not in the signed release"},
        {"entries reordered", &manifest347, 346, 347, {Entry("new_____brask.exe", 5), Entry("patch0347.cvf", 200)},
         "entry 0 is \"new_____brask.exe\", the signed release has \"patch0347.cvf\""},
        {"size differs", &manifest347, 346, 347, with(kListFrom346, [](auto& l) { l[1].nSize = 6; }),
         "entry 1 \"new_____brask.exe\" is listed with 6 bytes, signed with 5"},
        {"name differs in case", &manifest347, 346, 347, with(kListFrom346, [](auto& l) { l[0] = Entry("Patch0347.cvf", 200); }),
         "entry 0 is \"Patch0347.cvf\""},
        {"another release's entries", &manifest347, 346, 347, kListFrom345, "entry 0 is \"patch0346.cvf\""},
        {"marker listed as a file", &manifest347, 345, 347, with(kListFrom345, [](auto& l) { l[1].nSize = 1; }),
         "entry 1 \"346\" is listed with 1 bytes, signed with 0"},
        {"control characters shown as ?", &manifest347, 346, 347,
         with(kListFrom346, [](auto& l) { l[0] = Entry("evil\r\n[QUIV]", 200); }), "entry 0 is \"evil??[QUIV]\""},
    };
    const std::unique_ptr<ReleaseCrypto> crypto = MakeReleaseCrypto();
    for (const Case& c : cases) {
        VerifiedRelease verified;
        std::string reason;
        const bool checked = CheckRelease(*crypto, signer.Public(), reinterpret_cast<const std::uint8_t*>(c.manifest->data()),
                                          c.manifest->size(), c.installed, c.reply, c.list.data(), c.list.size(),
                                          verified, reason);
        ExpectOutcome(c.what, checked, reason, c.reason);
        // ExpectOutcome does not end the test, so this skips refusals and also a case accepted
        // against expectation; verified is examined only after an expected success.
        if (!checked || c.reason != nullptr) continue;
        EXPECT_EQ(verified.version, c.reply);
        EXPECT_EQ(DigestHex(verified.gameExecutable), kGame);
        ASSERT_EQ(verified.files.size(), c.list.size()) << c.what;
        for (std::size_t i = 0; i < c.list.size(); ++i) {
            EXPECT_EQ(verified.files[i].size, c.list[i].nSize) << c.what << " entry " << i;
            EXPECT_EQ(verified.files[i].marker, c.list[i].nSize == 0) << c.what << " entry " << i;
        }
        // Both lists used by the accepted cases end with the new executable, so the last digest
        // must be the game's.
        EXPECT_EQ(DigestHex(verified.files.back().sha256), kGame) << c.what;
    }
}

// The example of docs/release-manifest.md, with the public key given there.
TEST(ReleaseManifest, DocumentedExampleIsAccepted) {
    // Binary mode keeps the bytes as stored, which the signature needs.
    std::ifstream in(std::string(QUIV_SOURCE_DIR) + "/docs/release-manifest.md", std::ios::binary);
    ASSERT_TRUE(in);
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Returns the text between the next bare fence and the one after it; + 4 steps over the fence
    // and its line feed. An opening fence with a language tag would not match. The line feed
    // before the closing fence is kept, as the manifest must end with one.
    auto block = [&](std::size_t from) {
        const std::size_t start = doc.find("```\n", from) + 4;
        return doc.substr(start, doc.find("```\n", start) - start);
    };
    const std::size_t example = doc.find("## Example");
    ASSERT_NE(example, std::string::npos);
    const std::string manifest = block(example);
    std::string keyText = block(doc.find("It is signed with the key", example));
    keyText.pop_back();  // its line feed
    PublicKey key;
    std::string reason;
    ASSERT_TRUE(ParsePublicKey(keyText.c_str(), key, reason)) << reason;
    // Names and sizes must equal those in the document's example, so editing the example means
    // changing them here as well.
    const std::vector<UpdateFileEntry> list = {Entry("patch0347.cvf", 1417), Entry("new_____brask.exe", 11)};
    VerifiedRelease verified;
    EXPECT_TRUE(CheckRelease(*MakeReleaseCrypto(), key, reinterpret_cast<const std::uint8_t*>(manifest.data()),
                             manifest.size(), 346, 347, list.data(), list.size(), verified, reason))
        << reason;
}

TEST(ReleaseManifest, FileCheckHashesTheWholeFile) {
    quiv::test::TempDir dir;
    std::string content(300000, 'x');
    // The pattern 0, 7, 14 and so on repeats after 251 bytes. That does not line up with a read
    // buffer of a power of two, so a buffer hashed twice or out of order would change the digest.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    const std::unique_ptr<ReleaseCrypto> crypto = MakeReleaseCrypto();
    Sha256Digest expected;
    ASSERT_TRUE(Sha256Of(*crypto, content.data(), content.size(), expected));
    auto write = [&](const std::string& name, const std::string& bytes) {
        // The temporary stream ends with this statement, so the file is flushed and closed before
        // its path is returned. Binary mode matters on Windows: content holds bytes of value 10,
        // which text mode would expand to CR LF.
        std::ofstream(dir.Path(name), std::ios::binary) << bytes;
        return dir.Path(name);
    };
    std::string flipped = content;
    // The length stays 300000, so the size check cannot notice; only a hash that reads to the very
    // end does.
    flipped[299999] ^= 1;
    struct Case {
        const char* what;
        std::string path;
        std::int64_t size;
        const char* reason;
    };
    // A size of -1 turns the size check off, so the short file is then caught by its digest
    // instead of its 299999 bytes. The files are written while this table is built, and "none" is
    // never written. Reasons use the name passed in, p.cvf, and not the path.
    const Case cases[] = {
        {"the file", write("good", content), 300000, nullptr},
        {"digest only", write("good", content), -1, nullptr},
        {"last byte flipped", write("flipped", flipped), 300000, "p.cvf: SHA-256 differs from the signed release"},
        {"one byte short", write("short", content.substr(1)), 300000, "p.cvf: 299999 bytes, the signed release has 300000"},
        {"one byte short, digest only", write("short", content.substr(1)), -1, "p.cvf: SHA-256 differs"},
        {"missing", dir.Path("none"), 300000, "p.cvf: missing"},
    };
    for (const Case& c : cases) {
        std::string reason;
        ExpectOutcome(c.what, CheckFile(*crypto, c.path.c_str(), "p.cvf", c.size, expected, reason), reason, c.reason);
    }
}

}  // namespace
