// The statement of the latest release and the launcher's release record:
// their grammars, the statement's signature and times, what a statement says
// about a run, and the chain of keys a record keeps, each as a table of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OpenSslKeys.h"
#include "update/ReleaseRecord.h"
#include "update/ReleaseStatement.h"
#include "update/SignedText.h"

namespace {

using namespace quiv::release;

const std::string kManifestDigest = std::string(64, '9');
const std::string kGame = std::string(64, '3');

std::string StatementBody(const std::string& expires = "2026-07-01T12:00:00Z") {
    return std::string(kStatementHeader) + "\nversion 347\nmanifest " + kManifestDigest + "\nexpires " + expires + "\n";
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

PublicKey Key(char digit) {
    PublicKey key;
    std::string reason;
    EXPECT_TRUE(ParsePublicKey(("04" + std::string(128, digit)).c_str(), key, reason)) << reason;
    return key;
}

void ExpectOutcome(const std::string& what, bool accepted, const std::string& reason, const char* expected) {
    if (expected == nullptr) {
        EXPECT_TRUE(accepted) << what << ": " << reason;
        return;
    }
    EXPECT_FALSE(accepted) << what;
    EXPECT_NE(reason.find(expected), std::string::npos) << what << ": " << reason;
}

TEST(ReleaseStatement, TimesAreUtcToTheSecond) {
    struct Case {
        const char* text;
        std::int64_t seconds;  // -1: refused
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T23:59:59Z", 951868799},
        {"2026-07-01T12:00:00Z", 1782907200},
        {"2038-01-19T03:14:08Z", 2147483648},  // past 32 bits
        {"2100-03-01T00:00:00Z", 4107542400},
        {"9999-12-31T23:59:59Z", kLatestTime},
        {"1969-12-31T23:59:59Z", -1},
        {"2001-02-29T00:00:00Z", -1},  // not a leap year
        {"2100-02-29T00:00:00Z", -1},  // nor is 2100
        {"2026-13-01T00:00:00Z", -1},
        {"2026-00-10T00:00:00Z", -1},
        {"2026-04-31T00:00:00Z", -1},
        {"2026-07-01T24:00:00Z", -1},
        {"2026-07-01T12:60:00Z", -1},
        {"2026-07-01T12:00:60Z", -1},  // leap seconds are not written
        {"2026-07-01 12:00:00Z", -1},
        {"2026-07-01T12:00:00", -1},
        {"2026-07-01T12:00:00+00:00", -1},
        {"2026-7-01T12:00:00Z", -1},
        {"+026-07-01T12:00:00Z", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        std::int64_t seconds = -1;
        const bool parsed = ParseUtcTime(c.text, seconds);
        EXPECT_EQ(parsed, c.seconds >= 0) << c.text;
        if (!parsed || c.seconds < 0) continue;
        EXPECT_EQ(seconds, c.seconds) << c.text;
        EXPECT_EQ(FormatUtcTime(seconds), c.text);
    }
    EXPECT_EQ(DescribeUtcTime(1782907200), "2026-07-01 12:00:00 UTC");
    // Every day of four centuries goes there and back.
    for (std::int64_t day = 0; day < 146097 * 4; day += 1) {
        std::int64_t back = -1;
        ASSERT_TRUE(ParseUtcTime(FormatUtcTime(day * 86400 + 43199), back)) << day;
        ASSERT_EQ(back, day * 86400 + 43199) << FormatUtcTime(day * 86400);
    }
}

TEST(ReleaseStatement, GrammarIsStrict) {
    const std::string base = StatementBody();
    struct Case {
        const char* what;
        std::string body;
        const char* reason;  // nullptr: accepted
    };
    const Case cases[] = {
        {"the base statement", base, nullptr},
        {"a manifest header", Replace(base, "quiv-release-statement 1", "quiv-release-manifest 1"), "not a release statement"},
        {"version with a leading zero", Replace(base, "version 347", "version 0347"), "expected \"version N\""},
        {"version of ten digits", Replace(base, "version 347", "version 1000000347"), "expected \"version N\""},
        {"digest in capitals", Replace(base, kManifestDigest, std::string(64, 'A')), "expected \"manifest\""},
        {"digest short", Replace(base, kManifestDigest, kManifestDigest.substr(1)), "expected \"manifest\""},
        {"an impossible date", Replace(base, "2026-07-01", "2026-02-30"), "expected \"expires"},
        {"a time zone", Replace(base, "12:00:00Z", "12:00:00+01"), "expected \"expires"},
        {"lines out of order", Replace(Replace(base, "version 347", "VERSION"), "manifest " + kManifestDigest, "version 347"),
         "expected \"version N\""},
        {"CR LF", Replace(base, "version 347\n", "version 347\r\n"), "carriage return"},
        {"a line more", base + "file 347 1 " + kManifestDigest + " x\n", "nothing may follow"},
        {"no expires line", base.substr(0, base.find("expires")), "ends before its expires line"},
        {"no line feed at the end", base.substr(0, base.size() - 1), "does not end with a line feed"},
    };
    for (const Case& c : cases) {
        ReleaseStatement statement;
        std::string reason;
        ExpectOutcome(c.what, ParseStatementBody(c.body.data(), c.body.size(), statement, reason), reason, c.reason);
    }
    ReleaseStatement statement;
    std::string reason;
    ASSERT_TRUE(ParseStatementBody(base.data(), base.size(), statement, reason)) << reason;
    EXPECT_EQ(statement.version, 347);
    EXPECT_EQ(DigestHex(statement.manifest), kManifestDigest);
    EXPECT_EQ(statement.expires, 1782907200);
    EXPECT_EQ(FormatStatementBody(statement), base);
}

TEST(ReleaseStatement, SignatureIsThePublishersInItsLowForm) {
    const openssl::Key key = openssl::GenerateKey(), other = openssl::GenerateKey();
    PublicKey point{};
    ASSERT_TRUE(openssl::PointOf(key.get(), point));
    const std::unique_ptr<ReleaseCrypto> crypto = MakeReleaseCrypto();
    auto sign = [&](EVP_PKEY* with, const std::string& body) {
        Sha256Digest digest;
        Signature signature;
        EXPECT_TRUE(Sha256Of(*crypto, body.data(), body.size(), digest));
        EXPECT_TRUE(openssl::SignDigest(with, digest, signature));
        return body + FormatSignatureLine(signature);
    };
    const std::string good = sign(key.get(), StatementBody());
    std::size_t bodySize = 0;
    Signature signature;
    std::string reason;
    ASSERT_TRUE(SplitSignedText("statement", kMaxStatementSize, reinterpret_cast<const std::uint8_t*>(good.data()),
                                good.size(), bodySize, signature, reason));
    const std::string twin = good.substr(0, bodySize) + FormatSignatureLine(TwinOf(signature));
    std::string changed = good;
    changed[changed.find("version 347") + 10] = '8';
    struct Case {
        const char* what;
        std::string text;
        const char* reason;  // nullptr: accepted
    };
    const Case cases[] = {
        {"as signed", good, nullptr},
        {"the high-s twin", twin, "statement signature is not in its low-s form"},
        {"another version, same signature", changed, "statement signature does not match the publisher's key"},
        {"signed with another key", sign(other.get(), StatementBody()), "does not match the publisher's key"},
        {"unsigned", StatementBody(), "statement's last line is not its signature"},
        {"larger than 4096 bytes", std::string(4097, '\n'), "statement is larger than 4096 bytes"},
        {"a signed text that breaks the grammar", sign(key.get(), StatementBody() + "extra\n"), "nothing may follow"},
    };
    for (const Case& c : cases) {
        ReleaseStatement statement;
        std::string why;
        ExpectOutcome(c.what,
                      ReadSignedStatement(*crypto, point, reinterpret_cast<const std::uint8_t*>(c.text.data()),
                                          c.text.size(), statement, why),
                      why, c.reason);
    }
}

TEST(ReleaseStatement, SaysWhatTheServerHidesAndWhenItIsStale) {
    ReleaseStatement statement;
    statement.version = 347;
    statement.expires = 1782907200;  // 2026-07-01 12:00:00 UTC
    const std::string expired = "the signed statement of release 347 expired on 2026-07-01 12:00:00 UTC";
    struct Case {
        const char* what;
        std::int32_t offered;
        std::int64_t now;
        std::vector<std::string> findings;
    };
    const Case cases[] = {
        {"current, and offered", 347, 1782907199, {}},
        {"current, and a newer release offered", 348, 1782907199, {}},
        {"current, an older release offered", 346, 1782907199, {"release 347 is signed, the update server offers 346"}},
        {"up to date at 345 while 347 is signed", 345, 0, {"release 347 is signed, the update server offers 345"}},
        {"expired at its second", 347, 1782907200, {expired}},
        {"expired long ago", 347, 4107542400, {expired}},
        {"expired, and an older release offered", 346, 1782907200,
         {expired, "release 347 is signed, the update server offers 346"}},
    };
    for (const Case& c : cases) EXPECT_EQ(JudgeStatement(statement, c.offered, c.now), c.findings) << c.what;
}

TEST(ReleaseRecord, GrammarKeepsOldRecordsAndRefusesDamage) {
    const std::string game = "version 347\ngame " + kGame + "\n";
    const std::string keyA = "key 04" + std::string(128, 'a') + "\n", keyB = "key 04" + std::string(128, 'b') + "\n";
    struct Case {
        const char* what;
        std::string text;
        const char* reason;  // nullptr: accepted
    };
    std::string sixteen = game, seventeen;
    for (int i = 0; i < 16; ++i) sixteen += i % 2 ? keyA : keyB;
    seventeen = sixteen + keyA;
    const Case cases[] = {
        {"a record of before hosts and keys", game, nullptr},
        {"with the host", game + "host 127.0.0.1 8080\n", nullptr},
        {"with a name for a host and a negative port value", game + "host updates.example.net -1\n", nullptr},
        {"with a chain of keys", game + "host h 80\n" + keyA + keyB, nullptr},
        {"a chain without a host", game + keyA + keyB, nullptr},
        {"sixteen keys", sixteen, nullptr},
        {"seventeen keys", seventeen, "record line 19 is damaged"},
        {"one key alone", game + keyA, "one key"},
        {"a host after the keys", game + keyA + keyB + "host h 80\n", "record line 5 is damaged"},
        {"a host with a space", game + "host a b 80\n", "record line 3 is damaged"},
        {"a host without a port", game + "host 127.0.0.1\n", "record line 3 is damaged"},
        {"a port of letters", game + "host 127.0.0.1 http\n", "record line 3 is damaged"},
        {"a key in capitals", game + "key 04" + std::string(128, 'A') + "\n" + keyB, "record line 3 is damaged"},
        {"a game digest short", "version 347\ngame " + kGame.substr(1) + "\n", "record line 2 is damaged"},
        {"no game line", "version 347\n", "ends before its game line"},
        {"version of letters", "version x\ngame " + kGame + "\n", "record line 1 is damaged"},
        {"an empty file", "", "does not end with a line feed"},
        {"cut in its game line", game.substr(0, 30), "does not end with a line feed"},
        {"CR LF", Replace(game, "\n", "\r\n"), "carriage return"},
        {"larger than 4096 bytes", game + std::string(4096, '\n'), "larger than 4096 bytes"},
    };
    for (const Case& c : cases) {
        ReleaseRecord record;
        std::string reason;
        ExpectOutcome(c.what, ParseReleaseRecord(c.text.data(), c.text.size(), record, reason), reason, c.reason);
    }

    ReleaseRecord record;
    record.version = 347;
    ASSERT_TRUE(ParseDigestHex(kGame.c_str(), record.gameExecutable));
    record.httpHost = "127.0.0.1";
    record.httpPortValue = 8080;
    record.keys = {Key('a'), Key('b')};
    const std::string text = FormatReleaseRecord(record);
    EXPECT_EQ(text, game + "host 127.0.0.1 8080\n" + keyA + keyB);
    ReleaseRecord back;
    std::string reason;
    ASSERT_TRUE(ParseReleaseRecord(text.data(), text.size(), back, reason)) << reason;
    EXPECT_EQ(back.httpHost, "127.0.0.1");
    EXPECT_EQ(back.httpPortValue, 8080);
    EXPECT_EQ(back.keys, record.keys);
    // A host the server made up that the record cannot carry is left out.
    record.httpHost = "evil\nkey 04";
    EXPECT_EQ(FormatReleaseRecord(record), game + keyA + keyB);
}

TEST(ReleaseRecord, KeysFollowEachRotationFromTheLaunchersOwn) {
    const PublicKey a = Key('a'), b = Key('b'), c = Key('c'), d = Key('d');
    using Chain = std::vector<PublicKey>;
    struct Case {
        const char* what;
        PublicKey builtIn;
        Chain chain;
        std::optional<PublicKey> next;  // the installed release's next key
        PublicKey inUseBefore;
        Chain after;
    };
    const Case cases[] = {
        {"no rotation yet, none now", a, {}, std::nullopt, a, {}},
        {"the first rotation", a, {}, b, a, {a, b}},
        {"a release after it", a, {a, b}, std::nullopt, b, {a, b}},
        {"a second rotation", a, {a, b}, c, b, {a, b, c}},
        {"a next key equal to the key in use", a, {a, b}, b, b, {a, b}},
        {"a launcher built with the second key over that chain", b, {a, b, c}, std::nullopt, c, {a, b, c}},
        {"a launcher built after the chain: its own key", d, {a, b}, std::nullopt, d, {}},
        {"a launcher built after the chain, rotating", d, {a, b}, a, d, {d, a}},
        {"back to the launcher's own key", a, {a, b}, a, b, {a, b, a}},
    };
    for (const Case& t : cases) {
        EXPECT_EQ(KeyInUse(t.builtIn, t.chain), t.inUseBefore) << t.what;
        const Chain after = ChainAfter(t.builtIn, t.chain, t.next);
        EXPECT_EQ(after, t.after) << t.what;
        EXPECT_EQ(KeyInUse(t.builtIn, after), t.next ? *t.next : t.inUseBefore) << t.what;
    }
    // A long chain keeps its newest keys and the launcher's own.
    Chain chain;
    std::vector<PublicKey> keys;
    for (int i = 0; i < 20; ++i) {
        PublicKey key = a;
        key[1] = static_cast<std::uint8_t>(i + 1);
        keys.push_back(key);
    }
    for (const PublicKey& key : keys) chain = ChainAfter(a, chain, key);
    ASSERT_EQ(chain.size(), kMaxRecordedKeys);
    EXPECT_EQ(chain.front(), a);
    EXPECT_EQ(chain.back(), keys.back());
    EXPECT_EQ(KeyInUse(a, chain), keys.back());
}

}  // namespace
