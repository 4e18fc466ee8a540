// ReleaseCrypto on the Windows cryptography API (CNG, bcrypt.dll): SHA-256
// through BCryptCreateHash/BCryptHashData/BCryptFinishHash (present since
// Vista; the one-shot BCryptHash is not on Windows 7), and ECDSA P-256
// through BCryptImportKeyPair of a BCRYPT_ECCPUBLIC_BLOB and
// BCryptVerifySignature, which takes the signature as raw r||s.
#include <windows.h>

#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "update/ReleaseCrypto.h"

namespace quiv::release {
namespace {

constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);  // STATUS_INVALID_SIGNATURE

// Owns one algorithm provider handle, null while nothing is open. Copying is deleted because two
// owners would close the same handle twice.
class AlgorithmHandle {
public:
    AlgorithmHandle() = default;
    ~AlgorithmHandle() { Close(); }
    AlgorithmHandle(const AlgorithmHandle&) = delete;
    AlgorithmHandle& operator=(const AlgorithmHandle&) = delete;

    bool Open(LPCWSTR algorithm) {
        // Gives back a provider from an earlier Open, whose handle would otherwise be overwritten
        // and leak.
        Close();
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&m_handle, algorithm, nullptr, 0))) m_handle = nullptr;
        return m_handle != nullptr;
    }
    void Close() {
        if (m_handle != nullptr) ::BCryptCloseAlgorithmProvider(m_handle, 0);
        m_handle = nullptr;
    }
    BCRYPT_ALG_HANDLE Get() const { return m_handle; }

private:
    BCRYPT_ALG_HANDLE m_handle = nullptr;
};

// Owns one imported key. Receive hands out the address of the handle for an API call to fill and
// does not release a key already held, so use it for one import per object.
class KeyHandle {
public:
    KeyHandle() = default;
    ~KeyHandle() {
        if (m_handle != nullptr) ::BCryptDestroyKey(m_handle);
    }
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    BCRYPT_KEY_HANDLE* Receive() { return &m_handle; }
    BCRYPT_KEY_HANDLE Get() const { return m_handle; }

private:
    BCRYPT_KEY_HANDLE m_handle = nullptr;
};

// One running hash. CNG keeps the hash state in m_object, so that buffer must neither move nor go
// away while m_hash exists; the destructor's body destroys the hash before the members are torn
// down.
class CngSha256 final : public Sha256Hasher {
public:
    ~CngSha256() override {
        if (m_hash != nullptr) ::BCryptDestroyHash(m_hash);
    }

    bool Create(BCRYPT_ALG_HANDLE algorithm) {
        DWORD objectLength = 0, written = 0;
        // The provider says how many bytes its hash object needs, and the buffer has to reach that
        // size before the hash is created in it.
        if (!BCRYPT_SUCCESS(::BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH,
                                                reinterpret_cast<PUCHAR>(&objectLength), sizeof objectLength,
                                                &written, 0)))
            return false;
        m_object.resize(objectLength);
        return BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &m_hash, m_object.data(), objectLength, nullptr, 0, 0));
    }

    bool Update(const void* data, std::size_t size) override {
        if (m_hash == nullptr) return false;
        const auto* bytes = static_cast<const UCHAR*>(data);
        // BCryptHashData takes a 32-bit length.
        while (size > 0) {
            // Pieces of at most 1 GiB keep the length within a ULONG: 2.5 GiB goes in as 1, 1 and
            // 0.5 GiB. An empty range makes no call and succeeds.
            const ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
            if (!BCRYPT_SUCCESS(::BCryptHashData(m_hash, const_cast<PUCHAR>(bytes), piece, 0))) {
                Fail();
                return false;
            }
            bytes += piece;
            size -= piece;
        }
        return true;
    }

    bool Finish(Sha256Digest& digest) override {
        if (m_hash == nullptr) return false;
        const bool done = BCRYPT_SUCCESS(::BCryptFinishHash(m_hash, digest.data(), digest.size(), 0));
        // Also the normal way out: a finished hash takes no more data, so it is destroyed here,
        // and the null handle makes a later Update or Finish return false.
        Fail();
        return done;
    }

private:
    void Fail() {
        if (m_hash != nullptr) ::BCryptDestroyHash(m_hash);
        m_hash = nullptr;
    }

    BCRYPT_HASH_HANDLE m_hash = nullptr;
    std::vector<UCHAR> m_object;
};

class CngCrypto final : public ReleaseCrypto {
public:
    bool Open() { return m_sha256.Open(BCRYPT_SHA256_ALGORITHM) && m_ecdsa.Open(BCRYPT_ECDSA_P256_ALGORITHM); }

    std::unique_ptr<Sha256Hasher> NewSha256() override {
        auto hasher = std::make_unique<CngSha256>();
        if (!hasher->Create(m_sha256.Get())) return nullptr;
        return hasher;
    }

    SignatureVerdict VerifyP256(const PublicKey& key, const Sha256Digest& digest,
                                const Signature& signature) override {
        if (key[0] != 0x04) return SignatureVerdict::KeyUnusable;
        // BCryptVerifySignature takes either twin; only the low one is ours.
        if (!IsLowS(signature)) return SignatureVerdict::HighS;
        // BCRYPT_ECCKEY_BLOB header, then X and Y (the point without its 0x04).
        UCHAR blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
        BCRYPT_ECCKEY_BLOB header;
        header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
        header.cbKey = 32;
        std::memcpy(blob, &header, sizeof header);
        std::memcpy(blob + sizeof header, key.data() + 1, 64);
        KeyHandle imported;
        if (!BCRYPT_SUCCESS(::BCryptImportKeyPair(m_ecdsa.Get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, imported.Receive(),
                                                  blob, sizeof blob, 0)))
            return SignatureVerdict::KeyUnusable;
        Sha256Digest hash = digest;
        Signature sig = signature;
        const NTSTATUS status =
            ::BCryptVerifySignature(imported.Get(), nullptr, hash.data(), hash.size(), sig.data(), sig.size(), 0);
        if (BCRYPT_SUCCESS(status)) return SignatureVerdict::Valid;
        return status == kInvalidSignature ? SignatureVerdict::Invalid : SignatureVerdict::Failed;
    }

private:
    AlgorithmHandle m_sha256;
    AlgorithmHandle m_ecdsa;
};

}  // namespace

std::unique_ptr<ReleaseCrypto> MakeReleaseCrypto() {
    auto crypto = std::make_unique<CngCrypto>();
    // Both providers have to open. If the second fails, destroying the object closes the first.
    if (!crypto->Open()) return nullptr;
    return crypto;
}

}  // namespace quiv::release
