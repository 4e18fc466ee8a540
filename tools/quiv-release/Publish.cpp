// quiv-release build: turns the difference between two release trees into a
// published release: the patch archive, the other changed files, the signed
// manifest, and the release's lines in the update server's releases.txt.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "Deflate.h"
#include "Manifest.h"
#include "OpenSslKeys.h"
#include "ReleaseTree.h"
#include "Tool.h"
#include "archive/ArchiveVerify.h"
#include "archive/ResourceArchive.h"
#include "update/ListedNames.h"
#include "update/ReleaseStatement.h"

namespace quiv::release::tool {
namespace fs = std::filesystem;
namespace {

constexpr std::int32_t kMaxPatchVersion = 9999;  // "patchNNNN.cvf": four digits
constexpr char kGameExecutableListedName[] = "new_____brask.exe";
constexpr char kLauncherExecutable[] = "QuivUpdater.exe";

struct BuildOptions {
    std::string keyFile, from, to, out, httpHost;
    std::int32_t version = 0;
    std::int32_t httpPort = 0;  // 0: not given
    std::int32_t expiresDays = kDefaultExpiresDays;
    std::optional<PublicKey> nextKey;      // the key the releases after this one are signed with
    std::optional<PublicKey> previousKey;  // the key that signed the previous release, when it was another
};

// Accepts a decimal number only when it fills the whole text: "80x" fails because end stops at the
// x, and an empty text is refused by its own test. A number too large for long comes back as
// LONG_MAX and fails the range test. On failure, value keeps what it had.
bool ParseNumberOption(const std::string& text, long min, long max, std::int32_t& value) {
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed < min || parsed > max) return false;
    value = static_cast<std::int32_t>(parsed);
    return true;
}

// --next-key and --previous-key: a public key as --public-key takes it, and a
// point of P-256.
bool ParseKeyOption(const ParsedOptions& given, const char* option, std::optional<PublicKey>& key) {
    const auto it = given.values.find(option);
    if (it == given.values.end()) return true;
    PublicKey parsed;
    std::string error;
    if (!ReadPublicKeyArgument(it->second, parsed, error, option)) {
        Complain("build: " + error);
        return false;
    }
    if (!openssl::PublicKeyFromPoint(parsed)) {
        Complain(std::string("build: ") + option + ": the public key is not a point of P-256");
        return false;
    }
    key = parsed;
    return true;
}

bool ReadBuildOptions(const ParsedOptions& given, BuildOptions& options) {
    for (const char* required : {"--key", "--version", "--from", "--to", "--out"}) {
        if (given.values.count(required) == 0) {
            Complain(std::string("build: ") + required + " is required (see quiv-release build --help)");
            return false;
        }
    }
    const auto value = [&](const char* name) { return given.values.at(name); };
    options.keyFile = value("--key");
    options.from = value("--from");
    options.to = value("--to");
    options.out = value("--out");
    if (!ParseNumberOption(value("--version"), 1, kMaxPatchVersion, options.version)) {
        Complain("build: --version must be a number from 1 to 9999 (the patch is named with four digits), not \"" +
                 value("--version") + "\"");
        return false;
    }
    if (given.values.count("--http-host") != 0) {
        options.httpHost = value("--http-host");
        if (options.httpHost.empty() || options.httpHost.size() >= kHttpHostSize ||
            options.httpHost.find_first_of(" \t#") != std::string::npos) {
            Complain("build: --http-host must be 1 to 39 characters without spaces or #");
            return false;
        }
    }
    if (given.values.count("--http-port") != 0 &&
        !ParseNumberOption(value("--http-port"), 1, 65535, options.httpPort)) {
        Complain("build: --http-port must be a port number from 1 to 65535, not \"" + value("--http-port") + "\"");
        return false;
    }
    return ReadExpiresDays(given, "build", options.expiresDays) &&
           ParseKeyOption(given, "--next-key", options.nextKey) &&
           ParseKeyOption(given, "--previous-key", options.previousKey);
}

// Version 7 gives "patch0007.cvf". The padding holds four digits for every version that
// ParseBuildOptions lets through.
std::string PatchName(std::int32_t version) {
    char name[32];
    std::snprintf(name, sizeof name, "patch%04d.cvf", static_cast<int>(version));
    return name;
}

bool IsManifestName(const std::string& folded) {
    if (folded == FoldCase(kStatementFileName)) return true;
    const std::string prefix = "release-", suffix = ".manifest";
    if (folded.size() <= prefix.size() + suffix.size() || folded.compare(0, prefix.size(), prefix) != 0 ||
        folded.compare(folded.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    return std::all_of(folded.begin() + prefix.size(), folded.end() - suffix.size(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The name under which a changed file of NEW (outside main.cvf/) is listed,
// or why it cannot be: the launcher's name rules, what the launcher does with
// special names, and what releases.txt can carry.
bool ListedNameFor(const TreeItem& item, const TreeItem* gameExecutable, std::string& listed, std::string& why) {
    if (item.size == 0) {
        why = "empty: a listed entry of size 0 is a version marker, not a file";
        return false;
    }
    if (item.size > static_cast<std::uintmax_t>(INT32_MAX)) {
        why = "2 GiB or larger; listed sizes are 32-bit";
        return false;
    }
    if (&item == gameExecutable || (gameExecutable != nullptr && item.folded == gameExecutable->folded)) {
        // Fetched beside the old one and moved over it once whole.
        listed = kGameExecutableListedName;
        return true;
    }
    listed = item.name;
    std::replace(listed.begin(), listed.end(), '/', '\\');
    const std::string folded = FoldCase(listed);
    if (!CheckManifestName(listed, why)) return false;
    if (listed.find_first_of(" #") != std::string::npos) {
        why = "a space or # in the name, which releases.txt cannot carry";
        return false;
    }
    if (IsPatchArchive(listed.c_str())) {
        why = "the name ends in \"cvf\": the launcher would take it for a patch archive and merge it into main.cvf";
        return false;
    }
    const FileRule rule = RuleForFile(listed.c_str());
    if (rule == FileRule::GameExecutable || IsGameExecutableName(listed.c_str())) {
        why = "the name holds \"_____brask.exe\": the launcher would move it over the game executable";
        return false;
    }
    if (rule == FileRule::DataFile && listed != "VeltoBrask.dat") {
        why = "the name holds \"VeltoBrask.dat\": the launcher would move it over the game's data file";
        return false;
    }
    if (rule == FileRule::SettingsFile && listed != "VeltoBrask.ini") {
        why = "the name holds \"VeltoBrask.ini\": the launcher would take it for the settings file";
        return false;
    }
    if (folded == "quivupdater.exe") {
        why = "the launcher itself, which cannot replace its own file while it runs";
        return false;
    }
    if (IsLauncherFile(listed.c_str(), kLauncherExecutable)) {
        why = "one of the launcher's own files, or in a folder named like one (main.cvf and its journal, the "
              "settings file's copy, the release record, the logs, Optimized.sfs, a .part or .resume side file): the "
              "launcher refuses the whole list";
        return false;
    }
    if (IsManifestName(folded)) {
        why = "it would take the place of a release manifest or the statement of the latest release under /update/";
        return false;
    }
    return true;
}

// Where the release's listed files come from.
struct PlannedFile {
    // The size of a plain file is known from the tree comparison, while its digest is filled in
    // later by Build. For the patch, both are known only after the archive has been built.
    ManifestEntry entry;
    fs::path source;  // empty for a marker and for the patch (built into patchFile)
};

// Order of the release's entries: the patch first (its number becomes the
// installed version), plain files, the data and settings files, and the
// game executable last, so that a new executable arrives after what it needs.
int Rank(const std::string& listed) {
    // An example of the resulting order: patch0007.cvf (0), readme.txt (1), VeltoBrask.ini (2),
    // new_____brask.exe (3). Build sorts equal ranks by name.
    if (IsPatchArchive(listed.c_str())) return 0;
    switch (RuleForFile(listed.c_str())) {
        case FileRule::Plain: return 1;
        case FileRule::DataFile:
        case FileRule::SettingsFile: return 2;
        case FileRule::GameExecutable: return 3;
    }
    return 1;
}

// ---- the patch archive ------------------------------------------------------

// The part of a NEW path under main.cvf/, in the game's code page.
std::string InArchive(const TreeItem& item) { return item.name.substr(sizeof kArchiveFolder); }

// What the archive cannot hold of a path under main.cvf/ (in the game's code
// page): a name longer than 255 bytes, or a directory path the archive's
// current path cannot take. Empty when it can.
std::string ArchivePathProblem(const std::string& path, bool directory) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash - start > archive::kMaxNameLength) return "a name longer than 255 bytes in the archive";
        start = slash + 1;
    }
    const std::size_t directoryLength = directory ? path.size() : (path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    if (directoryLength + 2 > ResourceArchive::kMaxPathLength)
        return "a directory path longer than the archive's 259 bytes";
    return {};
}

bool EnterArchivePath(ResourceArchive& archive, const std::string& path, std::string& error) {
    if (!archive.ChangeDirectory("/")) {
        error = archive::DescribeLastFault(archive);
        return false;
    }
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string name = path.substr(start, slash - start);
        if (!archive.MakeDirectory(name.c_str()) || !archive.ChangeDirectory(name.c_str())) {
            error = "main.cvf/" + Shown(path.substr(0, slash)) + ": " + archive::DescribeLastFault(archive);
            return false;
        }
        start = slash + 1;
    }
    return true;
}

bool AddArchiveFile(ResourceArchive& archive, const fs::path& source, const std::string& path,
                    quiv::tools::Progress& progress, std::string& error) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!EnterArchivePath(archive, directory, error)) return false;
    std::vector<std::uint8_t> stored;
    std::uint64_t unpacked = 0;
    if (!quiv::tools::DeflateFile(source.string(), 9, archive::kMaxFileSize - 64, stored, unpacked,
                                  [&](std::uint64_t bytes) { progress.Add(bytes); }, error))
        return false;
    if (!archive.AddFile(name.c_str(), stored.data(), static_cast<std::int32_t>(stored.size()),
                         static_cast<std::int32_t>(unpacked))) {
        error = "main.cvf/" + Shown(path) + ": " + archive::DescribeLastFault(archive);
        return false;
    }
    return true;
}

// Everything new or changed under NEW's main.cvf/, made with the launcher's
// own archive code and checked whole the way the launcher checks a patch.
bool BuildPatch(const fs::path& newRoot, const ReleaseChanges& changes, const std::string& name, const fs::path& out,
                std::string& error) {
    if (!ResourceArchive::Create(out.c_str())) {
        error = out.string() + ": cannot be created";
        return false;
    }
    ResourceArchive archive;
    if (!archive.Open(out.c_str())) {
        error = out.string() + ": " + archive::DescribeLastFault(archive);
        return false;
    }
    std::uint64_t bytes = 0;
    for (const TreeItem& file : changes.archiveFiles) bytes += file.size;
    bool built = true;
    {
        quiv::tools::Progress progress("quiv-release: building " + name, bytes);
        for (const TreeItem& directory : changes.archiveDirectories)
            if (built) built = EnterArchivePath(archive, InArchive(directory), error);
        for (const TreeItem& file : changes.archiveFiles)
            if (built) built = AddArchiveFile(archive, newRoot / file.path, InArchive(file), progress, error);
    }
    if (built && !archive.Flush()) {
        error = out.string() + ": " + archive::DescribeLastFault(archive);
        built = false;
    }
    archive.Close();
    if (!built) return false;
    ResourceArchive check;
    if (!check.OpenForReading(out.c_str()) || archive::VerifyArchive(check, nullptr).problems != 0) {
        error = out.string() + ": the patch just made does not check out";
        return false;
    }
    return true;
}

// Reads a release tree with a progress line over its bytes.
bool ReadTreeWithProgress(const fs::path& root, const char* treeName, ProgressCrypto& crypto, ReleaseTree& tree,
                          std::vector<std::string>& problems) {
    quiv::tools::Progress progress(std::string("quiv-release: reading ") + treeName, TreeFileBytes(root));
    crypto.Follow(&progress);
    const bool read = ReadTree(root, treeName, GameNames(), crypto, tree, problems);
    crypto.Follow(nullptr);
    return read;
}

// ---- releases.txt -----------------------------------------------------------

std::string FormatReleasesFile(const server::Manifest& releases, const ReleaseManifest& manifest) {
    // The whole text is made afresh from the loaded settings and the manifest, so comments added
    // to the old file by hand are not carried over.
    std::string text =
        "# The releases of this directory, for quiv-update-server. Written by\n"
        "# quiv-release build, which rewrites it at every release: change it with\n"
        "# that tool, so that it stays in step with the signed manifests.\n";
    text += "http-host " + releases.httpHost + "\n";
    text += "http-port " + std::to_string(releases.httpPort) + "\n";
    text += "files update\n";
    if (releases.refuses) text += "refuse-below " + std::to_string(releases.refuseBelow) + "\n";
    // A release whose entries later releases all replaced keeps its line, so
    // that the history stays readable; the server lists nothing for it.
    for (const server::Release& release : releases.releases) {
        text += "\nrelease " + std::to_string(release.version) + "\n";
        // The entries come from the manifest and not from release.entries: Build adds the new
        // release with an empty list, and files that were replaced are gone only from the
        // manifest. An entry belongs to the release whose number it carries.
        for (const ManifestEntry& entry : manifest.entries)
            if (entry.release == release.version)
                text += std::string(entry.marker ? "  marker " : "  file ") + entry.name + "\n";
    }
    return text;
}

// The state of DIR before the build: releases.txt (made up when missing) and
// the release it offers now, 0 when none.
bool LoadPublished(const fs::path& dir, const BuildOptions& options, server::Manifest& releases,
                   std::int32_t& previous) {
    previous = 0;
    std::error_code code;
    // For a first release the host has to come from the command line, since nothing else names it.
    // The settings are only made in memory here; Build writes releases.txt as its last step into
    // place.
    if (!fs::exists(ReleasesFile(dir), code)) {
        if (options.httpHost.empty()) {
            Complain(ReleasesFile(dir).string() + " does not exist yet: give --http-host (and --http-port) for it");
            return false;
        }
        releases = server::Manifest();
        releases.httpHost = options.httpHost;
        releases.httpPort = options.httpPort != 0 ? options.httpPort : 80;
        releases.filesDirectory = (dir / "update").string();
        return true;
    }
    std::string error;
    if (!server::LoadManifest(ReleasesFile(dir).string(), releases, error)) {
        Complain(error);
        return false;
    }
    // Compared in canonical form, so that a relative path, an absolute one or one through a link
    // match when they lead to the same directory. weakly_canonical also accepts a path whose last
    // parts do not exist.
    if (fs::weakly_canonical(releases.filesDirectory, code) != fs::weakly_canonical(dir / "update", code)) {
        Complain(ReleasesFile(dir).string() + ": serves files from " + releases.filesDirectory + ", not from " +
                 (dir / "update").string());
        return false;
    }
    // The options may repeat what releases.txt says but not change it; the same goes for the port
    // below.
    if (!options.httpHost.empty() && options.httpHost != releases.httpHost) {
        Complain(ReleasesFile(dir).string() + " names http-host " + releases.httpHost + ", not " + options.httpHost +
                 "; change it there, or leave --http-host out");
        return false;
    }
    if (options.httpPort != 0 && options.httpPort != releases.httpPort) {
        Complain(ReleasesFile(dir).string() + " names http-port " + std::to_string(releases.httpPort) + ", not " +
                 std::to_string(options.httpPort) + "; change it there, or leave --http-port out");
        return false;
    }
    if (!releases.releases.empty()) {
        previous = releases.releases.back().version;
        // Build takes the last release as the base of the next one, so it has to be the one on
        // offer.
        if (releases.offeredVersion != previous) {
            Complain(ReleasesFile(dir).string() + " offers version " + std::to_string(releases.offeredVersion) +
                     " while its last release is " + std::to_string(previous));
            return false;
        }
    }
    return true;
}

// The key of this build against the one the previous release hands over to:
// launchers that installed a release with a next key accept nothing else.
bool RotationFollowed(const ReleaseManifest& before, std::int32_t previous, const BuildOptions& options,
                      const PublicKey& publicKey) {
    const std::string release = "release " + std::to_string(previous);
    if (before.nextKey && *before.nextKey != publicKey) {
        Complain(release + " hands over to the key " + PublicKeyHex(*before.nextKey) +
                 ": launchers that installed it take only releases signed by that key; build with it (--key)" +
                 (options.previousKey ? "" : " and give this key's public key with --previous-key"));
        return false;
    }
    if (options.previousKey && !before.nextKey) {
        Complain(release + " names no next key, so launchers do not take releases signed by another key after it; "
                 "leave --previous-key out and build with the key that signed it");
        return false;
    }
    return true;
}

// Whether OLD is the tree release `previous` left, by the digest its
// manifest signs; when not, names the first path that differs from the
// listing kept beside the release (itself held to that digest).
bool CheckBase(ReleaseCrypto& crypto, const fs::path& dir, std::int32_t previous, const ReleaseManifest& before,
               const ReleaseTree& oldTree, const ReleaseChanges& changes) {
    const std::string release = "release " + std::to_string(previous);
    if (!before.hasTree) {
        // Its manifest predates tree digests: only the game executable can be held against it.
        if (changes.oldGameExecutable == nullptr || changes.oldGameExecutable->sha256 != before.gameExecutable) {
            Complain("OLD is not " + release + " as published: its _____Brask.exe differs from the one the manifest "
                     "names; give --from the tree " + release + " was built --to");
            return false;
        }
        std::printf("note: %s's manifest carries no tree digest, so only OLD's game executable was checked\n",
                    release.c_str());
        return true;
    }
    if (oldTree.digest == before.tree) return true;
    std::vector<std::uint8_t> bytes;
    std::string error, difference;
    Sha256Digest kept{};
    const fs::path listingFile = TreeListingFile(dir, previous);
    if (ReadWholeFile(listingFile, 256u << 20, bytes, error) && Sha256Of(crypto, bytes.data(), bytes.size(), kept) &&
        kept == before.tree)
        difference = FirstDifference(oldTree.listing, "OLD", std::string(bytes.begin(), bytes.end()), release,
                                     GameNames());
    else
        difference = "its tree digest is " + DigestHex(oldTree.digest) + ", " + release + "'s " +
                     DigestHex(before.tree) + " (" + listingFile.string() +
                     ", which would name the first file that differs, is missing or not that release's)";
    Complain("OLD is not " + release + " as published: " + difference + "; give --from the tree " + release +
             " was built --to");
    return false;
}

}  // namespace

