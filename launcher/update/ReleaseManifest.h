#pragma once
// The signed release manifest ("release-347.manifest" under "/update/"): the
// publisher's description of a release, checked before any listed file is
// used. It names the release's version, the SHA-256 of the game executable
// as the release leaves it, and for every file of every release up to this
// one the release it belongs to, its listed name, its size and its SHA-256;
// an ECDSA P-256 signature over the exact bytes before it closes the file.
// The grammar is in docs/release-manifest.md.
//
// Everything here is plain computation over memory (CheckFile reads a file)
// and keeps no state: any thread may call it, each with its own
// ReleaseCrypto object.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/ReleaseCrypto.h"
#include "update/SignedText.h"
#include "update/UpdateMessages.h"

namespace quiv::release {

constexpr char kManifestHeader[] = "quiv-release-manifest 1";
// A larger reply is refused before it is looked at.
constexpr std::size_t kMaxManifestSize = 1024 * 1024;
// Versions and release numbers: at most nine digits, as patch numbers.
constexpr std::int32_t kMaxReleaseNumber = 999999999;
// Names are as listed by the update server: at most 79 bytes.
constexpr std::size_t kMaxNameLength = kFileNameSize - 1;

struct ManifestEntry {
    std::int32_t release = 0;
    bool marker = false;     // a version marker: listed with size 0, nothing to fetch
    std::int32_t size = 0;   // 0 for a marker, else at least 1
    Sha256Digest sha256{};   // all zero for a marker
    std::string name;        // as listed, backslash separated
};

struct ReleaseManifest {
    std::int32_t version = 0;
    Sha256Digest gameExecutable{};
    // The key the releases after this one are signed with, when the
    // publisher changes keys with this release.
    std::optional<PublicKey> nextKey;
    // The digest of the whole release tree the release leaves (the publisher's
    // check that a release is built on the one before it); launchers do not
    // use it. Optional: a manifest without the line has hasTree false.
    bool hasTree = false;
    Sha256Digest tree{};
    std::vector<ManifestEntry> entries;  // releases in rising order, each in list order
};

// ASCII letters in lower case, other bytes as they are: names that the
// players' file systems take for one compare equal folded.
std::string FoldCase(std::string_view text);

// The rules for a listed name in a manifest: the launcher's listed-name rules,
// backslashes as the only separator, at most 79 bytes. On refusal, `what`
// says why.
bool CheckManifestName(std::string_view name, std::string& what);

// "release-347.manifest": the manifest's file name under "/update/".
std::string ManifestFileName(std::int32_t version);

// Whether a listed file replaces the game executable when it is applied: a
// name holding "_____brask.exe" (the launcher moves it into place), or the
// executable's own name in any case (on Windows the same file). Patch
// archives never do.
bool IsGameExecutableName(const char* name);

// The text that is signed (the lines before the signature line, each ended by
// LF); FormatSignatureLine (SignedText.h) makes the closing line.
std::string FormatManifestBody(const ReleaseManifest& manifest);

// Cuts the signature line off a whole manifest: the body is bytes[0, bodySize).
// Checks only the size, the line end and the form of the signature line.
bool SplitSignedManifest(const std::uint8_t* bytes, std::size_t size, std::size_t& bodySize, Signature& signature,
                         std::string& reason);
// Parses a body against the grammar and its rules (rising releases, no name
// twice in a release, names the launcher accepts, the game executable's
// digest). Does not look at any signature.
bool ParseManifestBody(const char* text, std::size_t size, ReleaseManifest& manifest, std::string& reason);
// The signature first, then the body; nothing unsigned is parsed.
bool ReadSignedManifest(ReleaseCrypto& crypto, const PublicKey& key, const std::uint8_t* bytes, std::size_t size,
                        ReleaseManifest& manifest, std::string& reason);

// What a verified release expects of each listed entry, in list order.
struct ExpectedFile {
    bool marker = false;
    std::int32_t size = 0;
    Sha256Digest sha256{};
};
struct VerifiedRelease {
    std::int32_t version = 0;
    Sha256Digest gameExecutable{};
    std::optional<PublicKey> nextKey;
    std::vector<ExpectedFile> files;
};

// The checks of a file list against a manifest whose signature was checked:
// the manifest is of the reply's version, that version is newer than the
// installed one, and the list holds exactly the manifest's entries of the
// releases above the installed version, in order, with the same names and
// sizes (markers as size 0).
bool MatchFileList(const ReleaseManifest& manifest, std::int32_t installedVersion, std::int32_t replyVersion,
                   const UpdateFileEntry* list, std::size_t count, VerifiedRelease& verified, std::string& reason);

// The whole check of one update: the signature, then MatchFileList. On
// failure, reason is a short text for the log line "Release Check Failed : %s"
// (listed names in it have control characters shown as '?').
bool CheckRelease(ReleaseCrypto& crypto, const PublicKey& key, const std::uint8_t* manifest, std::size_t size,
                  std::int32_t installedVersion, std::int32_t replyVersion, const UpdateFileEntry* list,
                  std::size_t count, VerifiedRelease& verified, std::string& reason);

// Hashes the file at path whole and compares it with what the release
// expects; expectedSize below 0 compares the digest only (the game
// executable). The reason names the file by `name`.
bool CheckFile(ReleaseCrypto& crypto, const char* path, const char* name, std::int64_t expectedSize,
               const Sha256Digest& expected, std::string& reason);
// CheckFile's verdict on a digest and size computed elsewhere (the launcher
// reads game files through its game folder); unreadable: null, or why the
// file could not be hashed.
bool CheckDigest(const char* name, const char* unreadable, std::int64_t size, std::int64_t expectedSize,
                 const Sha256Digest& digest, const Sha256Digest& expected, std::string& reason);

}  // namespace quiv::release
