#include "ReleaseTree.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>

#include "GameNames.h"
#include "Progress.h"
#include "update/ReleaseManifest.h"

namespace quiv::release::tool {
namespace fs = std::filesystem;
namespace {

bool IsInArchive(const std::string& folded) {
    // The slash keeps a sibling such as main.cvf.bak from matching; the folder main.cvf itself
    // does not match either.
    const std::string prefix = std::string(kArchiveFolder) + "/";
    return folded.compare(0, prefix.size(), prefix) == 0;
}

// A listing line: "d NAME" or "f SIZE SHA256 NAME", the name folded.
std::string ListingLine(const TreeItem& item) {
    if (item.directory) return "d " + item.folded + "\n";
    return "f " + std::to_string(item.size) + " " + DigestHex(item.sha256) + " " + item.folded + "\n";
}

struct ListedPath {
    std::string path;
    std::string line;
};

std::vector<ListedPath> ParseListing(const std::string& listing) {
    std::vector<ListedPath> paths;
    std::size_t start = listing.find('\n');
    start = start == std::string::npos ? listing.size() : start + 1;  // past the header
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(start, end - start);
        // The name follows the first field (d) or the third (f).
        std::size_t at = line.find(' ');
        if (!line.empty() && line[0] == 'f')
            for (int field = 0; field < 2 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
        paths.push_back({at == std::string::npos ? line : line.substr(at + 1), line});
        start = end + 1;
    }
    return paths;
}

std::uint64_t SizeOf(const std::string& line) {
    return line.size() > 2 && line[0] == 'f' ? std::strtoull(line.c_str() + 2, nullptr, 10) : 0;
}

}  // namespace

std::uint64_t TreeFileBytes(const fs::path& root) {
    std::uint64_t total = 0;
    std::error_code code;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, code), end;
    for (; !code && it != end; it.increment(code)) {
        const fs::file_status status = it->symlink_status(code);
        if (!code && fs::is_regular_file(status)) total += it->file_size(code);
    }
    return total;
}

bool ReadTree(const fs::path& root, const char* treeName, const quiv::tools::CodePage& codePage,
              ReleaseCrypto& crypto, ReleaseTree& tree, std::vector<std::string>& problems) {
    tree = ReleaseTree();
    const std::size_t problemsBefore = problems.size();
    std::error_code code;
    if (!fs::is_directory(fs::symlink_status(root, code))) {
        problems.push_back(std::string(treeName) + " " + root.string() + ": not a directory");
        return false;
    }
    fs::recursive_directory_iterator it(root, fs::directory_options::none, code), end;
    for (; !code && it != end; it.increment(code)) {
        const fs::path relative = it->path().lexically_relative(root);
        const fs::file_status status = it->symlink_status(code);
        if (code) break;
        TreeItem item;
        item.path = relative.generic_string();
        if (fs::is_directory(status)) {
            item.directory = true;
        } else if (fs::is_regular_file(status)) {
            item.size = it->file_size(code);
            if (code) break;
        } else {
            problems.push_back((root / relative).string() +
                               ": neither a file nor a directory (a link?); release trees hold plain files");
            continue;
        }
        // Each component into the game's code page.
        bool spelled = true;
        for (const fs::path& part : relative) {
            std::string gameName, why;
            if (!quiv::tools::GameNameOf(codePage, part.string(), gameName, why)) {
                problems.push_back(std::string(treeName) + ": \"" + item.path + "\": " + why);
                spelled = false;
                break;
            }
            item.name += (item.name.empty() ? "" : "/") + gameName;
        }
        if (!spelled) {
            if (item.directory) it.disable_recursion_pending();
            continue;
        }
        item.folded = FoldCase(item.name);
        tree.items.push_back(std::move(item));
    }
    if (code) {
        problems.push_back(std::string(treeName) + " " + root.string() + ": " + code.message());
        return false;
    }
    std::sort(tree.items.begin(), tree.items.end(),
              [](const TreeItem& a, const TreeItem& b) { return a.folded < b.folded; });
    for (std::size_t i = 1; i < tree.items.size(); ++i) {
        if (tree.items[i].folded == tree.items[i - 1].folded)
            problems.push_back(std::string(treeName) + ": \"" + tree.items[i - 1].path + "\" and \"" +
                               tree.items[i].path +
                               "\" differ only in case, which the players' file systems and the archive do not "
                               "tell apart");
    }
    if (problems.size() != problemsBefore) return false;

    for (TreeItem& item : tree.items) {
        if (item.directory) continue;
        std::int64_t size = 0;
        std::string why;
        if (!Sha256OfFile(crypto, (root / item.path).c_str(), item.sha256, size, why)) {
            problems.push_back(std::string(treeName) + ": " + item.path + ": " + why);
            return false;
        }
        if (static_cast<std::uint64_t>(size) != item.size) {
            problems.push_back(std::string(treeName) + ": " + item.path + ": changed while it was read");
            return false;
        }
    }
    tree.listing = std::string(kTreeListingHeader) + "\n";
    for (const TreeItem& item : tree.items) tree.listing += ListingLine(item);
    if (!Sha256Of(crypto, tree.listing.data(), tree.listing.size(), tree.digest)) {
        problems.push_back("SHA-256 of the tree listing failed");
        return false;
    }
    return true;
}

