/*
 * Converts digests and public keys to and from hexadecimal text, and computes SHA-256 over a
 * buffer or a whole file. Both hashing helpers ask the given ReleaseCrypto for a fresh hasher,
 * feed it and finish it once, so no hash state carries over between calls. The two public parsers
 * decode into a local array and assign the caller's object after the whole text has passed, so a
 * refused text leaves that object unchanged.
 */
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
        case SignatureVerdict::Failed: return "signature could not be checked (system cryptography failed)";
    }
    return "signature not checked";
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
