#pragma once
// P-256 keys and signatures on OpenSSL's libcrypto: owners for its handles,
// the conversions between the launcher's raw forms (uncompressed point, r||s)
// and libcrypto's, and the publisher's private key file.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "update/ReleaseCrypto.h"

namespace quiv::release::openssl {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextFree>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// A public key from the uncompressed point; none unless it is a valid point
// of P-256.
Key PublicKeyFromPoint(const PublicKey& point);
// The uncompressed point of a P-256 key (public or private).
bool PointOf(EVP_PKEY* key, PublicKey& point);

// r||s and the DER form libcrypto signs and verifies with.
bool RawSignatureToDer(const Signature& raw, std::vector<unsigned char>& der);
bool DerSignatureToRaw(const unsigned char* der, std::size_t size, Signature& raw);

// An ECDSA signature of a SHA-256 digest, as r||s, in its low-s form.
bool SignDigest(EVP_PKEY* privateKey, const Sha256Digest& digest, Signature& signature);

// A new P-256 key pair.
Key GenerateKey();

// Writes the private key as PKCS#8 PEM into a new file of mode 0600; an
// existing file (or link) is refused and never written through (`existed`
// says so). On failure, nothing is left behind.
bool WritePrivateKeyFile(const std::string& path, EVP_PKEY* key, std::string& error, bool& existed);

// Reads a private key written by WritePrivateKeyFile. Refuses a file that
// its group or others may read, write or run (mode bits 077), and a key that
// is not of P-256.
Key ReadPrivateKeyFile(const std::string& path, std::string& error);

}  // namespace quiv::release::openssl
