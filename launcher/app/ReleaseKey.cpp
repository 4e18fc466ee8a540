#include "app/ReleaseKey.h"

#include "QuivBuildConfig.h"

namespace quiv {

// A test program of the launcher may be built with a key of its own.
const char* LauncherReleaseKey() {
#ifdef QUIV_LAUNCHER_RELEASE_KEY
    return QUIV_LAUNCHER_RELEASE_KEY;
#else
    return build::kReleasePublicKey;
#endif
}

}  // namespace quiv
