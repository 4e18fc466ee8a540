/*
 * Joins a directory and a name with a backslash, treating null as empty.
 */
#include "core/Paths.h"

#include <cstdio>

namespace quiv {

bool JoinPath(const char* directory, const char* name, char* out, std::size_t size) {
    if (size == 0) return false;
    const int length = std::snprintf(out, size, "%s\\%s", directory ? directory : "", name ? name : "");
    // snprintf returns the uncut length, so a length equal to size already means the terminator
    // displaced a character.
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace quiv
