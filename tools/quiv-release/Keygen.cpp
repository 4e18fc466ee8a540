// quiv-release keygen KEYFILE: a new key pair; the private key goes into a
// new file only its owner can read, the public key to standard output in the
// form the build setting QUIV_RELEASE_PUBLIC_KEY takes.
#include <cstdio>

#include "OpenSslKeys.h"
#include "Tool.h"

namespace quiv::release::tool {

int Keygen(const std::vector<std::string>& args) {
    if (args.size() != 1 || args[0].empty() || args[0].rfind("--", 0) == 0) {
        Complain("usage: quiv-release keygen KEYFILE");
        return kUsage;
    }
    const openssl::Key key = openssl::GenerateKey();
    PublicKey point;
    if (!key || !openssl::PointOf(key.get(), point)) {
        Complain("no P-256 key could be made");
        return kFailed;
    }
    std::string error;
    bool existed = false;
    if (!openssl::WritePrivateKeyFile(args[0], key.get(), error, existed)) {
        Complain(error);
        return existed ? kRefused : kFailed;
    }
    std::printf("%s\n", PublicKeyHex(point).c_str());
    return kDone;
}

}  // namespace quiv::release::tool
