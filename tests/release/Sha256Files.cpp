// release_sha256 FILE...: prints "<sha256> <file>" for each file, computed
// with libcrypto, for tests that hold another implementation against it.
#include <cstdio>
#include <string>

#include "update/ReleaseCrypto.h"

int main(int argc, char** argv) {
    const auto crypto = quiv::release::MakeReleaseCrypto();
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        quiv::release::Sha256Digest digest;
        std::int64_t size = 0;
        std::string reason;
        if (!quiv::release::Sha256OfFile(*crypto, argv[i], digest, size, reason)) {
            std::fprintf(stderr, "release_sha256: %s: %s\n", argv[i], reason.c_str());
            status = 1;
            continue;
        }
        std::printf("%s %s\n", quiv::release::DigestHex(digest).c_str(), argv[i]);
    }
    return status;
}
