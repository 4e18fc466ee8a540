#include "update/ReleaseCrypto.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quiv::release {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 2 * size hexadecimal digits and the end of the text.
bool ParseHex(const char* text, std::uint8_t* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        // A text that ends early stops here, because HexValue gives -1 for the NUL. The low digit
        // is read after the high one has passed, so nothing behind the terminator is touched.
        const int high = HexValue(text[2 * i]);
        if (high < 0) return false;
        const int low = HexValue(text[2 * i + 1]);
        if (low < 0) return false;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return text[2 * size] == '\0';
}

std::string Hex(const std::uint8_t* bytes, std::size_t size) {
    std::string text(2 * size, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = kHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = kHexDigits[bytes[i] & 15];
    }
    return text;
}

// The order n of P-256's group, and n / 2 rounded down, big-endian.
constexpr std::uint8_t kOrder[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                     0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
constexpr std::uint8_t kHalfOrder[32] = {0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xde, 0x73, 0x7d, 0x56, 0xd3, 0x8b,
                                         0xcf, 0x42, 0x79, 0xdc, 0xe5, 0x61, 0x7e, 0x31, 0x92, 0xa8};

// -1, 0 or 1 as the 32-byte big-endian a is below, equal to or above b.
int Compare256(const std::uint8_t* a, const std::uint8_t* b) {
    for (std::size_t i = 0; i < 32; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// Lets unique_ptr close the file on each return path. unique_ptr does not call its deleter for a
// null pointer, so a failed fopen leads to no fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

const char* DescribeSignatureVerdict(SignatureVerdict verdict) {
    switch (verdict) {
        case SignatureVerdict::Valid: return "signature valid";
        case SignatureVerdict::Invalid: return "signature does not match the publisher's key";
        case SignatureVerdict::KeyUnusable: return "public key is not a point of P-256";
        case SignatureVerdict::HighS: return "signature is not in its low-s form (the twin of a signature is never taken)";
        case SignatureVerdict::Failed: return "signature could not be checked (system cryptography failed)";
    }
    return "signature not checked";
}

bool IsLowS(const Signature& signature) { return Compare256(signature.data() + 32, kHalfOrder) <= 0; }

Signature TwinOf(const Signature& signature) {
    const std::uint8_t* s = signature.data() + 32;
    static constexpr std::uint8_t kZero[32] = {};
    if (Compare256(s, kZero) == 0 || Compare256(s, kOrder) >= 0) return signature;
    Signature twin = signature;
    int borrow = 0;
    for (std::size_t i = 32; i-- > 0;) {
        const int difference = kOrder[i] - s[i] - borrow;
        borrow = difference < 0;
        twin[32 + i] = static_cast<std::uint8_t>(difference + (borrow << 8));
    }
    return twin;
}

bool Sha256Of(ReleaseCrypto& crypto, const void* data, std::size_t size, Sha256Digest& digest) {
    std::unique_ptr<Sha256Hasher> hasher = crypto.NewSha256();
    return hasher && hasher->Update(data, size) && hasher->Finish(digest);
}

bool Sha256OfFile(ReleaseCrypto& crypto, const char* path, Sha256Digest& digest, std::int64_t& size,
                  std::string& reason) {
    size = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) {
        reason = errno == ENOENT ? "missing" : "cannot be opened";
        return false;
    }
    std::unique_ptr<Sha256Hasher> hasher = crypto.NewSha256();
    if (!hasher) {
        reason = "SHA-256 not available";
        return false;
    }
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got > 0 && !hasher->Update(buffer.data(), got)) {
            reason = "SHA-256 failed";
            return false;
        }
        size += static_cast<std::int64_t>(got);
        // A short read means the end of the file or an error, and ferror below tells them apart. A
        // file of exactly 64 KiB takes a second read, which gives 0 bytes and ends the loop.
        if (got < buffer.size()) break;
    }
    if (std::ferror(file.get())) {
        reason = "cannot be read";
        return false;
    }
    if (!hasher->Finish(digest)) {
        reason = "SHA-256 failed";
        return false;
    }
    return true;
}

std::string DigestHex(const Sha256Digest& digest) { return Hex(digest.data(), digest.size()); }

bool ParseDigestHex(const char* text, Sha256Digest& digest) {
    Sha256Digest parsed;
    if (text == nullptr || !ParseHex(text, parsed.data(), parsed.size())) return false;
    digest = parsed;
    return true;
}

bool ParsePublicKey(const char* text, PublicKey& key, std::string& reason) {
    const std::size_t length = text ? std::strlen(text) : 0;
    // Two digits for each of the 65 bytes. Checking the length first lets the message give the
    // count, and leaves a wrong digit as the one way ParseHex can fail below.
    if (length != 2 * key.size()) {
        reason = "public key must be 130 hexadecimal digits (the uncompressed point), not " + std::to_string(length) +
                 " characters";
        return false;
    }
    PublicKey parsed;
    if (!ParseHex(text, parsed.data(), parsed.size())) {
        reason = "public key holds a character that is not a hexadecimal digit";
        return false;
    }
    if (parsed[0] != 0x04) {
        reason = "public key must start with 04 (an uncompressed point)";
        return false;
    }
    key = parsed;
    return true;
}

std::string PublicKeyHex(const PublicKey& key) { return Hex(key.data(), key.size()); }

}  // namespace quiv::release
