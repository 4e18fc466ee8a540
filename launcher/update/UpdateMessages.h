#pragma once
// The three packets of the version check: the launcher's request, the
// server's reply and the file-list message, built and read at their fixed
// offsets (little-endian). Both sides use these.

#include <cstddef>
#include <cstdint>

#include "update/Packets.h"

// The launcher's copy of one listed file: a NUL-terminated name relative to
// the game directory (backslash separated) and its size; size 0 marks a
// version marker rather than a file.
struct UpdateFileEntry {
    char szName[80];
    std::int32_t nSize;
};
static_assert(sizeof(UpdateFileEntry) == 84, "UpdateFileEntry is an 80-byte name and a 32-bit size");

namespace quiv {

constexpr std::size_t kVersionCheckRequestSize = 12;
constexpr std::size_t kVersionCheckReplySize = 84;
constexpr std::size_t kFileListPacketSize = 428;
constexpr std::size_t kHttpHostSize = 40;
constexpr std::size_t kFileNameSize = 80;
constexpr int kEntriesPerFileList = 5;
constexpr int kReplyExtraCount = 6;

// File counts with a meaning of their own.
constexpr std::int32_t kFileCountCurrent = 0;
constexpr std::int32_t kFileCountRefused = 1000000;

struct VersionCheckReply {
    std::int32_t serverVersion = 0;
    char httpHost[kHttpHostSize] = {};  // always NUL-terminated once read
    std::int32_t extra[kReplyExtraCount] = {};
    std::int32_t httpPortValue = 0;
    std::int32_t fileCount = 0;
};

// The sequence number is left 0 for the send queue to stamp.
void BuildVersionCheckRequest(std::int32_t installedVersion, std::uint8_t (&packet)[kVersionCheckRequestSize]);
std::int32_t ReadVersionCheckRequest(const std::uint8_t* packet);

void BuildVersionCheckReply(const VersionCheckReply& reply, std::uint8_t (&packet)[kVersionCheckReplySize]);
// A host without a NUL within its 40 bytes is cut to 39 characters.
VersionCheckReply ReadVersionCheckReply(const std::uint8_t* packet);

// Entries beyond count are sent as empty names of size 0.
void BuildFileListPacket(const UpdateFileEntry* entries, int count, std::uint8_t (&packet)[kFileListPacketSize]);
// A name without a NUL within its 80 bytes cannot be told apart from a cut-off
// one, so it is read as an empty name, which the name check refuses.
void ReadFileListPacket(const std::uint8_t* packet, UpdateFileEntry (&entries)[kEntriesPerFileList]);

}  // namespace quiv
