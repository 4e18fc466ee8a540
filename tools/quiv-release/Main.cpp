// quiv-release: keygen, build, refresh and verify (see README.md).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Tool.h"

namespace {

void Usage(std::FILE* out) {
    std::fputs(
        "usage: quiv-release keygen KEYFILE\n"
        "       quiv-release build --key KEYFILE --version N --from OLD --to NEW --out DIR\n"
        "                          [--http-host HOST] [--http-port PORT] [--expires-days N]\n"
        "                          [--next-key PUBLIC] [--previous-key PUBLIC]\n"
        "       quiv-release refresh --key KEYFILE --out DIR [--expires-days N]\n"
        "       quiv-release verify --public-key KEY DIR N\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quiv::release::tool;
    if (argc < 2) {
        Usage(stderr);
        return kUsage;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (command == "keygen") return Keygen(args);
        if (command == "build") return Build(args);
        if (command == "refresh") return Refresh(args);
        if (command == "verify") return Verify(args);
        if (command == "-h" || command == "--help") {
            Usage(stdout);
            return kDone;
        }
    } catch (const std::exception& e) {
        Complain(e.what());
        return kFailed;
    }
    Complain("unknown command " + command);
    Usage(stderr);
    return kUsage;
}
