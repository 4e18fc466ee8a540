// quiv-release keygen KEYFILE: a new key pair; the private key goes into a
// new file only its owner can read, the public key into KEYFILE.pub and to
// standard output in the form the build setting QUIV_RELEASE_PUBLIC_KEY
// takes. quiv-release pubkey KEYFILE prints the public key of a key file.
#include <cstdio>

#include "OpenSslKeys.h"
#include "Tool.h"

namespace quiv::release::tool {

int Keygen(const ParsedOptions& options) {
    const std::string& keyFile = options.positional[0];
    const openssl::Key key = openssl::GenerateKey();
    PublicKey point;
    if (!key || !openssl::PointOf(key.get(), point)) {
        Complain("no P-256 key could be made");
        return kFailed;
    }
    std::string error;
    bool existed = false;
    if (!openssl::WritePrivateKeyFile(keyFile, key.get(), error, existed)) {
        Complain(error);
        return existed ? kRefused : kFailed;
    }
    // The public half is no secret: a plain file, replaced whole (never
    // written through a link left there).
    const std::string publicText = PublicKeyHex(point) + "\n";
    if (!WriteFileAtomically(keyFile + ".pub", publicText.data(), publicText.size(), error)) {
        Complain(error + " (the private key " + keyFile + " was written; quiv-release pubkey " + keyFile +
                 " prints its public key)");
        return kFailed;
    }
    std::fputs(publicText.c_str(), stdout);
    return kDone;
}

int Pubkey(const ParsedOptions& options) {
    std::string error;
    const openssl::Key key = openssl::ReadPrivateKeyFile(options.positional[0], error);
    PublicKey point;
    if (!key || !openssl::PointOf(key.get(), point)) {
        Complain(error.empty() ? options.positional[0] + ": no usable key" : error);
        return kRefused;
    }
    std::printf("%s\n", PublicKeyHex(point).c_str());
    return kDone;
}

}  // namespace quiv::release::tool
