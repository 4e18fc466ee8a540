// quiv-release verify, and the check of a published release that build runs
// before it adds the next release and after it has written one.
#include <cstdio>
#include <ctime>
#include <map>

#include "Manifest.h"
#include "OpenSslKeys.h"
#include "Tool.h"
#include "update/UpdateMessages.h"

namespace quiv::release::tool {
namespace fs = std::filesystem;
namespace {

std::string Describe(std::int32_t release, const std::string& name, std::int32_t size) {
    return "release " + std::to_string(release) + " \"" + Shown(name) + "\" " +
           (size == 0 ? std::string("(marker)") : "(" + std::to_string(size) + " bytes)");
}

// releases.txt's entries of the releases up to `version` against the
// manifest's, one for one.
void CompareWithReleasesFile(const server::Manifest& releases, const ReleaseManifest& manifest, std::int32_t version,
                             std::vector<std::string>& problems) {
    // Both lists are brought to one shape because their entries are of different types. Only
    // releases.txt is cut at version; the manifest is taken whole, so an entry signed for a later
    // release shows up as a difference.
    struct Item {
        std::int32_t release;
        std::string name;
        std::int32_t size;
    };
    std::vector<Item> listed, signedItems;
    for (const server::Release& release : releases.releases)
        if (release.version <= version)
            for (const server::ManifestEntry& entry : release.entries)
                listed.push_back({release.version, entry.name, entry.size});
    for (const ManifestEntry& entry : manifest.entries) signedItems.push_back({entry.release, entry.name, entry.size});
    const std::size_t common = std::min(listed.size(), signedItems.size());
    for (std::size_t i = 0; i < common; ++i) {
        const Item& a = listed[i];
        const Item& b = signedItems[i];
        if (a.release != b.release || a.name != b.name || a.size != b.size) {
            problems.push_back("releases.txt lists " + Describe(a.release, a.name, a.size) + " where the manifest signs " +
                               Describe(b.release, b.name, b.size));
            // Entries are matched by position, so after one mismatch the rest may be shifted and
            // only add noise. With A, B, C listed and A, C signed, i = 1 reports B against C and
            // the comparison stops.
            return;
        }
    }
    if (listed.size() > common)
        problems.push_back("releases.txt lists " + Describe(listed[common].release, listed[common].name, listed[common].size) +
                           ", which the manifest does not sign");
    if (signedItems.size() > common)
        problems.push_back("the manifest signs " +
                           Describe(signedItems[common].release, signedItems[common].name, signedItems[common].size) +
                           ", which releases.txt does not list");
}

// What the update server tells a launcher at each older version, held
// against the manifest as the launcher holds it.
void CheckAnswers(server::Manifest releases, const ReleaseManifest& manifest, std::int32_t version,
                  std::vector<std::string>& problems) {
    releases.offeredVersion = version;
    std::set<std::int32_t> installed;
    for (const server::Release& release : releases.releases)
        if (release.version <= version) installed.insert(release.version - 1);
    for (const std::int32_t from : installed) {
        const server::Answer answer = server::AnswerFor(releases, from);
        if (answer.fileCount == kFileCountRefused) continue;
        std::vector<UpdateFileEntry> list(answer.entries.size());
        bool representable = true;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const server::ManifestEntry& entry = *answer.entries[i];
            representable = representable && entry.name.size() < kFileNameSize;
            std::snprintf(list[i].szName, sizeof list[i].szName, "%s", entry.name.c_str());
            list[i].nSize = entry.size;
        }
        VerifiedRelease verified;
        std::string reason;
        if (!representable)
            problems.push_back("a launcher at version " + std::to_string(from) + " is sent a name longer than 79 bytes");
        else if (!MatchFileList(manifest, from, version, list.data(), list.size(), verified, reason))
            problems.push_back("a launcher at version " + std::to_string(from) + " would refuse the update: " +
                               Shown(reason));
    }
}

}  // namespace

