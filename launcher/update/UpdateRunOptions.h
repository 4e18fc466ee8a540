#pragma once
// What an update run is told when it is made, and keeps unchanged.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/GameFiles.h"
#include "update/ReleaseCrypto.h"

namespace quiv {

struct UpdateRunOptions {
    // The launcher's own executable, never a file the server may replace.
    std::string launcherExecutable = files::kLauncherExecutable;
    // The command line's game argument; -1: none, and the game is not started
    // by the run itself.
    std::int32_t gameArgument = -1;
    // A transfer that receives nothing for this long has lost its connection.
    std::uint32_t receiveTimeoutMs = 100000;
    // The publisher's public key, in the form QUIV_RELEASE_PUBLIC_KEY takes.
    // Empty: releases are taken as the servers give them. Otherwise every
    // update must match the signed release manifest, and the game starts only
    // as the last checked release left it.
    std::string releasePublicKey;
    // Makes the cryptography of those checks, one object for each thread
    // that checks.
    std::function<std::unique_ptr<release::ReleaseCrypto>()> makeCrypto;
    // The wall clock in seconds since 1970-01-01 UTC, which the statement of
    // the latest release is held against; none: the system's.
    std::function<std::int64_t()> clock;
};

}  // namespace quiv
