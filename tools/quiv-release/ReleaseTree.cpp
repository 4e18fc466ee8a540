/*
 * Walks two directory trees into sorted lists and works out what changed between them and what
 * cannot be shipped. CompareTrees drives it: WalkTree lists each root, ByFoldedPath keys the lists
 * by case-folded path, and the two maps are looked up against each other, from the old side for
 * removals and changes of kind, from the new side for additions and changed bytes. Problems are
 * collected, not thrown, and changes may be filled even when some were found, so a caller has to
 * check problems first.
 */
#include "ReleaseTree.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

#include "update/ReleaseManifest.h"

namespace quiv::release::tool {
namespace fs = std::filesystem;
namespace {

bool SameContent(const fs::path& a, const fs::path& b) {
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    if (!first || !second) return false;
    std::vector<char> x(1 << 16), y(1 << 16);
    for (;;) {
        first.read(x.data(), static_cast<std::streamsize>(x.size()));
        second.read(y.data(), static_cast<std::streamsize>(y.size()));
        const std::streamsize got = first.gcount();
        if (got != second.gcount() || !std::equal(x.begin(), x.begin() + got, y.begin())) return false;
        // A short read sets eof and fail together, so the last chunk ends the loop here; a file of
        // exactly 65536 bytes needs a second round that reads 0. Demanding eof on both keeps a
        // read error from passing as equality.
        if (got == 0 || !first || !second) return first.eof() && second.eof();
    }
}

bool IsInArchive(const std::string& folded) {
    // The slash keeps a sibling such as main.cvf.bak from matching; the folder main.cvf itself
    // does not match either.
    const std::string prefix = std::string(kArchiveFolder) + "/";
    return folded.compare(0, prefix.size(), prefix) == 0;
}

// Items by folded path; two items of one folded path are a problem.
std::map<std::string, TreeItem> ByFoldedPath(const std::vector<TreeItem>& items, const std::string& treeName,
                                             std::vector<std::string>& problems) {
    std::map<std::string, TreeItem> byPath;
    for (const TreeItem& item : items) {
        // emplace leaves an existing item in place, so the first spelling stays in the map and the
        // later one is only reported.
        const auto [at, added] = byPath.emplace(FoldCase(item.path), item);
        if (!added)
            problems.push_back(treeName + ": \"" + at->second.path + "\" and \"" + item.path +
                               "\" differ only in case, which the players' file systems and the archive do not tell apart");
    }
    return byPath;
}

}  // namespace

bool WalkTree(const fs::path& root, std::vector<TreeItem>& items, std::string& error) {
    items.clear();
    std::error_code code;
    // symlink_status does not follow links, so a root that is itself a link is refused too.
    if (!fs::is_directory(fs::symlink_status(root, code))) {
        error = root.string() + ": not a directory";
        return false;
    }
    fs::recursive_directory_iterator it(root, fs::directory_options::none, code), end;
    // A failed increment ends the loop through code, and the test after the loop makes it an
    // error, so a partial list is not returned as success.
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
            error = (root / relative).string() + ": neither a file nor a directory (a link?); release trees hold plain files";
            return false;
        }
        items.push_back(item);
    }
    if (code) {
        error = root.string() + ": " + code.message();
        return false;
    }
    std::sort(items.begin(), items.end(), [](const TreeItem& a, const TreeItem& b) { return a.path < b.path; });
    return true;
}

void CompareTrees(const fs::path& oldRoot, const fs::path& newRoot, ReleaseChanges& changes,
                  std::vector<std::string>& problems) {
    changes = ReleaseChanges();
    std::vector<TreeItem> oldItems, newItems;
    std::string error;
    if (!WalkTree(oldRoot, oldItems, error) || !WalkTree(newRoot, newItems, error)) {
        problems.push_back(error);
        return;
    }
    const std::map<std::string, TreeItem> olds = ByFoldedPath(oldItems, "OLD", problems);
    const std::map<std::string, TreeItem> news = ByFoldedPath(newItems, "NEW", problems);

    for (const auto* tree : {&olds, &news}) {
        const auto archive = tree->find(kArchiveFolder);
        if (archive != tree->end() && !archive->second.directory)
            problems.push_back(std::string(tree == &olds ? "OLD" : "NEW") + ": \"" + archive->second.path +
                               "\" is a file; the archive's content belongs unpacked in a folder main.cvf/");
    }
    for (const auto& [folded, item] : olds) {
        const auto now = news.find(folded);
        if (now == news.end()) {
            problems.push_back("\"" + item.path + "\" is in OLD but not in NEW: a release cannot remove a " +
                               (item.directory ? "directory" : "file") +
                               " (neither the archive nor the update protocol can delete); keep it in NEW");
        } else if (now->second.directory != item.directory) {
            problems.push_back("\"" + item.path + "\" is a " + (item.directory ? "directory" : "file") +
                               " in OLD and a " + (item.directory ? "file" : "directory") +
                               " in NEW: a release cannot remove it");
        }
    }
    // The map's order puts a folder ahead of what lies in it, so archiveDirectories lists parents
    // before children.
    for (const auto& [folded, item] : news) {
        if (folded == kArchiveFolder) {
            changes.archiveFolder = item.path;
            continue;
        }
        if (folded == "_____brask.exe" && !item.directory) changes.gameExecutable = item.path;
        const auto before = olds.find(folded);
        const bool isNew = before == olds.end();
        if (item.directory) {
            // sizeof kArchiveFolder is 9, eight characters and the NUL, which is also the length
            // of "main.cvf/"; substr thus turns main.cvf/maps/a into maps/a.
            if (isNew && IsInArchive(folded))
                changes.archiveDirectories.push_back({item.path.substr(sizeof kArchiveFolder), true, 0});
            continue;
        }
        if (!isNew && before->second.directory) continue;  // refused above
        // Content is read only when the sizes agree. The old file is opened by OLD's own spelling,
        // since NEW's may not open on a case-sensitive file system.
        if (!isNew && before->second.size == item.size && SameContent(oldRoot / before->second.path, newRoot / item.path))
            continue;
        if (IsInArchive(folded))
            changes.archiveFiles.push_back({item.path.substr(sizeof kArchiveFolder), false, item.size});
        else
            changes.files.push_back(item);
    }
    if (changes.gameExecutable.empty())
        problems.push_back("NEW has no game executable _____Brask.exe at its top; the manifest must name its SHA-256");
}

}  // namespace quiv::release::tool
