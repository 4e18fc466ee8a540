/*
 * Converts records between memory and their 276 bytes on disk, and settles how entry names are
 * stored and compared. The encoder and decoder place fields by the offset constants and go through
 * the byte-wise 32-bit helpers, so the file layout does not depend on the host's byte order. Sizes
 * and kinds are signed in memory and cross as the same 32 bits.
 */
#include "archive/EntryRecord.h"

#include <cstring>

void EntryRecord::SetName(const char* text) {
    std::memset(name, 0, sizeof name);
    if (text == nullptr) return;
    std::size_t length = std::strlen(text);
    // Cutting at 255 bytes leaves the last byte of the cleared field as the terminator.
    if (length > quiv::archive::kMaxNameLength) length = quiv::archive::kMaxNameLength;
    std::memcpy(name, text, length);
}

namespace quiv::archive {

void StoreLE32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

std::uint32_t LoadLE32(const std::uint8_t* at) {
    // Widening before the shift keeps a high byte such as 0x80 from being shifted into the sign
    // bit of an int.
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
           std::uint32_t{at[3]} << 24;
}

void EncodeRecord(const EntryRecord& record, std::uint8_t* bytes) {
    StoreLE32(bytes + kKindField, static_cast<std::uint32_t>(record.kind));
    std::memcpy(bytes + kNameField, record.name, kNameSize);
    StoreLE32(bytes + kStoredSizeField, static_cast<std::uint32_t>(record.storedSize));
    StoreLE32(bytes + kUnpackedSizeField, static_cast<std::uint32_t>(record.unpackedSize));
    StoreLE32(bytes + kFirstChildField, record.firstChild);
    StoreLE32(bytes + kNextField, record.next);
}

bool DecodeRecord(const std::uint8_t* bytes, EntryRecord& record) {
    // Checked before anything is copied, so a refused record leaves the caller's one untouched,
    // and a decoded name can be read as a C string.
    if (std::memchr(bytes + kNameField, 0, kNameSize) == nullptr) return false;
    record.kind = static_cast<std::int32_t>(LoadLE32(bytes + kKindField));
    std::memcpy(record.name, bytes + kNameField, kNameSize);
    record.storedSize = static_cast<std::int32_t>(LoadLE32(bytes + kStoredSizeField));
    record.unpackedSize = static_cast<std::int32_t>(LoadLE32(bytes + kUnpackedSizeField));
    record.firstChild = LoadLE32(bytes + kFirstChildField);
    record.next = LoadLE32(bytes + kNextField);
    return true;
}

namespace {
char FoldByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool NamesEqual(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (FoldByte(*a) != FoldByte(*b)) return false;
        if (*a == '\0') return true;
    }
}

std::string FoldedName(const char* name) {
    std::string folded(name);
    for (char& c : folded) c = FoldByte(c);
    return folded;
}

bool IsValidEntryName(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

}  // namespace quiv::archive
