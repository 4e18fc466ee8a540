// verify: checks a whole archive and prints each problem and a summary.

#include <cstdio>
#include <string>

#include "Tool.h"
#include "archive/ArchiveVerify.h"

namespace cvftool {

int Verify(const Arguments& args) {
    const std::string& path = args.positional[0];
    ResourceArchive archive;
    if (!archive.Open(path.c_str())) {
        const ArchiveFault fault = archive.LastFault();
        if (fault == ArchiveFault::CannotOpen || fault == ArchiveFault::NotAnArchive) {
            Complain(path + ": " + DescribeFault(archive));
            return kNoArchive;
        }
        std::printf("/: %s\n%s: the root listing cannot be read; 1 problem\n", DescribeFault(archive).c_str(),
                    path.c_str());
        return kProblemsFound;
    }
    const quiv::archive::VerifySummary summary =
        quiv::archive::VerifyArchive(archive, [](const std::string& where, const std::string& what) {
            std::printf("%s: %s\n", where.c_str(), what.c_str());
        });
    const unsigned long long size = archive.FileSize();
    const unsigned long long live = summary.liveBytes;
    std::printf("%s: %u directories, %u files; %llu of %llu bytes live, %llu dead; ", path.c_str(),
                summary.directories, summary.files, live, size, size > live ? size - live : 0ull);
    if (summary.problems == 0) {
        std::printf("no problems\n");
    } else {
        std::printf("%d problem%s\n", summary.problems, summary.problems == 1 ? "" : "s");
    }
    return summary.problems == 0 ? kDone : kProblemsFound;
}

}  // namespace cvftool
