#pragma once
// The message-slot texts the update code shows, expanded with exactly the
// arguments their use names. Slot texts come from the archive, which a patch
// can replace, so they are outside input: a conversion that does not match
// the given arguments is printed as it stands, never read from memory.

#include <cstddef>
#include <cstdint>

namespace quiv {

// A slot used "without arguments": "%%" becomes "%".
void ExpandSlot(const char* slot, char* out, std::size_t size);
// A slot used with one file name (a string).
void ExpandSlotWithName(const char* slot, const char* name, char* out, std::size_t size);
// Slots 4 to 7 joined by "%s \r\n %s \r\n %s \r\n %s " into one template of at
// most 511 characters, expanded with the file name and the WinInet error code.
void ExpandInternetError(const char* const (&slots)[4], const char* name, std::uint32_t error, char* out,
                         std::size_t size);

}  // namespace quiv
