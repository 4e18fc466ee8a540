#pragma once
// The release manifest of the reference update server: a plain text file
// that says which version the server offers, where the launchers fetch the
// update files over HTTP, and which files each release step adds. Its format,
// for operators: docs/update-server-manifest.md.
//
// A launcher at version v below the offered version gets every entry of every
// release above v, in manifest order; a launcher at or above it gets none.

#include <cstdint>
#include <string>
#include <vector>

namespace quiv::server {

struct ManifestEntry {
    std::string name;          // as listed, backslash separated
    std::int32_t size = 0;     // 0: a version marker
};

struct Release {
    std::int32_t version = 0;
    std::vector<ManifestEntry> entries;
};

struct Manifest {
    std::int32_t offeredVersion = 0;
    std::string httpHost;
    std::int32_t httpPort = 80;
    std::string filesDirectory;
    bool refuses = false;
    std::int32_t refuseBelow = 0;
    std::vector<Release> releases;
    std::vector<std::string> warnings;  // entries that launchers will refuse, and the like
};

// Reads a manifest; directory is where relative paths start. On failure
// returns false with a message naming the line, what was found there and
// what was expected.
bool ParseManifest(const std::string& text, const std::string& directory, Manifest& manifest, std::string& error);
bool LoadManifest(const std::string& path, Manifest& manifest, std::string& error);

// What the server tells a launcher that reports installedVersion.
struct Answer {
    std::int32_t fileCount = 0;                 // 0, 1000000 or the number of entries
    std::vector<const ManifestEntry*> entries;  // into the manifest
};
Answer AnswerFor(const Manifest& manifest, std::int32_t installedVersion);

}  // namespace quiv::server
