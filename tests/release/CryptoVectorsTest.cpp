// Published test vectors for the two operations of ReleaseCrypto, run
// against whichever implementation the program links: libcrypto natively,
// CNG under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "update/ReleaseCrypto.h"

namespace {

using quiv::release::DigestHex;
using quiv::release::MakeReleaseCrypto;
using quiv::release::PublicKey;
using quiv::release::ReleaseCrypto;
using quiv::release::Sha256Digest;
using quiv::release::Signature;
using quiv::release::SignatureVerdict;

// Takes digits in pairs and ignores an odd one at the end; std::stoi throws when a pair holds no
// number.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The text must not decode to more than N bytes, as the copy is bounded by the text and not by N.
// Fewer bytes leave zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> Array(const std::string& hex) {
    const std::vector<std::uint8_t> bytes = FromHex(hex);
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The message is fed in pieces of every size from 1 to 130 bytes in turn,
// so that pieces straddle the 64-byte blocks in every way.
std::string HashInPieces(ReleaseCrypto& crypto, const std::string& message) {
    // Each failure returns a text that is no digest, so the caller's comparison fails and prints
    // the step that went wrong.
    std::unique_ptr<quiv::release::Sha256Hasher> hasher = crypto.NewSha256();
    if (!hasher) return "no hasher";
    std::size_t at = 0, piece = 1;
    while (at < message.size()) {
        const std::size_t n = std::min(piece, message.size() - at);
        if (!hasher->Update(message.data() + at, n)) return "update failed";
        at += n;
        // Counts 1 to 130 and starts again: 130 % 130 + 1 = 1. One round takes 8515 bytes, so the
        // million-byte message goes through 117 full rounds, while "abc" is fed as 1 + 2 and the
        // empty message reaches Finish without an Update.
        piece = piece % 130 + 1;
    }
    Sha256Digest digest;
    if (!hasher->Finish(digest)) return "finish failed";
    return DigestHex(digest);
}

TEST(ReleaseCrypto, Sha256OfPublishedVectorsWholeAndInPieces) {
    const std::unique_ptr<ReleaseCrypto> crypto = MakeReleaseCrypto();
    ASSERT_NE(crypto, nullptr);
    struct Case {
        std::string message;
        const char* digest;
    };
    // With the 56-byte message the padding spills into a second block: 56 + 1 + 8 = 65 bytes, one
    // more than a block holds.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        Sha256Digest whole;
        ASSERT_TRUE(quiv::release::Sha256Of(*crypto, c.message.data(), c.message.size(), whole));
        EXPECT_EQ(DigestHex(whole), c.digest) << c.message.size() << " bytes, whole";
        EXPECT_EQ(HashInPieces(*crypto, c.message), c.digest) << c.message.size() << " bytes, in pieces";
    }
}

TEST(ReleaseCrypto, EcdsaP256VerifiesThePublishedSignatureOnly) {
    // The deterministic-ECDSA vector for P-256 with SHA-256, message "sample".
    // Its s is above n / 2, so the form taken is its twin, (r, n - s).
    const PublicKey key = Array<65>(
        "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
        "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    const Signature published = Array<64>(
        "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
        "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
    const Signature good = Array<64>(
        "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
        "0834e36ad29a83bf2bc9385e491d6099c8fdf9d1ed67aa7ea5f51f93782857a9");
    EXPECT_EQ(quiv::release::TwinOf(published), good);
    EXPECT_EQ(quiv::release::TwinOf(good), published);
    const std::unique_ptr<ReleaseCrypto> crypto = MakeReleaseCrypto();
    ASSERT_NE(crypto, nullptr);
    Sha256Digest digest;
    ASSERT_TRUE(quiv::release::Sha256Of(*crypto, "sample", 6, digest));
    EXPECT_EQ(crypto->VerifyP256(key, digest, good), SignatureVerdict::Valid);

    struct Case {
        const char* what;
        PublicKey key;
        Sha256Digest digest;
        Signature signature;
        SignatureVerdict verdict;
    };
    Signature flippedR = good, flippedS = good, zero{}, swapped{};
    flippedR[5] ^= 0x01;
    flippedS[63] ^= 0x80;
    std::copy(good.begin() + 32, good.end(), swapped.begin());
    std::copy(good.begin(), good.begin() + 32, swapped.begin() + 32);
    Sha256Digest otherDigest = digest;
    otherDigest[0] ^= 0x01;
    PublicKey offCurve = key;
    offCurve[64] ^= 0x01;
    // s at the edges of the low half: n / 2 itself is low, one above it high.
    Signature halfOrder = good, aboveHalf = good;
    const std::vector<std::uint8_t> half = FromHex("7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8");
    std::copy(half.begin(), half.end(), halfOrder.begin() + 32);
    aboveHalf = halfOrder;
    aboveHalf[63] += 1;
    const Case cases[] = {
        {"the published form, s above n / 2", key, digest, published, SignatureVerdict::HighS},
        {"s of n / 2 exactly (low, but not this text's)", key, digest, halfOrder, SignatureVerdict::Invalid},
        {"s of n / 2 + 1", key, digest, aboveHalf, SignatureVerdict::HighS},
        {"bit of r flipped", key, digest, flippedR, SignatureVerdict::Invalid},
        {"bit of s flipped", key, digest, flippedS, SignatureVerdict::Invalid},
        {"r and s swapped (r is above n / 2)", key, digest, swapped, SignatureVerdict::HighS},
        {"all zero", key, digest, zero, SignatureVerdict::Invalid},
        {"other digest", key, otherDigest, good, SignatureVerdict::Invalid},
    };
    for (const Case& c : cases) EXPECT_EQ(crypto->VerifyP256(c.key, c.digest, c.signature), c.verdict) << c.what;
    // A point off the curve never verifies; whether the system refuses it at
    // import or at the check differs between implementations.
    EXPECT_NE(crypto->VerifyP256(offCurve, digest, good), SignatureVerdict::Valid);
}

TEST(ReleaseCrypto, PublicKeyTextIsTheUncompressedPointInHex) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // 130 characters: the 04 prefix of an uncompressed point, then 32 bytes each of X and Y.
    const std::string good = "04" + std::string(128, 'a');
    // The last two texts keep the length at 130, so the odd character itself must be what is
    // refused; the two before them are one character short and one too long.
    const Case cases[] = {
        {good, true},
        {"04" + std::string(128, 'F'), true},
        {"", false},
        {"03" + std::string(128, 'a'), false},             // compressed points are not taken
        {good.substr(0, 129), false},
        {good + "0", false},
        {"04" + std::string(127, 'a') + "g", false},
        {" " + good.substr(1), false},
    };
    for (const Case& c : cases) {
        PublicKey key;
        std::string reason;
        EXPECT_EQ(quiv::release::ParsePublicKey(c.text.c_str(), key, reason), c.accepted) << c.text;
        if (!c.accepted) {
            EXPECT_FALSE(reason.empty()) << c.text;
            continue;
        }
        // PublicKeyHex writes lower case, so the key given in capitals must come back lowered.
        std::string lower = c.text;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(quiv::release::PublicKeyHex(key), lower);
    }
}

}  // namespace