int Build(const ParsedOptions& given) {
    BuildOptions options;
    if (!ReadBuildOptions(given, options)) return kUsage;
    const fs::path dir = options.out;
    const std::int32_t version = options.version;

    std::string error;
    const openssl::Key privateKey = openssl::ReadPrivateKeyFile(options.keyFile, error);
    PublicKey publicKey;
    if (!privateKey || !openssl::PointOf(privateKey.get(), publicKey)) {
        Complain(error.empty() ? options.keyFile + ": no usable key" : error);
        return kRefused;
    }
    ProgressCrypto crypto(MakeReleaseCrypto());
    if (!crypto.Usable()) {
        Complain("this system offers no SHA-256 and ECDSA P-256");
        return kFailed;
    }

    // Both trees, every name in the game's code page, every file hashed.
    ReleaseTree oldTree, newTree;
    std::vector<std::string> problems;
    ReadTreeWithProgress(options.from, "OLD", crypto, oldTree, problems);
    if (problems.empty()) ReadTreeWithProgress(options.to, "NEW", crypto, newTree, problems);
    for (const std::string& problem : problems) Complain(problem);
    if (!problems.empty()) return kRefused;
    if (options.nextKey && *options.nextKey == publicKey) {
        Complain("build: --next-key is the key of " + options.keyFile + "; give the key the next releases are signed with");
        return kUsage;
    }
    if (options.previousKey && *options.previousKey == publicKey) {
        Complain("build: --previous-key is the key of " + options.keyFile +
                 "; it is only for the first release after a change of keys");
        return kUsage;
    }

    // What changed, and whether it can be shipped.
    ReleaseChanges changes;
    CompareTrees(oldTree, newTree, changes, problems);
    std::vector<PlannedFile> planned;
    const bool hasPatch = !changes.archiveFiles.empty() || !changes.archiveDirectories.empty();
    if (hasPatch) planned.push_back({ManifestEntry{version, false, 0, {}, PatchName(version)}, {}});
    for (const TreeItem& item : changes.files) {
        std::string listed, why;
        if (!ListedNameFor(item, changes.gameExecutable, listed, why))
            problems.push_back("NEW: \"" + item.path + "\": " + why);
        else
            planned.push_back({ManifestEntry{version, false, static_cast<std::int32_t>(item.size), item.sha256, listed},
                               fs::path(options.to) / item.path});
    }
    for (const auto* items : {&changes.archiveDirectories, &changes.archiveFiles})
        for (const TreeItem& item : *items)
            if (const std::string why = ArchivePathProblem(InArchive(item), item.directory); !why.empty())
                problems.push_back("NEW: \"" + item.path + "\": " + why);
    for (const std::string& problem : problems) Complain(problem);
    if (!problems.empty()) return kRefused;
    std::stable_sort(planned.begin(), planned.end(), [](const PlannedFile& a, const PlannedFile& b) {
        const int ra = Rank(a.entry.name), rb = Rank(b.entry.name);
        return ra != rb ? ra < rb : a.entry.name < b.entry.name;
    });
    // A release that changes nothing still moves launchers to its version.
    if (planned.empty()) planned.push_back({ManifestEntry{version, true, 0, {}, std::to_string(version)}, {}});

    // What DIR publishes now, checked before anything is added to it.
    server::Manifest releases;
    std::int32_t previous = 0;
    if (!LoadPublished(dir, options, releases, previous)) return kRefused;
    if (previous >= version) {
        Complain(ReleasesFile(dir).string() + " already offers release " + std::to_string(previous) +
                 "; the next release must have a higher number than " + std::to_string(previous));
        return kRefused;
    }
    std::set<std::string> supersededFolded;
    for (const PlannedFile& file : planned)
        if (!file.entry.marker) supersededFolded.insert(FoldCase(file.entry.name));
    ReleaseManifest before;
    if (previous == 0 && options.previousKey) {
        Complain(dir.string() + " has no release yet: --previous-key is only for the first release after a change of keys");
        return kRefused;
    }
    if (previous != 0) {
        // The key first: a manifest this key did not sign says so, and nothing else.
        std::vector<std::uint8_t> bytes;
        std::string reason;
        // After a change of keys, the key that signed it is --previous-key's.
        const PublicKey& signer = options.previousKey ? *options.previousKey : publicKey;
        if (!ReadWholeFile(ManifestFile(dir, previous), kMaxManifestSize + 1, bytes, reason) ||
            !ReadSignedManifest(crypto, signer, bytes.data(), bytes.size(), before, reason)) {
            Complain(ManifestFile(dir, previous).string() + ": " + Shown(reason));
            Complain("release " + std::to_string(previous) + " of " + dir.string() + " does not check out with " +
                     (options.previousKey ? "the key of --previous-key; nothing was added"
                                          : "this key (was it published with another one?); nothing was added; if it "
                                            "hands over to this key with a next-key line, give the public key that "
                                            "signed it with --previous-key"));
            return kRefused;
        }
        if (!RotationFollowed(before, previous, options, publicKey)) return kRefused;
        // Files this release replaces may already hold its bytes after an
        // interrupted build of it; they are not held against the old digests.
        std::set<std::string> notHashed;
        for (const server::Release& release : releases.releases)
            for (const server::ManifestEntry& entry : release.entries)
                if (supersededFolded.count(FoldCase(entry.name)) != 0) notHashed.insert(entry.name);
        {
            quiv::tools::Progress progress("quiv-release: checking release " + std::to_string(previous),
                                           ListedBytes(dir, previous));
            crypto.Follow(&progress);
            VerifyDirectory(crypto, signer, dir, previous, notHashed, before, problems);
            crypto.Follow(nullptr);
        }
        for (const std::string& problem : problems) Complain(problem);
        if (!problems.empty()) {
            Complain("release " + std::to_string(previous) + " of " + dir.string() + " is signed with this key but " +
                     "does not check out as published (" + std::to_string(problems.size()) + " problem" +
                     (problems.size() == 1 ? "" : "s") + " above); nothing was added: put back what release " +
                     std::to_string(previous) + " published, and see quiv-release verify");
            return kRefused;
        }
        if (!CheckBase(crypto, dir, previous, before, oldTree, changes)) return kRefused;
    }

    // The new release's files: the patch, built beside its place, and the
    // digests of everything listed.
    std::error_code code;
    fs::create_directories(dir / "update", code);
    if (code) {
        Complain((dir / "update").string() + ": " + code.message());
        return kFailed;
    }
    const fs::path patchFile = dir / "update" / PatchName(version);
    const fs::path patchTemporary = patchFile.string() + ".quiv-release-tmp";
    struct RemoveOnExit {
        fs::path path;
        ~RemoveOnExit() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } patchCleanup{patchTemporary};
    ReleaseManifest manifest;
    manifest.version = version;
    manifest.gameExecutable = changes.gameExecutable->sha256;
    manifest.hasTree = true;
    manifest.tree = newTree.digest;
    manifest.nextKey = options.nextKey;
    std::int64_t size = 0;
    std::string why;
    for (PlannedFile& file : planned) {
        if (file.entry.marker) continue;
        const bool isPatch = file.source.empty();
        if (!isPatch) continue;  // hashed with its tree
        if (!BuildPatch(options.to, changes, PatchName(version), patchTemporary, error)) {
            Complain(error);
            return kFailed;
        }
        if (!Sha256OfFile(crypto, patchTemporary.c_str(), file.entry.sha256, size, why)) {
            Complain(patchTemporary.string() + ": " + why);
            return kFailed;
        }
        if (size <= 0 || size > INT32_MAX) {
            Complain(patchTemporary.string() + ": 2 GiB or larger; listed sizes are 32-bit");
            return kFailed;
        }
        file.entry.size = static_cast<std::int32_t>(size);
    }

    // The manifest: every earlier entry that this release does not replace,
    // then this release's.
    std::vector<std::string> dropped;
    for (const ManifestEntry& entry : before.entries) {
        if (!entry.marker && supersededFolded.count(FoldCase(entry.name)) != 0)
            dropped.push_back(Shown(entry.name) + " of release " + std::to_string(entry.release));
        else
            manifest.entries.push_back(entry);
    }
    for (const PlannedFile& file : planned) manifest.entries.push_back(file.entry);
    const std::string body = FormatManifestBody(manifest);
    ReleaseManifest reparsed;
    if (!ParseManifestBody(body.data(), body.size(), reparsed, error)) {
        Complain("the manifest made does not parse (" + Shown(error) + ")");
        return kFailed;
    }
    Sha256Digest bodyDigest;
    Signature signature;
    if (!Sha256Of(crypto, body.data(), body.size(), bodyDigest) ||
        !openssl::SignDigest(privateKey.get(), bodyDigest, signature)) {
        Complain("the manifest could not be signed");
        return kFailed;
    }
    const std::string signedManifest = body + FormatSignatureLine(signature);

    // Into place: new names first, then the files that replace earlier
    // releases' (launchers still offered the previous release check those
    // against its manifest and refuse them until releases.txt moves on),
    // the tree's listing, the manifest, and releases.txt last, which
    // publishes the release.
    if (hasPatch) {
        fs::rename(patchTemporary, patchFile, code);
        if (code) {
            Complain(patchFile.string() + ": " + code.message());
            return kFailed;
        }
    }
    for (const PlannedFile& file : planned) {
        if (file.entry.marker || file.source.empty()) continue;
        const fs::path target = ServedFile(dir, file.entry.name);
        std::vector<std::uint8_t> bytes;
        fs::create_directories(target.parent_path(), code);
        if (code || !ReadWholeFile(file.source, INT32_MAX, bytes, error) ||
            !WriteFileAtomically(target, bytes.data(), bytes.size(), error)) {
            Complain(code ? target.parent_path().string() + ": " + code.message() : error);
            return kFailed;
        }
        Sha256Digest written;
        if (!Sha256Of(crypto, bytes.data(), bytes.size(), written) || written != file.entry.sha256) {
            Complain(file.source.string() + ": changed while the release was made; build again");
            return kFailed;
        }
    }
    fs::create_directories(TreeListingFile(dir, version).parent_path(), code);
    if (code || !WriteFileAtomically(TreeListingFile(dir, version), newTree.listing.data(), newTree.listing.size(),
                                     error)) {
        Complain(code ? TreeListingFile(dir, version).parent_path().string() + ": " + code.message() : error);
        return kFailed;
    }
    if (!WriteFileAtomically(ManifestFile(dir, version), signedManifest.data(), signedManifest.size(), error)) {
        Complain(error);
        return kFailed;
    }
    releases.releases.push_back(server::Release{version, {}});
    const std::string releasesText = FormatReleasesFile(releases, manifest);
    if (!WriteFileAtomically(ReleasesFile(dir), releasesText.data(), releasesText.size(), error)) {
        Complain(error);
        return kFailed;
    }

    // The statement of the latest release, once the update server's file
    // offers it: a launcher that reads it before would take the server for
    // one that holds the release back.
    std::int64_t expires = 0;
    if (!WriteStatement(privateKey.get(), crypto, dir, version, options.expiresDays, expires)) return kFailed;

    // The release as launchers will meet it.
    ReleaseManifest published;
    {
        quiv::tools::Progress progress("quiv-release: verifying release " + std::to_string(version),
                                       ListedBytes(dir, version));
        crypto.Follow(&progress);
        VerifyDirectory(crypto, publicKey, dir, version, {}, published, problems);
        crypto.Follow(nullptr);
    }
    VerifyStatement(crypto, publicKey, dir, version, std::nullopt, problems);
    for (const std::string& problem : problems) Complain(problem);
    if (!problems.empty()) {
        Complain("release " + std::to_string(version) + " was written but does not check out");
        return kFailed;
    }

    std::printf("release %d published in %s:\n", version, dir.string().c_str());
    for (const PlannedFile& file : planned) {
        if (file.entry.marker)
            std::printf("  marker %s\n", file.entry.name.c_str());
        else
            std::printf("  %-24s %10d bytes  sha256 %s\n", Shown(file.entry.name).c_str(), file.entry.size,
                        DigestHex(file.entry.sha256).c_str());
    }
    if (hasPatch)
        std::printf("  (the patch holds %zu new or changed files and %zu new directories of main.cvf)\n",
                    changes.archiveFiles.size(), changes.archiveDirectories.size());
    for (const std::string& name : dropped) std::printf("  replaces %s, no longer listed\n", name.c_str());
    std::printf("  game executable sha256 %s\n", DigestHex(manifest.gameExecutable).c_str());
    if (previous == 0) std::printf("  built on OLD as the base install, tree sha256 %s\n", DigestHex(oldTree.digest).c_str());
    std::printf("  tree sha256 %s (%s)\n", DigestHex(newTree.digest).c_str(), TreeListingFile(dir, version).c_str());
    std::printf("  signed manifest %s, %zu entries; releases.txt offers %d\n", ManifestFileName(version).c_str(),
                manifest.entries.size(), version);
    if (manifest.nextKey)
        std::printf("  next key %s: launchers that install release %d take only releases signed by it\n",
                    PublicKeyHex(*manifest.nextKey).c_str(), version);
    std::printf("  statement %s: release %d is the latest, until %s (quiv-release refresh signs it again)\n",
                kStatementFileName, version, DescribeUtcTime(expires).c_str());
    return kDone;
}

}  // namespace quiv::release::tool
