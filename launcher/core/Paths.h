#pragma once
// File paths of the launcher: the base directory, a backslash and a name.

#include <cstddef>

namespace quiv {

// Writes "directory\name" into out (size bytes with the terminator). False,
// with out empty, when the path does not fit: a cut path could name another
// file, so callers treat it as a failure.
bool JoinPath(const char* directory, const char* name, char* out, std::size_t size);

template <std::size_t N>
bool JoinPath(const char* directory, const char* name, char (&out)[N]) {
    return JoinPath(directory, name, out, N);
}

}  // namespace quiv
