#include "OpenSslKeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quiv::release::openssl {
namespace {

// OpenSSL's name for P-256, used both to make a key and to compare with the group name a key
// reports.
constexpr char kCurveName[] = "prime256v1";

struct ParamBuildFree {
    void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct SignatureFree {
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// A null key gives false, so GenerateKey can pass on the result of a failed call without a test of
// its own.
bool IsP256(EVP_PKEY* key) {
    if (key == nullptr || !EVP_PKEY_is_a(key, "EC")) return false;
    char group[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1 &&
           std::strcmp(group, kCurveName) == 0;
}

// The mask keeps the permission bits and drops the file type: a st_mode of 0100644 becomes "0644".
std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

Key PublicKeyFromPoint(const PublicKey& point) {
    std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
    if (!build ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    // The key has an owner from here on, so a failed check below frees it.
    Key key(made);
    // On the curve, not the point at infinity, of the group's order.
    KeyContext check(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

bool PointOf(EVP_PKEY* key, PublicKey& point) {
    if (!IsP256(key)) return false;
    std::size_t length = 0;
    // A compressed point is shorter and starts with 0x02 or 0x03; the tests of the length and of
    // the first byte refuse it.
    return EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) == 1 &&
           length == point.size() && point[0] == 0x04;
}

bool RawSignatureToDer(const Signature& raw, std::vector<unsigned char>& der) {
    std::unique_ptr<ECDSA_SIG, SignatureFree> signature(ECDSA_SIG_new());
    // The raw form is r and then s, each a big-endian number of 32 bytes.
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so every failure up to here
    // has to free them by hand; BN_free accepts null.
    if (!signature || r == nullptr || s == nullptr || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // The first call only measures. The second writes and moves its pointer past the end, which is
    // why it gets the copy in out.
    const int length = i2d_ECDSA_SIG(signature.get(), nullptr);
    if (length <= 0) return false;
    der.resize(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    return i2d_ECDSA_SIG(signature.get(), &out) == length;
}

bool DerSignatureToRaw(const unsigned char* der, std::size_t size, Signature& raw) {
    const unsigned char* in = der;
    std::unique_ptr<ECDSA_SIG, SignatureFree> signature(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(size)));
    if (!signature) return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(signature.get(), &r, &s);
    // DER stores numbers without padding, so an r that fits in 31 bytes is written here with one
    // zero byte in front, and s always starts at offset 32. A number that needs more than 32 bytes
    // makes the conversion fail.
    return BN_bn2binpad(r, raw.data(), 32) == 32 && BN_bn2binpad(s, raw.data() + 32, 32) == 32;
}

bool SignDigest(EVP_PKEY* privateKey, const Sha256Digest& digest, Signature& signature) {
    KeyContext context(EVP_PKEY_CTX_new(privateKey, nullptr));
    std::size_t length = 0;
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) != 1)
        return false;
    std::vector<unsigned char> der(length);
    if (EVP_PKEY_sign(context.get(), der.data(), &length, digest.data(), digest.size()) != 1 ||
        !DerSignatureToRaw(der.data(), length, signature))
        return false;
    // libcrypto gives either form; launchers take only the low-s one.
    if (!IsLowS(signature)) signature = TwinOf(signature);
    return IsLowS(signature);
}

Key GenerateKey() {
    Key key(EVP_EC_gen(kCurveName));
    return IsP256(key.get()) ? std::move(key) : nullptr;
}

bool WritePrivateKeyFile(const std::string& path, EVP_PKEY* key, std::string& error, bool& existed) {
    // O_EXCL makes the open fail when the name exists in any form, even as a dangling link. errno
    // is looked at straight away, before another call can change it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    existed = fd < 0 && errno == EEXIST;
    if (fd < 0) {
        error = path + (errno == EEXIST ? ": exists; a key file is never overwritten" : ": " + std::string(std::strerror(errno)));
        return false;
    }
    // The creation mode went through the umask; make it exactly 0600.
    bool written = ::fchmod(fd, 0600) == 0;
    std::unique_ptr<std::FILE, FileClose> file(written ? ::fdopen(fd, "w") : nullptr);
    // Without a FILE the descriptor still has to be closed directly; once fdopen succeeds, closing
    // the FILE closes the descriptor too.
    if (!file) {
        ::close(fd);
        written = false;
    } else {
        // fflush comes before fsync because fsync only covers what has left the stdio buffer.
        written = PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                  std::fflush(file.get()) == 0 && ::fsync(fd) == 0;
        // release() keeps the owner from closing the file a second time. fclose stands first in
        // the expression so that it runs even when the write failed, and its own failure counts as
        // a failed write.
        written = std::fclose(file.release()) == 0 && written;
    }
    if (!written) {
        ::unlink(path.c_str());
        error = path + ": the key could not be written";
    }
    return written;
}

Key ReadPrivateKeyFile(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat info;
    // The checks use the open descriptor and not the path, so they hold for the very file that is
    // read afterwards.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return nullptr;
    }
    // Mode 0600 leaves nothing under the mask; 0640 leaves 040 and is refused.
    if ((info.st_mode & 077) != 0) {
        ::close(fd);
        error = path + ": the private key file is open to others (mode " + ModeText(info.st_mode) +
                "); make it private with chmod 600 " + path;
        return nullptr;
    }
    std::unique_ptr<std::FILE, FileClose> file(::fdopen(fd, "r"));
    if (!file) {
        ::close(fd);
        error = path + ": cannot be read";
        return nullptr;
    }
    // No passphrase prompt: the tool runs from scripts.
    pem_password_cb* noPassphrase = [](char*, int, int, void*) { return 0; };
    Key key(PEM_read_PrivateKey(file.get(), nullptr, noPassphrase, nullptr));
    if (!key) {
        error = path + ": not an unencrypted private key in PEM form";
        return nullptr;
    }
    if (!IsP256(key.get())) {
        error = path + ": not an ECDSA P-256 key";
        return nullptr;
    }
    return key;
}

}  // namespace quiv::release::openssl
