#include "update/SignedText.h"

namespace quiv::release {
namespace {

constexpr std::string_view kSignatureKeyword = "signature ";

int LowerHexValue(char c) { return IsDigit(c) ? c - '0' : c - 'a' + 10; }

}  // namespace

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

bool LineReader::Keyword(std::string_view word) {
    if (m_rest.substr(0, word.size()) != word) return false;
    m_rest.remove_prefix(word.size());
    return true;
}

bool LineReader::Number(std::int64_t max, std::int64_t& value) {
    std::size_t length = 0;
    while (length < m_rest.size() && IsDigit(m_rest[length])) ++length;
    if (length == 0 || length > 10 || (length > 1 && m_rest[0] == '0')) return false;
    value = 0;
    for (std::size_t i = 0; i < length; ++i) value = value * 10 + (m_rest[i] - '0');
    if (value > max) return false;
    m_rest.remove_prefix(length);
    return true;
}

bool LineReader::LowerHex(std::uint8_t* bytes, std::size_t size) {
    if (m_rest.size() < 2 * size) return false;
    for (std::size_t i = 0; i < 2 * size; ++i)
        if (!IsLowerHex(m_rest[i])) return false;
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(LowerHexValue(m_rest[2 * i]) << 4 | LowerHexValue(m_rest[2 * i + 1]));
    m_rest.remove_prefix(2 * size);
    return true;
}

bool LineReader::Digest(Sha256Digest& digest) { return LowerHex(digest.data(), digest.size()); }

bool LineReader::Key(PublicKey& key) {
    PublicKey read;
    if (!LowerHex(read.data(), read.size()) || read[0] != 0x04) return false;
    key = read;
    return true;
}

std::string_view LineReader::Rest() {
    std::string_view rest = m_rest;
    m_rest = {};
    return rest;
}

bool SplitSignedText(const char* what, std::size_t limit, const std::uint8_t* bytes, std::size_t size,
                     std::size_t& bodySize, Signature& signature, std::string& reason) {
    const std::string name(what);
    if (size > limit) {
        reason = name + " is larger than " +
                 (limit % (1024 * 1024) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes");
        return false;
    }
    if (size == 0 || bytes[size - 1] != '\n') {
        reason = name + " does not end with a line feed (truncated?)";
        return false;
    }
    std::size_t start = size - 1;
    while (start > 0 && bytes[start - 1] != '\n') --start;
    const std::string_view line(reinterpret_cast<const char*>(bytes) + start, size - 1 - start);
    if (line.substr(0, kSignatureKeyword.size()) != kSignatureKeyword) {
        reason = name + "'s last line is not its signature";
        return false;
    }
    LineReader reader(line.substr(kSignatureKeyword.size()));
    Signature read;
    static_assert(sizeof read == 64);
    Sha256Digest r, s;
    if (!reader.Digest(r) || !reader.Digest(s) || !reader.AtEnd()) {
        reason = name + "'s signature is not 128 lower-case hexadecimal digits";
        return false;
    }
    std::copy(r.begin(), r.end(), read.begin());
    std::copy(s.begin(), s.end(), read.begin() + 32);
    if (start == 0) {
        reason = name + " holds nothing but a signature";
        return false;
    }
    signature = read;
    bodySize = start;
    return true;
}

bool VerifySignedText(ReleaseCrypto& crypto, const PublicKey& key, const char* what, std::size_t limit,
                      const std::uint8_t* bytes, std::size_t size, std::size_t& bodySize, std::string& reason) {
    Signature signature;
    if (!SplitSignedText(what, limit, bytes, size, bodySize, signature, reason)) return false;
    Sha256Digest digest;
    if (!Sha256Of(crypto, bytes, bodySize, digest)) {
        reason = std::string("SHA-256 of the ") + what + " failed";
        return false;
    }
    const SignatureVerdict verdict = crypto.VerifyP256(key, digest, signature);
    if (verdict != SignatureVerdict::Valid) {
        reason = std::string(what) + " " + DescribeSignatureVerdict(verdict);
        return false;
    }
    return true;
}

std::string FormatSignatureLine(const Signature& signature) {
    static const char kHex[] = "0123456789abcdef";
    std::string line(kSignatureKeyword);
    for (std::uint8_t byte : signature) {
        line += kHex[byte >> 4];
        line += kHex[byte & 15];
    }
    return line + "\n";
}

}  // namespace quiv::release
