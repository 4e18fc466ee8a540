#include "update/ReleaseManifest.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>

#include "update/ListedNames.h"
#include "update/SignedText.h"

namespace quiv::release {
namespace {

// A name for a message: control characters as '?', so that a hostile name
// cannot forge log lines.
std::string Shown(std::string_view name) {
    // Cut to the longest permitted name, so that an overlong one cannot flood the message.
    std::string shown(name.substr(0, kMaxNameLength));
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    return shown;
}

struct BodyParser {
    ReleaseManifest& manifest;
    std::string& reason;
    int lineNumber = 0;
    std::int32_t currentRelease = -1;
    std::unordered_set<std::string> namesOfRelease;
    // An index, because a pointer would dangle once push_back moves the entries. SIZE_MAX means
    // that none has been seen.
    std::size_t lastGameExecutable = SIZE_MAX;  // index into manifest.entries

    bool Fail(const std::string& what) {
        reason = "manifest line " + std::to_string(lineNumber) + ": " + what;
        return false;
    }

    bool Header(std::string_view line) {
        if (line != kManifestHeader) return Fail(std::string("not a release manifest (first line must be \"") +
                                                 kManifestHeader + "\")");
        return true;
    }

    bool Version(std::string_view line) {
        LineReader reader(line);
        std::int64_t version = 0;
        if (!reader.Keyword("version ") || !reader.Number(kMaxReleaseNumber, version) || !reader.AtEnd())
            return Fail("expected \"version N\" (N from 0 to 999999999)");
        manifest.version = static_cast<std::int32_t>(version);
        return true;
    }

    bool Game(std::string_view line) {
        LineReader reader(line);
        if (!reader.Keyword("game ") || !reader.Digest(manifest.gameExecutable) || !reader.AtEnd())
            return Fail("expected \"game\" and 64 lower-case hexadecimal digits");
        return true;
    }

    bool NextKey(std::string_view line) {
        LineReader reader(line);
        PublicKey key;
        if (!reader.Keyword("next-key ") || !reader.Key(key) || !reader.AtEnd())
            return Fail("expected \"next-key\" and 130 lower-case hexadecimal digits, 04 first");
        if (manifest.nextKey || !manifest.entries.empty())
            return Fail("\"next-key\" comes once, before the first entry");
        manifest.nextKey = key;
        return true;
    }

    bool Tree(std::string_view line) {
        LineReader reader(line);
        if (!reader.Keyword("tree ") || !reader.Digest(manifest.tree) || !reader.AtEnd())
            return Fail("expected \"tree\" and 64 lower-case hexadecimal digits");
        manifest.hasTree = true;
        return true;
    }

    bool Entry(std::string_view line) {
        if (line.substr(0, 9) == "next-key ") return NextKey(line);
        LineReader reader(line);
        ManifestEntry entry;
        std::int64_t release = 0, size = 0;
        if (reader.Keyword("file ")) {
            if (!reader.Number(kMaxReleaseNumber, release) || !reader.Space())
                return Fail("expected \"file RELEASE SIZE SHA256 NAME\": bad release number");
            if (!reader.Number(INT32_MAX, size) || size == 0 || !reader.Space())
                return Fail("expected \"file RELEASE SIZE SHA256 NAME\": size must be 1 to 2147483647");
            if (!reader.Digest(entry.sha256) || !reader.Space())
                return Fail("expected \"file RELEASE SIZE SHA256 NAME\": bad SHA-256");
        } else if (reader.Keyword("marker ")) {
            if (!reader.Number(kMaxReleaseNumber, release) || !reader.Space())
                return Fail("expected \"marker RELEASE NAME\": bad release number");
            entry.marker = true;
        } else {
            return Fail("expected a \"file\" or \"marker\" line");
        }
        entry.release = static_cast<std::int32_t>(release);
        entry.size = static_cast<std::int32_t>(size);
        const std::string_view name = reader.Rest();
        std::string what;
        if (!CheckManifestName(name, what)) return Fail(what);
        entry.name.assign(name);

        if (entry.release > manifest.version) return Fail("release is above the manifest's version");
        if (entry.release < currentRelease) return Fail("releases must come in rising order");
        if (entry.release != currentRelease) {
            currentRelease = entry.release;
            namesOfRelease.clear();
        }
        if (!namesOfRelease.insert(FoldCase(entry.name)).second)
            return Fail("\"" + Shown(entry.name) + "\" is listed twice in release " + std::to_string(entry.release));
        if (!entry.marker && IsGameExecutableName(entry.name.c_str())) lastGameExecutable = manifest.entries.size();
        manifest.entries.push_back(std::move(entry));
        return true;
    }

