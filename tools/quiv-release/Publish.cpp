// quiv-release build: turns the difference between two release trees into a
// published release: the patch archive, the other changed files, the signed
// manifest, and the release's lines in the update server's releases.txt.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include <zlib.h>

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

struct BuildOptions {
    std::string keyFile, from, to, out, httpHost;
    std::int32_t version = 0;
    std::int32_t httpPort = 0;  // 0: not given
    std::int32_t expiresDays = kDefaultExpiresDays;
    std::optional<PublicKey> nextKey;      // the key the releases after this one are signed with
    std::optional<PublicKey> previousKey;  // the key that signed the previous release, when it was another
};

bool ParseNumberOption(const std::string& text, long min, long max, std::int32_t& value) {
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed < min || parsed > max) return false;
    value = static_cast<std::int32_t>(parsed);
    return true;
}

bool ParseExpiresDays(std::map<std::string, std::string>& given, const char* command, std::int32_t& days) {
    if (given.count("--expires-days") == 0) return true;
    if (ParseNumberOption(given["--expires-days"], 0, kMaxExpiresDays, days)) return true;
    Complain(std::string(command) + ": --expires-days must be a number of days from 0 to " +
             std::to_string(kMaxExpiresDays));
    return false;
}

bool ParseKeyOption(std::map<std::string, std::string>& given, const char* option, std::optional<PublicKey>& key) {
    if (given.count(option) == 0) return true;
    PublicKey parsed;
    if (!PublicKeyArgument(given[option], (std::string("build: ") + option).c_str(), parsed)) return false;
    key = parsed;
    return true;
}

bool ParseBuildOptions(const std::vector<std::string>& args, BuildOptions& options) {
    std::map<std::string, std::string> given;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        static const std::set<std::string> kKnown = {"--key",       "--version",      "--from",       "--to",
                                                     "--out",       "--http-host",    "--http-port",  "--expires-days",
                                                     "--next-key",  "--previous-key"};
        if (kKnown.count(args[i]) == 0) {
            Complain("build: unknown argument " + args[i]);
            return false;
        }
        if (i + 1 >= args.size()) {
            Complain("build: " + args[i] + " needs a value");
            return false;
        }
        if (!given.emplace(args[i], args[i + 1]).second) {
            Complain("build: " + args[i] + " given twice");
            return false;
        }
    }
    for (const char* required : {"--key", "--version", "--from", "--to", "--out"}) {
        if (given.count(required) == 0) {
            Complain(std::string("build: ") + required + " is required");
            return false;
        }
    }
    options.keyFile = given["--key"];
    options.from = given["--from"];
    options.to = given["--to"];
    options.out = given["--out"];
    if (!ParseNumberOption(given["--version"], 1, kMaxPatchVersion, options.version)) {
        Complain("build: --version must be a number from 1 to 9999 (the patch is named with four digits)");
        return false;
    }
    if (given.count("--http-host") != 0) {
        options.httpHost = given["--http-host"];
        if (options.httpHost.empty() || options.httpHost.size() >= kHttpHostSize ||
            options.httpHost.find_first_of(" \t#") != std::string::npos) {
            Complain("build: --http-host must be 1 to 39 characters without spaces or #");
            return false;
        }
    }
    if (given.count("--http-port") != 0 && !ParseNumberOption(given["--http-port"], 1, 65535, options.httpPort)) {
        Complain("build: --http-port must be a port number");
        return false;
    }
    return ParseExpiresDays(given, "build", options.expiresDays) &&
           ParseKeyOption(given, "--next-key", options.nextKey) &&
           ParseKeyOption(given, "--previous-key", options.previousKey);
}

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
bool ListedNameFor(const TreeItem& item, const std::string& gameExecutable, std::string& listed, std::string& why) {
    if (item.size == 0) {
        why = "empty: a listed entry of size 0 is a version marker, not a file";
        return false;
    }
    if (item.size > static_cast<std::uintmax_t>(INT32_MAX)) {
        why = "2 GiB or larger; listed sizes are 32-bit";
        return false;
    }
    if (item.path == gameExecutable) {
        // Fetched beside the old one and moved over it once whole.
        listed = kGameExecutableListedName;
        return true;
    }
    listed = item.path;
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
    if (IsManifestName(folded)) {
        why = "it would take the place of a release manifest or the statement of the latest release under /update/";
        return false;
    }
    return true;
}

// Where the release's listed files come from.
struct PlannedFile {
    ManifestEntry entry;
    fs::path source;  // empty for a marker and for the patch (built into patchFile)
};

