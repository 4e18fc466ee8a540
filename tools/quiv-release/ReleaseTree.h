#pragma once
// Release trees: the game folder's files as a player has them, except that
// the archive's content lies unpacked in a folder named "main.cvf". What
// changed from one tree to the next is what a release ships; the digest of
// the whole tree a release leaves is signed in its manifest, so that the next
// release can be held to be built on it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "CodePage.h"
#include "update/ReleaseCrypto.h"

namespace quiv::release::tool {

constexpr char kArchiveFolder[] = "main.cvf";
constexpr char kTreeListingHeader[] = "quiv-release-tree 1";

struct TreeItem {
    std::string path;    // relative, '/' separated, as the publisher's system spells it
    std::string name;    // the same in the game's code page
    std::string folded;  // name with ASCII letters in lower case: how paths compare
    bool directory = false;
    std::uint64_t size = 0;
    Sha256Digest sha256{};  // files only
};

struct ReleaseTree {
    std::vector<TreeItem> items;  // sorted by folded, bytewise
    // The text the tree's digest is taken over (docs/release-manifest.md, "The
    // tree digest"): a header line, then one line per directory and file.
    std::string listing;
    Sha256Digest digest{};
};

// Walks the tree at root and hashes every file (the crypto's progress line
// follows). Each name is taken into the game's code page. Refused, each added
// to problems: symbolic links and special files (a release ships bytes, not
// links), names the code page cannot spell or that hold a backslash or a
// control character, and two paths that differ only in the case of ASCII
// letters (the players' file systems and the archive do not tell them apart).
// `treeName` ("OLD", "NEW") names the tree in messages.
bool ReadTree(const std::filesystem::path& root, const char* treeName, const quiv::tools::CodePage& codePage,
              ReleaseCrypto& crypto, ReleaseTree& tree, std::vector<std::string>& problems);
// The bytes ReadTree hashes for the tree at root (0 when it cannot walk it).
std::uint64_t TreeFileBytes(const std::filesystem::path& root);

// The first path where two listings differ, for a message: "main.cvf/maps/x
// is in OLD but not in release 346", "... differs: 10 bytes in OLD, 12 in
// release 346". Empty when they are the same.
std::string FirstDifference(const std::string& ours, const std::string& oursName, const std::string& theirs,
                            const std::string& theirsName, const quiv::tools::CodePage& codePage);

struct ReleaseChanges {
    // Under main.cvf/ (paths still with main.cvf/ before them): new
    // directories, new or changed files.
    std::vector<TreeItem> archiveDirectories;
    std::vector<TreeItem> archiveFiles;
    // Every other new or changed file.
    std::vector<TreeItem> files;
    // NEW's game executable ("_____Brask.exe" at the top, in any case).
    const TreeItem* gameExecutable = nullptr;
    const TreeItem* oldGameExecutable = nullptr;
};

// Compares OLD with NEW by folded path, size and digest. A file or directory
// of OLD missing from NEW, a path that changes kind, a "main.cvf" that is no
// folder and a NEW without a game executable are refused: each is added to
// problems. `changes` points into `now`.
void CompareTrees(const ReleaseTree& old, const ReleaseTree& now, ReleaseChanges& changes,
                  std::vector<std::string>& problems);

}  // namespace quiv::release::tool
