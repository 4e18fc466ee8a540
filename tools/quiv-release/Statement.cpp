// The statement of the latest release: written by build, signed again by
// refresh, checked by verify (see docs/release-manifest.md).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "Manifest.h"
#include "OpenSslKeys.h"
#include "Tool.h"
#include "update/ReleaseStatement.h"

namespace quiv::release::tool {
namespace fs = std::filesystem;

bool ReadExpiresDays(const ParsedOptions& given, const char* command, std::int32_t& days) {
    const auto it = given.values.find("--expires-days");
    if (it == given.values.end()) return true;
    char* end = nullptr;
    const long parsed = std::strtol(it->second.c_str(), &end, 10);
    if (!it->second.empty() && *end == '\0' && parsed >= 0 && parsed <= kMaxExpiresDays) {
        days = static_cast<std::int32_t>(parsed);
        return true;
    }
    Complain(std::string(command) + ": --expires-days must be a number of days from 0 to " +
             std::to_string(kMaxExpiresDays) + ", not \"" + it->second + "\"");
    return false;
}

bool WriteStatement(EVP_PKEY* privateKey, ReleaseCrypto& crypto, const fs::path& dir, std::int32_t version,
                    std::int32_t days, std::int64_t& expires) {
    std::vector<std::uint8_t> manifest;
    std::string error;
    if (!ReadWholeFile(ManifestFile(dir, version), kMaxManifestSize, manifest, error)) {
        Complain(error);
        return false;
    }
    ReleaseStatement statement;
    statement.version = version;
    statement.expires = static_cast<std::int64_t>(std::time(nullptr)) + static_cast<std::int64_t>(days) * 86400;
    if (statement.expires > kLatestTime) statement.expires = kLatestTime;
    Sha256Digest digest;
    Signature signature;
    if (!Sha256Of(crypto, manifest.data(), manifest.size(), statement.manifest)) {
        Complain("the manifest of release " + std::to_string(version) + " could not be hashed");
        return false;
    }
    const std::string text = FormatStatementBody(statement);
    if (!Sha256Of(crypto, text.data(), text.size(), digest) || !openssl::SignDigest(privateKey, digest, signature)) {
        Complain("the statement could not be signed");
        return false;
    }
    const std::string signedText = text + FormatSignatureLine(signature);
    if (!WriteFileAtomically(StatementFile(dir), signedText.data(), signedText.size(), error)) {
        Complain(error);
        return false;
    }
    expires = statement.expires;
    return true;
}

void VerifyStatement(ReleaseCrypto& crypto, const PublicKey& key, const fs::path& dir, std::int32_t version,
                     std::optional<std::int64_t> now, std::vector<std::string>& problems) {
    const std::string path = StatementFile(dir).string();
    std::vector<std::uint8_t> bytes, manifest;
    std::string error;
    std::error_code code;
    if (!fs::exists(StatementFile(dir), code)) {
        problems.push_back(path + ": missing, so launchers cannot tell that release " + std::to_string(version) +
                           " is the latest (quiv-release refresh writes it)");
        return;
    }
    ReleaseStatement statement;
    if (!ReadWholeFile(StatementFile(dir), kMaxStatementSize + 1, bytes, error) ||
        !ReadSignedStatement(crypto, key, bytes.data(), bytes.size(), statement, error)) {
        problems.push_back(path + ": " + error);
        return;
    }
    if (statement.version != version) {
        problems.push_back(path + ": names release " + std::to_string(statement.version) + ", not release " +
                           std::to_string(version) + ", which releases.txt offers");
        return;
    }
    Sha256Digest digest;
    std::int64_t size = 0;
    if (!Sha256OfFile(crypto, ManifestFile(dir, version).c_str(), digest, size, error) || digest != statement.manifest)
        problems.push_back(path + ": names another manifest of release " + std::to_string(version) + " than " +
                           ManifestFile(dir, version).string());
    if (now && *now >= statement.expires)
        problems.push_back(path + ": expired on " + DescribeUtcTime(statement.expires) +
                           "; launchers say so until quiv-release refresh signs it again");
}

// quiv-release refresh --key KEYFILE --out DIR [--expires-days N]
int Refresh(const ParsedOptions& options) {
    std::map<std::string, std::string> given = options.values;
    if (given.count("--key") == 0 || given.count("--out") == 0) {
        Complain(std::string("refresh: ") + (given.count("--key") == 0 ? "--key" : "--out") +
                 " is required (see quiv-release refresh --help)");
        return kUsage;
    }
    std::int32_t days = kDefaultExpiresDays;
    if (!ReadExpiresDays(options, "refresh", days)) return kUsage;
    const fs::path dir = given["--out"];
    std::string error;
    const openssl::Key privateKey = openssl::ReadPrivateKeyFile(given["--key"], error);
    PublicKey publicKey;
    if (!privateKey || !openssl::PointOf(privateKey.get(), publicKey)) {
        Complain(error.empty() ? given["--key"] + ": no usable key" : error);
        return kRefused;
    }
    server::Manifest releases;
    if (!server::LoadManifest(ReleasesFile(dir).string(), releases, error)) {
        Complain(error);
        return kRefused;
    }
    if (releases.releases.empty()) {
        Complain(ReleasesFile(dir).string() + " offers no release yet: quiv-release build publishes the first");
        return kRefused;
    }
    const std::int32_t version = releases.offeredVersion;
    // Only a release that checks out as launchers meet it is vouched for.
    ProgressCrypto crypto(MakeReleaseCrypto());
    if (!crypto.Usable()) {
        Complain("this system offers no SHA-256 and ECDSA P-256");
        return kFailed;
    }
    ReleaseManifest manifest;
    std::vector<std::string> problems;
    {
        quiv::tools::Progress progress("quiv-release: checking release " + std::to_string(version),
                                       ListedBytes(dir, version));
        crypto.Follow(&progress);
        VerifyDirectory(crypto, publicKey, dir, version, {}, manifest, problems);
        crypto.Follow(nullptr);
    }
    for (const std::string& problem : problems) Complain(problem);
    if (!problems.empty()) {
        Complain("release " + std::to_string(version) + " of " + dir.string() +
                 " does not check out with this key (the statement is signed by the key that signed the release); "
                 "nothing was written");
        return kRefused;
    }
    std::int64_t expires = 0;
    if (!WriteStatement(privateKey.get(), crypto, dir, version, days, expires)) return kFailed;
    VerifyStatement(crypto, publicKey, dir, version, std::nullopt, problems);
    for (const std::string& problem : problems) Complain(problem);
    if (!problems.empty()) return kFailed;
    std::printf("statement %s signed again: release %d of %s is the latest, until %s\n", kStatementFileName, version,
                dir.string().c_str(), DescribeUtcTime(expires).c_str());
    return kDone;
}

}  // namespace quiv::release::tool
