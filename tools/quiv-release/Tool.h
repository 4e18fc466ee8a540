#pragma once
// quiv-release: makes, signs, publishes and checks the game's releases. See
// README.md for the command line and docs/release-manifest.md for the
// manifest it signs.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "update/ReleaseCrypto.h"
#include "update/ReleaseManifest.h"

namespace quiv::release::tool {

enum Exit {
    kDone = 0,
    kProblemsFound = 1,  // verify: the release does not check out
    kUsage = 2,          // bad command line
    kRefused = 3,        // a key, a tree or the output directory is not usable as it stands
    kFailed = 4,         // reading or writing failed
};

// Prints "quiv-release: <message>" on standard error.
void Complain(const std::string& message);

int Keygen(const std::vector<std::string>& args);
int Build(const std::vector<std::string>& args);
int Verify(const std::vector<std::string>& args);

// The file a listed name is served from under DIR/update.
std::filesystem::path ServedFile(const std::filesystem::path& dir, const std::string& listedName);
std::filesystem::path ReleasesFile(const std::filesystem::path& dir);
std::filesystem::path ManifestFile(const std::filesystem::path& dir, std::int32_t version);

bool ReadWholeFile(const std::filesystem::path& path, std::size_t limit, std::vector<std::uint8_t>& bytes,
                   std::string& error);
// Writes beside the target and renames over it once the bytes are on disk.
bool WriteFileAtomically(const std::filesystem::path& path, const void* bytes, std::size_t size, std::string& error);

// Checks DIR's release `version` as launchers meet it: the manifest's
// signature and version, releases.txt against the manifest, the list that
// launchers at each older version get against what the manifest signs, and
// every listed file's size and SHA-256 (except names in notHashed, whose
// bytes on disk are not looked at at all). Each
// problem found is added to problems; the manifest read is kept in manifest.
void VerifyDirectory(ReleaseCrypto& crypto, const PublicKey& key, const std::filesystem::path& dir,
                     std::int32_t version, const std::set<std::string>& notHashed, ReleaseManifest& manifest,
                     std::vector<std::string>& problems);

}  // namespace quiv::release::tool