void VerifyDirectory(ReleaseCrypto& crypto, const PublicKey& key, const fs::path& dir, std::int32_t version,
                     const std::set<std::string>& notHashed, ReleaseManifest& manifest,
                     std::vector<std::string>& problems) {
    manifest = ReleaseManifest();
    const fs::path manifestPath = ManifestFile(dir, version);
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!ReadWholeFile(manifestPath, kMaxManifestSize + 1, bytes, error)) {
        problems.push_back(error);
        return;
    }
    if (!ReadSignedManifest(crypto, key, bytes.data(), bytes.size(), manifest, error)) {
        problems.push_back(manifestPath.string() + ": " + Shown(error));
        return;
    }
    if (manifest.version != version) {
        problems.push_back(manifestPath.string() + ": signed for release " + std::to_string(manifest.version) +
                           ", not " + std::to_string(version));
        return;
    }

    server::Manifest releases;
    if (!server::LoadManifest(ReleasesFile(dir).string(), releases, error)) {
        problems.push_back(error);
    } else {
        std::error_code code;
        if (fs::weakly_canonical(releases.filesDirectory, code) != fs::weakly_canonical(dir / "update", code))
            problems.push_back(ReleasesFile(dir).string() + ": serves files from " + releases.filesDirectory +
                               ", not from " + (dir / "update").string());
        if (releases.offeredVersion < version)
            problems.push_back(ReleasesFile(dir).string() + ": offers version " +
                               std::to_string(releases.offeredVersion) + ", so no launcher is sent release " +
                               std::to_string(version));
        // A file not held against its digest may hold other bytes by design;
        // its size on disk, which releases.txt reports, is not held either.
        for (server::Release& release : releases.releases)
            for (server::ManifestEntry& entry : release.entries)
                if (notHashed.count(entry.name) != 0)
                    for (const ManifestEntry& signedEntry : manifest.entries)
                        if (signedEntry.release == release.version && signedEntry.name == entry.name)
                            entry.size = signedEntry.size;
        CompareWithReleasesFile(releases, manifest, version, problems);
        CheckAnswers(releases, manifest, version, problems);
    }

    for (const ManifestEntry& entry : manifest.entries) {
        if (entry.marker || notHashed.count(entry.name) != 0) continue;
        if (!CheckFile(crypto, ServedFile(dir, entry.name).string().c_str(), entry.name.c_str(), entry.size,
                       entry.sha256, error))
            problems.push_back(Shown("update/" + error));
    }
}

int Verify(const ParsedOptions& options) {
    if (options.values.count("--public-key") == 0) {
        Complain("verify: --public-key is required: the publisher's public key, or the file keygen wrote it into "
                 "(see quiv-release verify --help)");
        return kUsage;
    }
    PublicKey key;
    std::string error;
    if (!ReadPublicKeyArgument(options.values.at("--public-key"), key, error)) {
        Complain(error);
        return kUsage;
    }
    if (!openssl::PublicKeyFromPoint(key)) {
        Complain("the public key is not a point of P-256");
        return kUsage;
    }
    const std::string& dirText = options.positional[0];
    const std::string& versionText = options.positional[1];
    char* end = nullptr;
    const long version = std::strtol(versionText.c_str(), &end, 10);
    if (versionText.empty() || *end != '\0' || version < 0 || version > kMaxReleaseNumber) {
        Complain("verify: N must be a release number, not \"" + versionText + "\"");
        return kUsage;
    }
    std::error_code code;
    if (!fs::is_directory(dirText, code)) {
        Complain(dirText + ": no such directory (DIR is the directory build --out wrote)");
        return kFailed;
    }
    ProgressCrypto crypto(MakeReleaseCrypto());
    if (!crypto.Usable()) {
        Complain("this system offers no SHA-256 and ECDSA P-256");
        return kFailed;
    }
    ReleaseManifest manifest;
    std::vector<std::string> problems;
    {
        quiv::tools::Progress progress("quiv-release: verifying release " + versionText,
                                       ListedBytes(dirText, static_cast<std::int32_t>(version)));
        crypto.Follow(&progress);
        VerifyDirectory(crypto, key, dirText, static_cast<std::int32_t>(version), {}, manifest, problems);
        crypto.Follow(nullptr);
    }
    // The statement names the release DIR offers; an older one is not its.
    server::Manifest releases;
    if (server::LoadManifest(ReleasesFile(dirText).string(), releases, error) && releases.offeredVersion == version)
        VerifyStatement(crypto, key, dirText, static_cast<std::int32_t>(version),
                        static_cast<std::int64_t>(std::time(nullptr)), problems);
    for (const std::string& problem : problems) Complain(problem);
    if (!problems.empty()) {
        std::printf("release %ld of %s: %zu problem%s\n", version, dirText.c_str(), problems.size(),
                    problems.size() == 1 ? "" : "s");
        return kProblemsFound;
    }
    std::size_t files = 0, markers = 0;
    std::set<std::int32_t> releaseNumbers;
    for (const ManifestEntry& entry : manifest.entries) {
        (entry.marker ? markers : files) += 1;
        releaseNumbers.insert(entry.release);
    }
    std::printf("release %ld of %s verified: signature, versions, %zu files and %zu markers of %zu releases\n",
                version, dirText.c_str(), files, markers, releaseNumbers.size());
    std::printf("game executable SHA-256 %s\n", DigestHex(manifest.gameExecutable).c_str());
    if (manifest.hasTree) std::printf("release tree SHA-256 %s\n", DigestHex(manifest.tree).c_str());
    return kDone;
}

}  // namespace quiv::release::tool
