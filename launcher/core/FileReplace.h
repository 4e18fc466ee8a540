#pragma once
// Replacing a file in one step, so that a crash or power loss leaves either
// the old content or the new one, never neither.

#include <cstdio>

namespace quiv {

// Pushes what the C library has written to the file down to the disk.
bool FlushToDisk(std::FILE* file);

// Moves `from` over `to`, replacing an existing `to` atomically, and waits
// until the move is on disk.
bool ReplaceFileAtomically(const char* from, const char* to);

}  // namespace quiv