// Order of the release's entries: the patch first (its number becomes the
// installed version), plain files, the data and settings files, and the
// game executable last, so that a new executable arrives after what it needs.
int Rank(const std::string& listed) {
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
        if (name.size() > archive::kMaxNameLength || !archive.MakeDirectory(name.c_str()) ||
            !archive.ChangeDirectory(name.c_str())) {
            error = "main.cvf/" + path.substr(0, slash) + ": " +
                    (name.size() > archive::kMaxNameLength ? "name longer than 255 bytes"
                                                           : archive::DescribeLastFault(archive));
            return false;
        }
        start = slash + 1;
    }
    return true;
}

bool AddArchiveFile(ResourceArchive& archive, const fs::path& source, const std::string& path, std::string& error) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > archive::kMaxNameLength) {
        error = "main.cvf/" + path + ": name longer than 255 bytes";
        return false;
    }
    if (!EnterArchivePath(archive, directory, error)) return false;
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(source, archive::kMaxFileSize - 64, bytes, error)) return false;
    uLongf storedLength = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<std::uint8_t> stored(storedLength);
    if (compress2(stored.data(), &storedLength, bytes.data(), static_cast<uLong>(bytes.size()), 9) != Z_OK) {
        error = source.string() + ": cannot be compressed";
        return false;
    }
    if (!archive.AddFile(name.c_str(), stored.data(), static_cast<std::int32_t>(storedLength),
                         static_cast<std::int32_t>(bytes.size()))) {
        error = "main.cvf/" + path + ": " + archive::DescribeLastFault(archive);
        return false;
    }
    return true;
}

// Everything new or changed under NEW's main.cvf/, made with the launcher's
// own archive code and checked whole the way the launcher checks a patch.
bool BuildPatch(const fs::path& archiveRoot, const ReleaseChanges& changes, const fs::path& out, std::string& error) {
    if (!ResourceArchive::Create(out.c_str())) {
        error = out.string() + ": cannot be created";
        return false;
    }
    ResourceArchive archive;
    if (!archive.Open(out.c_str())) {
        error = out.string() + ": " + archive::DescribeLastFault(archive);
        return false;
    }
    bool built = true;
    for (const TreeItem& directory : changes.archiveDirectories)
        if (built) built = EnterArchivePath(archive, directory.path, error);
    for (const TreeItem& file : changes.archiveFiles)
        if (built) built = AddArchiveFile(archive, archiveRoot / file.path, file.path, error);
    if (built && !archive.Flush()) {
        error = out.string() + ": " + archive::DescribeLastFault(archive);
        built = false;
    }
    archive.Close();
    if (!built) return false;
    ResourceArchive check;
    if (!check.Open(out.c_str()) || archive::VerifyArchive(check, nullptr).problems != 0) {
        error = out.string() + ": the patch just made does not check out";
        return false;
    }
    return true;
}

// ---- releases.txt -----------------------------------------------------------

std::string FormatReleasesFile(const server::Manifest& releases, const ReleaseManifest& manifest) {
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
    if (fs::weakly_canonical(releases.filesDirectory, code) != fs::weakly_canonical(dir / "update", code)) {
        Complain(ReleasesFile(dir).string() + ": serves files from " + releases.filesDirectory + ", not from " +
                 (dir / "update").string());
        return false;
    }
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

}  // namespace

