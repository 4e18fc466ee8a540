// ReleaseCrypto on OpenSSL's libcrypto, for the native tools and tests: the
// same operations as the launcher's CNG implementation, so that the two can
// be held against each other.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "OpenSslKeys.h"
#include "update/ReleaseCrypto.h"

namespace quiv::release {
namespace {

class OpenSslSha256 final : public Sha256Hasher {
public:
    bool Create() { return m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) == 1; }

    bool Update(const void* data, std::size_t size) override {
        if (m_failed || EVP_DigestUpdate(m_context.get(), data, size) != 1) m_failed = true;
        return !m_failed;
    }

    bool Finish(Sha256Digest& digest) override {
        unsigned int length = 0;
        if (m_failed || EVP_DigestFinal_ex(m_context.get(), digest.data(), &length) != 1 || length != digest.size())
            m_failed = true;
        const bool done = !m_failed;
        m_failed = true;  // once
        return done;
    }

private:
    openssl::DigestContext m_context{EVP_MD_CTX_new()};
    bool m_failed = false;
};

class OpenSslCrypto final : public ReleaseCrypto {
public:
    std::unique_ptr<Sha256Hasher> NewSha256() override {
        auto hasher = std::make_unique<OpenSslSha256>();
        if (!hasher->Create()) return nullptr;
        return hasher;
    }

    SignatureVerdict VerifyP256(const PublicKey& key, const Sha256Digest& digest,
                                const Signature& signature) override {
        openssl::Key publicKey = openssl::PublicKeyFromPoint(key);
        if (!publicKey) return SignatureVerdict::KeyUnusable;
        // libcrypto takes either twin, as CNG does; only the low one is ours.
        if (!IsLowS(signature)) return SignatureVerdict::HighS;
        std::vector<unsigned char> der;
        if (!openssl::RawSignatureToDer(signature, der)) return SignatureVerdict::Failed;
        openssl::KeyContext context(EVP_PKEY_CTX_new(publicKey.get(), nullptr));
        if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
            EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1)
            return SignatureVerdict::Failed;
        const int result = EVP_PKEY_verify(context.get(), der.data(), der.size(), digest.data(), digest.size());
        if (result == 1) return SignatureVerdict::Valid;
        // 0 is a signature that does not verify; a negative value a DER that
        // does not decode, which is no valid signature either.
        return SignatureVerdict::Invalid;
    }
};

}  // namespace

std::unique_ptr<ReleaseCrypto> MakeReleaseCrypto() { return std::make_unique<OpenSslCrypto>(); }

}  // namespace quiv::release
