#pragma once
// Rebuilding an archive without dead space and putting the rebuilt file in
// its place in one step: the old archive is replaced only once the new one is
// complete and on the disk, so a crash at any moment leaves one whole archive.

class ResourceArchive;

namespace quiv {

enum class OptimizeOutcome {
    OpenFailed,     // the archive is missing, not an archive, or not writable
    CopyFailed,     // the rebuild did not complete (damage, a full disk)
    ReplaceFailed,  // the rebuilt file could not take the archive's place
    Done,
};

// Closes `archive`, opens it on archivePath, rebuilds into outputPath (a file
// of that name is deleted first) and replaces archivePath with it. `archive`
// is closed afterwards whatever the outcome; on any failure the archive file
// is unchanged and outputPath is gone. Both paths must be on one volume.
OptimizeOutcome OptimizeArchive(ResourceArchive& archive, const char* archivePath, const char* outputPath);

}  // namespace quiv
