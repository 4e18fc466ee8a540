// verify: checks a whole archive and prints each problem and a summary; with
// -m, checks it as the launcher checks a downloaded patch, telling what would
// harm a merge from what a merge skips or ignores.

#include <cstdio>
#include <string>

#include "Progress.h"
#include "Tool.h"
#include "archive/ArchivePatchCheck.h"
#include "archive/ArchiveVerify.h"

namespace cvftool {

namespace {

int VerifyAsPatch(ResourceArchive& archive, const std::string& path) {
    const quiv::archive::PatchVerdict verdict = quiv::archive::CheckPatch(archive);
    for (const quiv::archive::PatchProblem& problem : verdict.unusual) {
        std::printf("%s: %s\n", Names().Shown(problem.where).c_str(), problem.what.c_str());
    }
    if (verdict.unusualCount > verdict.unusual.size()) {
        std::printf("... and %zu more\n", verdict.unusualCount - verdict.unusual.size());
    }
    if (!verdict.mergeable) {
        std::printf("%s\n%s: cannot be merged as a patch\n", Names().Shown(Describe(verdict.harm)).c_str(),
                    path.c_str());
        return kUnmergeable;
    }
    std::printf("%s: mergeable as a patch: %u directories, %u files, %u unusual thing%s the merge skips or "
                "ignores; a merge appends at most %llu bytes, its journal takes at most %llu\n",
                path.c_str(), verdict.directories, verdict.files, verdict.unusualCount,
                verdict.unusualCount == 1 ? "" : "s",
                static_cast<unsigned long long>(verdict.growth.archiveBytes),
                static_cast<unsigned long long>(verdict.growth.journalBytes));
    return kDone;
}

}  // namespace

int Verify(const Arguments& args) {
    const std::string& path = args.positional[0];
    ResourceArchive archive;
    if (!archive.OpenForReading(path.c_str())) {
        const ArchiveFault fault = archive.LastFault();
        if (fault == ArchiveFault::CannotOpen || fault == ArchiveFault::NotAnArchive || fault == ArchiveFault::Busy ||
            fault == ArchiveFault::RecoveryFailed) {
            ComplainOpenFailure(archive, path, true);
            return kNoArchive;
        }
        std::printf("/: %s\n%s: the root listing cannot be read; 1 problem\n", DescribeFault(archive).c_str(),
                    path.c_str());
        return args.mergeable ? kUnmergeable : kProblemsFound;
    }
    NoteRecovery(archive, path);
    if (args.mergeable) return VerifyAsPatch(archive, path);
    quiv::archive::VerifySummary summary;
    {
        quiv::tools::Progress progress("cvftool: verifying " + path, archive.FileSize());
        summary = quiv::archive::VerifyArchive(
            archive,
            [](const std::string& where, const std::string& what) {
                quiv::tools::Progress::Interrupt();
                std::printf("%s: %s\n", Names().Shown(where).c_str(), what.c_str());
                std::fflush(stdout);
            },
            [&](std::uint64_t bytes) { progress.Add(bytes); });
    }
    const unsigned long long size = archive.FileSize();
    const unsigned long long live = summary.liveBytes;
    std::printf("%s: %u directories, %u files; %llu of %llu bytes live, %llu dead; ", path.c_str(),
                summary.directories, summary.files, live, size, size > live ? size - live : 0ull);
    if (summary.problems == 0) {
        std::printf("no problems\n");
        return kDone;
    }
    std::printf("%d problem%s\n", summary.problems, summary.problems == 1 ? "" : "s");
    // Whether a merge would take it as a patch all the same.
    const quiv::archive::PatchVerdict verdict = quiv::archive::CheckPatch(archive);
    if (verdict.mergeable) {
        std::printf("%s: mergeable as a patch (the merge skips or ignores every problem above)\n", path.c_str());
    } else {
        std::printf("%s: cannot be merged as a patch: %s\n", path.c_str(), Names().Shown(Describe(verdict.harm)).c_str());
    }
    return kProblemsFound;
}

}  // namespace cvftool
