#pragma once
// The publisher's public key this launcher checks releases against: the build
// setting QUIV_RELEASE_PUBLIC_KEY, or empty.

namespace quiv {
const char* LauncherReleaseKey();
}
