/*
 * Copies the archive's live tree to a second file, flushes that file and renames it over the
 * first, deleting it again when a step fails.
 */
#include "core/ArchiveOptimize.h"

#include <cstdio>

#include "archive/ResourceArchive.h"
#include "core/FileReplace.h"

namespace quiv {

namespace {

bool PutOnDisk(const char* path) {
    std::FILE* file = std::fopen(path, "r+b");
    if (file == nullptr) return false;
    bool ok = FlushToDisk(file);
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

}  // namespace

OptimizeOutcome OptimizeArchive(ResourceArchive& archive, const char* archivePath, const char* outputPath) {
    archive.Close();
    if (!archive.Open(archivePath)) return OptimizeOutcome::OpenFailed;
    std::remove(outputPath);
    const bool copied = archive.CopyTo(outputPath);
    // Closed before the rename below, because on Windows an open handle can keep a file from being
    // replaced.
    archive.Close();
    if (!copied || !PutOnDisk(outputPath)) {
        std::remove(outputPath);
        return OptimizeOutcome::CopyFailed;
    }
    if (!ReplaceFileAtomically(outputPath, archivePath)) {
        std::remove(outputPath);
        return OptimizeOutcome::ReplaceFailed;
    }
    return OptimizeOutcome::Done;
}

}  // namespace quiv
