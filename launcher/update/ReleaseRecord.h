#pragma once
// The launcher's record of the last checked release ("VeltoBrask.release"
// beside the settings file): the release, the SHA-256 of the game executable
// it left, the HTTP host the release came from (where the statement of the
// latest release is read on later runs), and after a change of the
// publisher's key the chain of keys, so that releases are checked with the
// newest. Written in the line style of the signed texts, unsigned: whoever can
// write it can write the game executable too.
//
//   version 347
//   game <64 hexadecimal digits>
//   host 127.0.0.1 8080           (optional: the reply's HTTP host and port value)
//   key <130 hexadecimal digits>  (none, or two and more: the launcher's own
//   key <130 hexadecimal digits>   key first, each next key after it)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/ReleaseCrypto.h"

namespace quiv::release {

// A larger record is damaged.
constexpr std::size_t kMaxReleaseRecordSize = 4096;
// Keys kept in the chain; older ones are dropped (a launcher built with one
// of those then checks with its own key again).
constexpr std::size_t kMaxRecordedKeys = 16;

struct ReleaseRecord {
    std::int32_t version = 0;
    Sha256Digest gameExecutable{};
    std::string httpHost;  // empty: not recorded
    std::int32_t httpPortValue = 0;
    std::vector<PublicKey> keys;  // empty, or the chain from a built-in key to the one in use
};

std::string FormatReleaseRecord(const ReleaseRecord& record);
bool ParseReleaseRecord(const char* text, std::size_t size, ReleaseRecord& record, std::string& reason);

// Whether a host from the update server's reply can be recorded: 1 to 39
// bytes of printable ASCII without spaces.
bool IsRecordableHost(const std::string& host);

// The key releases are checked with: the last of the recorded chain when the
// launcher's own key is in it (the launcher is as old as the chain's start or
// older), else the launcher's own (no chain, or a launcher built after it).
PublicKey KeyInUse(const PublicKey& builtIn, const std::vector<PublicKey>& chain);

// The chain to record once a release checked with KeyInUse(builtIn, chain)
// is installed: unchanged, or grown by the release's next key.
std::vector<PublicKey> ChainAfter(const PublicKey& builtIn, const std::vector<PublicKey>& chain,
                                  const std::optional<PublicKey>& nextKey);

}  // namespace quiv::release