std::string FirstDifference(const std::string& ours, const std::string& oursName, const std::string& theirs,
                            const std::string& theirsName, const quiv::tools::CodePage& codePage) {
    const std::vector<ListedPath> a = ParseListing(ours), b = ParseListing(theirs);
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].path < b[j].path))
            return codePage.Shown(a[i].path) + " is in " + oursName + " but not in " + theirsName;
        if (i == a.size() || b[j].path < a[i].path)
            return codePage.Shown(b[j].path) + " is in " + theirsName + " but not in " + oursName;
        if (a[i].line != b[j].line) {
            const std::string shown = codePage.Shown(a[i].path);
            const bool aDirectory = a[i].line[0] == 'd', bDirectory = b[j].line[0] == 'd';
            if (aDirectory != bDirectory)
                return shown + " is a " + (aDirectory ? "directory" : "file") + " in " + oursName + " and a " +
                       (bDirectory ? "directory" : "file") + " in " + theirsName;
            const std::uint64_t aSize = SizeOf(a[i].line), bSize = SizeOf(b[j].line);
            if (aSize != bSize)
                return shown + " differs: " + std::to_string(aSize) + " bytes in " + oursName + ", " +
                       std::to_string(bSize) + " in " + theirsName;
            return shown + " differs in " + oursName + " from " + theirsName + " (same size, other content)";
        }
        ++i;
        ++j;
    }
    return {};
}

void CompareTrees(const ReleaseTree& old, const ReleaseTree& now, ReleaseChanges& changes,
                  std::vector<std::string>& problems) {
    changes = ReleaseChanges();
    std::map<std::string, const TreeItem*> olds, news;
    for (const TreeItem& item : old.items) olds.emplace(item.folded, &item);
    for (const TreeItem& item : now.items) news.emplace(item.folded, &item);

    for (const auto* tree : {&olds, &news}) {
        const auto archive = tree->find(kArchiveFolder);
        if (archive != tree->end() && !archive->second->directory)
            problems.push_back(std::string(tree == &olds ? "OLD" : "NEW") + ": \"" + archive->second->path +
                               "\" is a file; the archive's content belongs unpacked in a folder main.cvf/");
    }
    for (const auto& [folded, item] : olds) {
        const auto found = news.find(folded);
        if (found == news.end()) {
            problems.push_back("\"" + item->path + "\" is in OLD but not in NEW: a release cannot remove a " +
                               (item->directory ? "directory" : "file") +
                               " (neither the archive nor the update protocol can delete); keep it in NEW");
        } else if (found->second->directory != item->directory) {
            problems.push_back("\"" + item->path + "\" is a " + (item->directory ? "directory" : "file") +
                               " in OLD and a " + (item->directory ? "file" : "directory") +
                               " in NEW: a release cannot remove it (neither the archive nor the update protocol "
                               "can delete); keep it as it was");
        }
    }
    for (const auto& [folded, item] : news) {
        if (folded == kArchiveFolder) continue;
        if (folded == "_____brask.exe" && !item->directory) changes.gameExecutable = item;
        const auto before = olds.find(folded);
        const bool isNew = before == olds.end();
        if (folded == "_____brask.exe" && !isNew && !before->second->directory)
            changes.oldGameExecutable = before->second;
        if (item->directory) {
            if (isNew && IsInArchive(folded)) changes.archiveDirectories.push_back(*item);
            continue;
        }
        if (!isNew && before->second->directory) continue;  // refused above
        if (!isNew && before->second->size == item->size && before->second->sha256 == item->sha256) continue;
        if (IsInArchive(folded))
            changes.archiveFiles.push_back(*item);
        else
            changes.files.push_back(*item);
    }
    if (changes.gameExecutable == nullptr)
        problems.push_back("NEW has no game executable _____Brask.exe at its top; the manifest must name its SHA-256");
}

}  // namespace quiv::release::tool
