#pragma once
// Release trees: the game folder's files as a player has them, except that
// the archive's content lies unpacked in a folder named "main.cvf". What
// changed from one tree to the next is what a release ships.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quiv::release::tool {

constexpr char kArchiveFolder[] = "main.cvf";

struct TreeItem {
    std::string path;  // relative, '/' separated, spelled as in the tree
    bool directory = false;
    std::uintmax_t size = 0;
};

// Every directory and regular file below root, sorted by path. Symbolic links
// and special files are refused: a release ships bytes, not links.
bool WalkTree(const std::filesystem::path& root, std::vector<TreeItem>& items, std::string& error);

struct ReleaseChanges {
    // Under main.cvf/, relative to it: new directories, new or changed files.
    std::vector<TreeItem> archiveDirectories;
    std::vector<TreeItem> archiveFiles;
    // Every other new or changed file, relative to the tree.
    std::vector<TreeItem> files;
    // NEW's folder main.cvf and game executable ("_____Brask.exe"), as
    // spelled there (in any case).
    std::string archiveFolder;
    std::string gameExecutable;
};

// Compares OLD with NEW. Paths compare without regard to ASCII case, as on
// the players' file systems and in the archive. A file or directory of OLD
// missing from NEW, a path that changes kind, two NEW paths that differ only
// in case, a "main.cvf" that is no folder and a NEW without a game executable
// are refused: each is added to problems.
void CompareTrees(const std::filesystem::path& oldRoot, const std::filesystem::path& newRoot,
                  ReleaseChanges& changes, std::vector<std::string>& problems);

}  // namespace quiv::release::tool
