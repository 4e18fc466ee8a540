#pragma once
// The on-disk layout of an archive: a 12-byte signature followed by 276-byte
// records, each file record followed by its zlib stream. All integers are
// 32-bit little-endian; offsets count from the start of the file and stay
// below 2 GiB because they pass through the C stream position functions.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quiv::archive {

constexpr char kSignature[] = "SFILESYSTEM";  // 11 letters and the terminator
constexpr std::uint32_t kSignatureSize = 12;
constexpr std::uint32_t kRecordSize = 276;
constexpr std::uint32_t kRootOffset = kSignatureSize;  // the root's "." record
constexpr std::uint32_t kEmptyArchiveSize = kSignatureSize + kRecordSize;
constexpr std::size_t kNameSize = 256;  // a name of at most 255 bytes and its terminator
constexpr std::size_t kMaxNameLength = kNameSize - 1;
constexpr std::uint32_t kMaxFileSize = 0x7FFFFFFF;

constexpr std::int32_t kKindDirectory = 0;  // also every "." and ".." record
constexpr std::int32_t kKindFile = 1;

// A zlib stream cannot inflate to more than this many bytes per stored byte;
// a record that claims more is damaged.
constexpr std::int64_t kMaxInflateRatio = 1032;

// Offsets of the fields inside a record.
constexpr std::uint32_t kKindField = 0;
constexpr std::uint32_t kNameField = 4;
constexpr std::uint32_t kStoredSizeField = 260;
constexpr std::uint32_t kUnpackedSizeField = 264;
constexpr std::uint32_t kFirstChildField = 268;
constexpr std::uint32_t kNextField = 272;

}  // namespace quiv::archive

// One record, as it is kept in memory. `name` is zero-terminated; the bytes
// after the terminator are zero in every record this code writes.
struct EntryRecord {
    std::int32_t kind = 0;
    char name[quiv::archive::kNameSize] = {};
    std::int32_t storedSize = 0;
    std::int32_t unpackedSize = 0;
    std::uint32_t firstChild = 0;
    std::uint32_t next = 0;

    // Stores `text` cut to 255 bytes, zero-filling the rest of the field.
    void SetName(const char* text);
};
static_assert(sizeof(EntryRecord) == quiv::archive::kRecordSize, "EntryRecord is the 276-byte record");

namespace quiv::archive {

// Both work on kRecordSize bytes.
void EncodeRecord(const EntryRecord& record, std::uint8_t* bytes);
// False when the name field holds no terminator; the record is then damaged.
bool DecodeRecord(const std::uint8_t* bytes, EntryRecord& record);

void StoreLE32(std::uint8_t* at, std::uint32_t value);
std::uint32_t LoadLE32(const std::uint8_t* at);

// Names compare case-insensitively over A-Z and a-z only, exactly otherwise,
// whatever code page the bytes belong to.
bool NamesEqual(const char* a, const char* b);
// A key that is equal for exactly the names NamesEqual takes as equal.
std::string FoldedName(const char* name);

// True for the names a new entry may take: not empty, no slash or backslash,
// and neither "." nor "..", which head every listing.
bool IsValidEntryName(const char* name);

}  // namespace quiv::archive
