#pragma once
// The release manifest of the reference update server: a plain text file
// that says which version the server offers, where the launchers fetch the
// update files over HTTP, and which files each release step adds.
//
//   # comment (also after a value)
//   version 347                version offered (default: the highest release)
//   http-host 127.0.0.1        host named in the reply (at most 39 characters)
//   http-port 8080             port value named in the reply
//   files update               directory of the update files, relative to the manifest
//   refuse-below 300           launchers below this version are refused (file count 1000000)
//   release 346                a release step; the lines below it are its entries
//     file patch0346.cvf       a file; its size is taken from the file itself
//     file sub\data.bin 1234   a file with a given size (need not exist)
//     marker 346               a version marker (size 0)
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
// returns false with a message naming the line.
bool ParseManifest(const std::string& text, const std::string& directory, Manifest& manifest, std::string& error);
bool LoadManifest(const std::string& path, Manifest& manifest, std::string& error);

// What the server tells a launcher that reports installedVersion.
struct Answer {
    std::int32_t fileCount = 0;                 // 0, 1000000 or the number of entries
    std::vector<const ManifestEntry*> entries;  // into the manifest
};
Answer AnswerFor(const Manifest& manifest, std::int32_t installedVersion);

}  // namespace quiv::server
