#pragma once
// quiv-release: makes, signs, publishes and checks the game's releases. See
// README.md for the command line and docs/release-manifest.md for the
// manifest it signs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "CodePage.h"
#include "CommandLine.h"
#include "Progress.h"
#include "update/ReleaseCrypto.h"
#include "update/ReleaseManifest.h"

namespace quiv::release::tool {

// Exit codes. The help and README.md show the table (Main.cpp's kExitCodes).
enum Exit {
    kDone = 0,
    kProblemsFound = 1,  // verify: the release does not check out
    kUsage = 2,          // bad command line
    kRefused = 3,        // a key, a tree or the output directory is not usable as it stands
    kFailed = 4,         // reading or writing failed
};

using quiv::tools::ParsedOptions;

// Prints "quiv-release: <message>" on standard error.
void Complain(const std::string& message);

// The game's code page of this run (--codepage, 949 by default): the names of
// patches, lists, manifests and releases.txt are in it.
const quiv::tools::CodePage& GameNames();
bool OpenGameNames(int codePage);
// Text of ASCII and game names (a listed name, a launcher's reason) as this
// system shows it.
std::string Shown(const std::string& gameText);

int Keygen(const ParsedOptions& options);
int Pubkey(const ParsedOptions& options);
int Build(const ParsedOptions& options);
int Refresh(const ParsedOptions& options);
int Verify(const ParsedOptions& options);

// --public-key (and --next-key, --previous-key, named by option): 130
// hexadecimal digits, or a file that holds them (as keygen writes
// KEYFILE.pub). On failure, error says what is wrong and what to do.
bool ReadPublicKeyArgument(const std::string& given, PublicKey& key, std::string& error,
                           const char* option = "--public-key");

// The days a statement of the latest release holds when --expires-days is
// not given, and the most it may be given.
constexpr std::int32_t kDefaultExpiresDays = 30;
constexpr std::int32_t kMaxExpiresDays = 3650;
// --expires-days of `command`, when given; complains and gives false when it
// is no number of days in that range.
bool ReadExpiresDays(const ParsedOptions& given, const char* command, std::int32_t& days);

// The file a listed name is served from under DIR/update.
std::filesystem::path ServedFile(const std::filesystem::path& dir, const std::string& listedName);
std::filesystem::path ReleasesFile(const std::filesystem::path& dir);
std::filesystem::path ManifestFile(const std::filesystem::path& dir, std::int32_t version);
std::filesystem::path StatementFile(const std::filesystem::path& dir);
// The listing of release `version`'s tree, whose SHA-256 its manifest's
// tree line holds (not served: it lies beside update/).
std::filesystem::path TreeListingFile(const std::filesystem::path& dir, std::int32_t version);

bool ReadWholeFile(const std::filesystem::path& path, std::size_t limit, std::vector<std::uint8_t>& bytes,
                   std::string& error);
// Writes beside the target and renames over it once the bytes are on disk.
bool WriteFileAtomically(const std::filesystem::path& path, const void* bytes, std::size_t size, std::string& error);

// The release crypto of the tool, with every byte it hashes told to the
// progress line it follows (none: nothing is told).
class ProgressCrypto : public ReleaseCrypto {
public:
    explicit ProgressCrypto(std::unique_ptr<ReleaseCrypto> inner) : m_inner(std::move(inner)) {}
    bool Usable() const { return m_inner != nullptr; }
    void Follow(quiv::tools::Progress* progress) { m_progress = progress; }
    std::unique_ptr<Sha256Hasher> NewSha256() override;
    SignatureVerdict VerifyP256(const PublicKey& key, const Sha256Digest& digest, const Signature& signature) override {
        return m_inner->VerifyP256(key, digest, signature);
    }

private:
    std::unique_ptr<ReleaseCrypto> m_inner;
    quiv::tools::Progress* m_progress = nullptr;
};

// The bytes of the files release `version`'s manifest in DIR lists (its
// signature not checked): what verifying them hashes. 0 when it cannot be read.
std::uint64_t ListedBytes(const std::filesystem::path& dir, std::int32_t version);

// Checks DIR's release `version` as launchers meet it: the manifest's
// signature and version, releases.txt against the manifest, the list that
// launchers at each older version get against what the manifest signs, and
// every listed file's size and SHA-256 (except names in notHashed, whose
// bytes on disk are not looked at at all). Each
// problem found is added to problems; the manifest read is kept in manifest.
void VerifyDirectory(ReleaseCrypto& crypto, const PublicKey& key, const std::filesystem::path& dir,
                     std::int32_t version, const std::set<std::string>& notHashed, ReleaseManifest& manifest,
                     std::vector<std::string>& problems);

// Signs and writes DIR's statement of the latest release: release `version`,
// the SHA-256 of its manifest file as it lies in DIR, expiring `days` days
// from now. Gives the expiry; false (complained) when it could not be written.
bool WriteStatement(EVP_PKEY* privateKey, ReleaseCrypto& crypto, const std::filesystem::path& dir,
                    std::int32_t version, std::int32_t days, std::int64_t& expires);

// DIR's statement against release `version`, the release DIR offers: signed
// with key in its low form, naming that release and the manifest file as it
// lies in DIR, and not expired at `now` (when given). Each problem is added
// to problems.
void VerifyStatement(ReleaseCrypto& crypto, const PublicKey& key, const std::filesystem::path& dir,
                     std::int32_t version, std::optional<std::int64_t> now, std::vector<std::string>& problems);

}  // namespace quiv::release::tool