int Build(const std::vector<std::string>& args) {
    BuildOptions options;
    if (!ParseBuildOptions(args, options)) return kUsage;
    const fs::path dir = options.out;
    const std::int32_t version = options.version;

    std::string error;
    const openssl::Key privateKey = openssl::ReadPrivateKeyFile(options.keyFile, error);
    PublicKey publicKey;
    if (!privateKey || !openssl::PointOf(privateKey.get(), publicKey)) {
        Complain(error.empty() ? options.keyFile + ": no usable key" : error);
        return kRefused;
    }
    const std::unique_ptr<ReleaseCrypto> crypto = MakeReleaseCrypto();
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
    std::vector<std::string> problems;
    CompareTrees(options.from, options.to, changes, problems);
    std::vector<PlannedFile> planned;
    const bool hasPatch = !changes.archiveFiles.empty() || !changes.archiveDirectories.empty();
    if (hasPatch) planned.push_back({ManifestEntry{version, false, 0, {}, PatchName(version)}, {}});
    for (const TreeItem& item : changes.files) {
        std::string listed, why;
        if (!ListedNameFor(item, changes.gameExecutable, listed, why))
            problems.push_back("NEW: \"" + item.path + "\": " + why);
        else
            planned.push_back({ManifestEntry{version, false, static_cast<std::int32_t>(item.size), {}, listed},
                               fs::path(options.to) / item.path});
    }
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
        // Files this release replaces may already hold its bytes after an
        // interrupted build of it; they are not held against the old digests.
        std::set<std::string> notHashed;
        for (const server::Release& release : releases.releases)
            for (const server::ManifestEntry& entry : release.entries)
                if (supersededFolded.count(FoldCase(entry.name)) != 0) notHashed.insert(entry.name);
        VerifyDirectory(*crypto, options.previousKey.value_or(publicKey), dir, previous, notHashed, before, problems);
        for (const std::string& problem : problems) Complain(problem);
        if (!problems.empty()) {
            Complain("release " + std::to_string(previous) + " of " + dir.string() + " does not check out with " +
                     (options.previousKey ? "the key of --previous-key" : "this key") + "; nothing was added" +
                     (options.previousKey ? ""
                                          : " (if it hands over to this key with a next-key line, give the public "
                                            "key that signed it with --previous-key)"));
            return kRefused;
        }
        if (!RotationFollowed(before, previous, options, publicKey)) return kRefused;
        Sha256Digest oldGame;
        std::int64_t size = 0;
        std::string why;
        const fs::path oldGamePath = fs::path(options.from) / changes.gameExecutable;
        if (!Sha256OfFile(*crypto, oldGamePath.c_str(), oldGame, size, why) || oldGame != before.gameExecutable) {
            Complain("OLD is not release " + std::to_string(previous) + " as published: its " +
                     changes.gameExecutable + (why.empty() ? " differs from the one the manifest names" : " is " + why));
            return kRefused;
        }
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
    manifest.nextKey = options.nextKey;
    std::int64_t size = 0;
    std::string why;
    if (!Sha256OfFile(*crypto, (fs::path(options.to) / changes.gameExecutable).c_str(), manifest.gameExecutable, size,
                      why)) {
        Complain("NEW: " + changes.gameExecutable + ": " + why);
        return kFailed;
    }
    for (PlannedFile& file : planned) {
        if (file.entry.marker) continue;
        const bool isPatch = file.source.empty();
        if (isPatch && !BuildPatch(fs::path(options.to) / changes.archiveFolder, changes, patchTemporary, error)) {
            Complain(error);
            return kFailed;
        }
        const fs::path source = isPatch ? patchTemporary : file.source;
        if (!Sha256OfFile(*crypto, source.c_str(), file.entry.sha256, size, why)) {
            Complain(source.string() + ": " + why);
            return kFailed;
        }
        if (size <= 0 || size > INT32_MAX || (!isPatch && size != file.entry.size)) {
            Complain(source.string() + ": changed while the release was made, or too large");
            return kFailed;
        }
        file.entry.size = static_cast<std::int32_t>(size);
    }

    // The manifest: every earlier entry that this release does not replace,
    // then this release's.
    std::vector<std::string> dropped;
    for (const ManifestEntry& entry : before.entries) {
        if (!entry.marker && supersededFolded.count(FoldCase(entry.name)) != 0)
            dropped.push_back(entry.name + " of release " + std::to_string(entry.release));
        else
            manifest.entries.push_back(entry);
    }
    for (const PlannedFile& file : planned) manifest.entries.push_back(file.entry);
    const std::string body = FormatManifestBody(manifest);
    ReleaseManifest reparsed;
    if (!ParseManifestBody(body.data(), body.size(), reparsed, error)) {
        Complain("the manifest made does not parse (" + error + ")");
        return kFailed;
    }
    Sha256Digest bodyDigest;
    Signature signature;
    if (!Sha256Of(*crypto, body.data(), body.size(), bodyDigest) ||
        !openssl::SignDigest(privateKey.get(), bodyDigest, signature)) {
        Complain("the manifest could not be signed");
        return kFailed;
    }
    const std::string signedManifest = body + FormatSignatureLine(signature);

    // Into place: new names first, then the files that replace earlier
    // releases' (launchers still offered the previous release check those
    // against its manifest and refuse them until releases.txt moves on),
    // the manifest, and releases.txt last, which publishes the release.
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
    if (!WriteStatement(privateKey.get(), *crypto, dir, version, options.expiresDays, expires)) return kFailed;

    // The release as launchers will meet it.
    ReleaseManifest published;
    VerifyDirectory(*crypto, publicKey, dir, version, {}, published, problems);
    VerifyStatement(*crypto, publicKey, dir, version, std::nullopt, problems);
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
            std::printf("  %-24s %10d bytes  sha256 %s\n", file.entry.name.c_str(), file.entry.size,
                        DigestHex(file.entry.sha256).c_str());
    }
    if (hasPatch)
        std::printf("  (the patch holds %zu new or changed files and %zu new directories of main.cvf)\n",
                    changes.archiveFiles.size(), changes.archiveDirectories.size());
    for (const std::string& name : dropped) std::printf("  replaces %s, no longer listed\n", name.c_str());
    std::printf("  game executable sha256 %s\n", DigestHex(manifest.gameExecutable).c_str());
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
