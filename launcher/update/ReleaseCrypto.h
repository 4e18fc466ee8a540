#pragma once
// The two cryptographic operations a signed release needs, behind a small
// interface: SHA-256, fed piece by piece so that files of hundreds of MiB are
// hashed in bounded memory, and the check of an ECDSA P-256 signature with
// the publisher's public key. The launcher implements it on the Windows
// cryptography API (ReleaseCrypto_win32.cpp, linked with bcrypt); the native
// tools and tests on OpenSSL's libcrypto (tools/quiv-release). The helpers
// below the interface are portable.
//
// An implementation object and the hashers it makes are used by one thread at
// a time; make one object per thread that needs one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quiv::release {

using Sha256Digest = std::array<std::uint8_t, 32>;
// The uncompressed point: 0x04, then X and Y, 32 bytes each, big-endian.
using PublicKey = std::array<std::uint8_t, 65>;
// r then s, 32 bytes each, big-endian.
using Signature = std::array<std::uint8_t, 64>;

class Sha256Hasher {
public:
    virtual ~Sha256Hasher() = default;
    // False when the system refused; the hasher is then of no further use.
    virtual bool Update(const void* data, std::size_t size) = 0;
    // Once, after the last Update.
    virtual bool Finish(Sha256Digest& digest) = 0;
};

enum class SignatureVerdict {
    Valid,
    Invalid,      // the signature is not the key's over this digest
    KeyUnusable,  // the public key is not a point of the curve
    HighS,        // s is above n / 2: the twin of a signature, never taken
    Failed,       // the system could not check at all
};

class ReleaseCrypto {
public:
    virtual ~ReleaseCrypto() = default;
    // None when the system cannot hash.
    virtual std::unique_ptr<Sha256Hasher> NewSha256() = 0;
    virtual SignatureVerdict VerifyP256(const PublicKey& key, const Sha256Digest& digest,
                                        const Signature& signature) = 0;
};

// The implementation linked into this program: CNG in the Windows build,
// libcrypto in the native tools and tests. None when the system offers
// neither algorithm.
std::unique_ptr<ReleaseCrypto> MakeReleaseCrypto();

const char* DescribeSignatureVerdict(SignatureVerdict verdict);

// ECDSA takes (r, s) and (r, n - s) alike, so every signature has a twin that
// verifies too. Only the one whose s is at most n / 2 (the group order of
// P-256 halved) is taken, so that a text has one signature, not two: both
// implementations refuse the other before they verify anything, and the
// publisher's tool signs in that form.
bool IsLowS(const Signature& signature);
// The twin: s replaced by n - s (an s of 0 or of n and more is left as it is,
// no valid signature either way).
Signature TwinOf(const Signature& signature);

// The digest of a byte range; false when the system refused.
bool Sha256Of(ReleaseCrypto& crypto, const void* data, std::size_t size, Sha256Digest& digest);

// Reads a file through C streams in 64 KiB pieces. Gives its size too. On
// failure, reason says why in a few words.
bool Sha256OfFile(ReleaseCrypto& crypto, const char* path, Sha256Digest& digest, std::int64_t& size,
                  std::string& reason);

// 64 lower-case hexadecimal digits, and back (either case accepted).
std::string DigestHex(const Sha256Digest& digest);
bool ParseDigestHex(const char* text, Sha256Digest& digest);

// A public key in the form the build setting QUIV_RELEASE_PUBLIC_KEY and
// `quiv-release keygen` use: the 65-byte uncompressed point as 130
// hexadecimal digits, "04" first (either case accepted). Only the form is
// checked here; whether the point lies on the curve shows when it is used.
bool ParsePublicKey(const char* text, PublicKey& key, std::string& reason);
std::string PublicKeyHex(const PublicKey& key);

}  // namespace quiv::release