    bool Finish() {
        // With releases in rising order the last entry has the highest number, so looking at it
        // suffices: version 7 whose last entry belongs to release 6 is refused.
        if (manifest.entries.empty() || manifest.entries.back().release != manifest.version) {
            reason = "manifest lists no entry of its own release " + std::to_string(manifest.version);
            return false;
        }
        // Without a listed game executable there is nothing to compare, and the digest of the game
        // line stands as given.
        if (lastGameExecutable != SIZE_MAX &&
            manifest.entries[lastGameExecutable].sha256 != manifest.gameExecutable) {
            reason = "manifest's game executable digest is not that of its last listed game executable";
            return false;
        }
        return true;
    }
};

}  // namespace

// Folds the letters A to Z alone and leaves other bytes as they are, so the result does not depend
// on the locale.
std::string FoldCase(std::string_view text) {
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

bool CheckManifestName(std::string_view name, std::string& what) {
    if (name.size() > kMaxNameLength) {
        what = "name is longer than 79 bytes";
        return false;
    }
    if (name.find('/') != std::string_view::npos) {
        what = "name holds a slash (directories are separated by backslashes)";
        return false;
    }
    const std::string text(name);
    const NameVerdict verdict = CheckListedName(text.c_str());
    if (verdict != NameVerdict::Accepted) {
        what = std::string("name refused by the launcher: ") + DescribeNameVerdict(verdict);
        return false;
    }
    return true;
}

std::string ManifestFileName(std::int32_t version) { return "release-" + std::to_string(version) + ".manifest"; }

bool IsGameExecutableName(const char* name) {
    // Patch archives are ruled out first, so that neither test below can take one for the
    // executable.
    if (IsPatchArchive(name)) return false;
    if (RuleForFile(name) == FileRule::GameExecutable) return true;
    return FoldCase(name) == "_____brask.exe";
}

std::string FormatManifestBody(const ReleaseManifest& manifest) {
    std::string text = std::string(kManifestHeader) + "\n";
    text += "version " + std::to_string(manifest.version) + "\n";
    text += "game " + DigestHex(manifest.gameExecutable) + "\n";
    if (manifest.hasTree) text += "tree " + DigestHex(manifest.tree) + "\n";
    if (manifest.nextKey) text += "next-key " + PublicKeyHex(*manifest.nextKey) + "\n";
    for (const ManifestEntry& entry : manifest.entries) {
        if (entry.marker) {
            text += "marker " + std::to_string(entry.release) + " " + entry.name + "\n";
        } else {
            text += "file " + std::to_string(entry.release) + " " + std::to_string(entry.size) + " " +
                    DigestHex(entry.sha256) + " " + entry.name + "\n";
        }
    }
    return text;
}

bool SplitSignedManifest(const std::uint8_t* bytes, std::size_t size, std::size_t& bodySize, Signature& signature,
                         std::string& reason) {
    return SplitSignedText("manifest", kMaxManifestSize, bytes, size, bodySize, signature, reason);
}

bool ParseManifestBody(const char* text, std::size_t size, ReleaseManifest& manifest, std::string& reason) {
    manifest = ReleaseManifest();
    BodyParser parser{manifest, reason};
    const bool read = ForEachLine(text, size, "manifest", reason, [&](std::string_view line, int number) {
        parser.lineNumber = number;
        bool good = false;
        switch (parser.lineNumber) {
            case 1: good = parser.Header(line); break;
            case 2: good = parser.Version(line); break;
            case 3: good = parser.Game(line); break;
            case 4:
                good = line.substr(0, 5) == "tree " ? parser.Tree(line) : parser.Entry(line);
                break;
            default: good = parser.Entry(line); break;
        }
        return good;
    });
    if (!read) return false;
    if (parser.lineNumber < 3) {
        reason = "manifest ends before its version and game lines";
        return false;
    }
    return parser.Finish();
}

bool ReadSignedManifest(ReleaseCrypto& crypto, const PublicKey& key, const std::uint8_t* bytes, std::size_t size,
                        ReleaseManifest& manifest, std::string& reason) {
    std::size_t bodySize = 0;
    if (!VerifySignedText(crypto, key, "manifest", kMaxManifestSize, bytes, size, bodySize, reason)) return false;
    return ParseManifestBody(reinterpret_cast<const char*>(bytes), bodySize, manifest, reason);
}

bool MatchFileList(const ReleaseManifest& manifest, std::int32_t installedVersion, std::int32_t replyVersion,
                   const UpdateFileEntry* list, std::size_t count, VerifiedRelease& verified, std::string& reason) {
    verified = VerifiedRelease();
    if (manifest.version != replyVersion) {
        reason = "manifest is of release " + std::to_string(manifest.version) + ", the server offers " +
                 std::to_string(replyVersion);
        return false;
    }
    if (replyVersion <= installedVersion) {
        reason = "release " + std::to_string(replyVersion) + " is not newer than the installed " +
                 std::to_string(installedVersion);
        return false;
    }
    std::vector<const ManifestEntry*> expected;
    for (const ManifestEntry& entry : manifest.entries)
        if (entry.release > installedVersion) expected.push_back(&entry);

    auto listedName = [&](std::size_t i) { return std::string_view(list[i].szName, strnlen(list[i].szName, kFileNameSize)); };
    const std::size_t common = count < expected.size() ? count : expected.size();
    for (std::size_t i = 0; i < common; ++i) {
        const ManifestEntry& want = *expected[i];
        const std::string_view name = listedName(i);
        const std::int32_t size = list[i].nSize;
        if (name != want.name) {
            reason = "entry " + std::to_string(i) + " is \"" + Shown(name) + "\", the signed release has \"" +
                     Shown(want.name) + "\"";
            return false;
        }
        if (size != want.size) {
            reason = "entry " + std::to_string(i) + " \"" + Shown(name) + "\" is listed with " + std::to_string(size) +
                     " bytes, signed with " + std::to_string(want.size);
            return false;
        }
    }
    if (count < expected.size()) {
        reason = "entry " + std::to_string(count) + " \"" + Shown(expected[count]->name) +
                 "\" of the signed release is not listed (" + std::to_string(count) + " of " +
                 std::to_string(expected.size()) + " entries)";
        return false;
    }
    if (count > expected.size()) {
        reason = "entry " + std::to_string(expected.size()) + " \"" + Shown(listedName(expected.size())) +
                 "\" is not in the signed release (" + std::to_string(count) + " listed, " +
                 std::to_string(expected.size()) + " signed)";
        return false;
    }
    verified.version = manifest.version;
    verified.gameExecutable = manifest.gameExecutable;
    verified.nextKey = manifest.nextKey;
    verified.files.reserve(count);
    for (const ManifestEntry* entry : expected) verified.files.push_back(ExpectedFile{entry->marker, entry->size, entry->sha256});
    return true;
}

bool CheckRelease(ReleaseCrypto& crypto, const PublicKey& key, const std::uint8_t* manifest, std::size_t size,
                  std::int32_t installedVersion, std::int32_t replyVersion, const UpdateFileEntry* list,
                  std::size_t count, VerifiedRelease& verified, std::string& reason) {
    // Text and vectors grow with the input, so running out of memory is turned into a refusal
    // here. The && keeps an unverified manifest from reaching MatchFileList.
    try {
        ReleaseManifest parsed;
        return ReadSignedManifest(crypto, key, manifest, size, parsed, reason) &&
               MatchFileList(parsed, installedVersion, replyVersion, list, count, verified, reason);
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
        return false;
    }
}

bool CheckFile(ReleaseCrypto& crypto, const char* path, const char* name, std::int64_t expectedSize,
               const Sha256Digest& expected, std::string& reason) {
    Sha256Digest digest{};
    std::int64_t size = 0;
    std::string why;
    const bool hashed = Sha256OfFile(crypto, path, digest, size, why);
    return CheckDigest(name, hashed ? nullptr : why.c_str(), size, expectedSize, digest, expected, reason);
}

bool CheckDigest(const char* name, const char* unreadable, std::int64_t size, std::int64_t expectedSize,
                 const Sha256Digest& digest, const Sha256Digest& expected, std::string& reason) {
    if (unreadable != nullptr) {
        reason = Shown(name) + ": " + unreadable;
        return false;
    }
    if (expectedSize >= 0 && size != expectedSize) {
        reason = Shown(name) + ": " + std::to_string(size) + " bytes, the signed release has " +
                 std::to_string(expectedSize);
        return false;
    }
    if (digest != expected) {
        reason = Shown(name) + ": SHA-256 differs from the signed release";
        return false;
    }
    return true;
}

}  // namespace quiv::release
