/*
 * Turns the version-check messages into fixed-size packets and back. Each builder writes the
 * header and then its fields at set offsets, and the matching reader takes them from the same
 * offsets. The readers look at neither packet id nor length, so the caller must check both first,
 * as DrainReceived does. Nothing is kept between calls.
 */
#include "update/UpdateMessages.h"

#include <cstring>

namespace quiv {
namespace {

constexpr std::size_t kNameOffset = 8;
// The sizes follow all five names rather than sitting beside them: 8 + 80 * 5 = 408, and five
// 4-byte sizes end at 428, the packet size.
constexpr std::size_t kSizeOffset = kNameOffset + kFileNameSize * kEntriesPerFileList;  // 408

// Copies a fixed-width text field; true when it held a NUL.
bool CopyTextField(char* out, const std::uint8_t* field, std::size_t width) {
    const void* nul = std::memchr(field, 0, width);
    // Without a NUL the last byte is given up for the terminator, so the memset below has at least
    // one byte to clear.
    const std::size_t length = nul ? static_cast<const std::uint8_t*>(nul) - field : width - 1;
    std::memcpy(out, field, length);
    std::memset(out + length, 0, width - length);
    return nul != nullptr;
}

// Writes text into a fixed-width field, cut so that a NUL always ends it.
void PutTextField(std::uint8_t* field, const char* text, std::size_t width) {
    // Writes no NUL itself: the field must already be zeroed, which the builders do by clearing
    // the whole packet first.
    std::memcpy(field, text, strnlen(text, width - 1));
}

}  // namespace

void BuildVersionCheckRequest(std::int32_t installedVersion, std::uint8_t (&packet)[kVersionCheckRequestSize]) {
    WritePacketHeader(packet, PacketHeader{PKT_VERSION_CHECK, kVersionCheckRequestSize, 0});
    WriteI32(packet + 8, installedVersion);
}

std::int32_t ReadVersionCheckRequest(const std::uint8_t* packet) { return ReadI32(packet + 8); }

void BuildVersionCheckReply(const VersionCheckReply& reply, std::uint8_t (&packet)[kVersionCheckReplySize]) {
    std::memset(packet, 0, sizeof packet);
    WritePacketHeader(packet, PacketHeader{PKT_VERSION_CHECK, kVersionCheckReplySize, 0});
    WriteI32(packet + 8, reply.serverVersion);
    PutTextField(packet + 12, reply.httpHost, kHttpHostSize);
    for (int i = 0; i < kReplyExtraCount; ++i) WriteI32(packet + 52 + 4 * i, reply.extra[i]);
    WriteI32(packet + 76, reply.httpPortValue);
    WriteI32(packet + 80, reply.fileCount);
}

VersionCheckReply ReadVersionCheckReply(const std::uint8_t* packet) {
    VersionCheckReply reply;
    reply.serverVersion = ReadI32(packet + 8);
    CopyTextField(reply.httpHost, packet + 12, kHttpHostSize);
    for (int i = 0; i < kReplyExtraCount; ++i) reply.extra[i] = ReadI32(packet + 52 + 4 * i);
    reply.httpPortValue = ReadI32(packet + 76);
    reply.fileCount = ReadI32(packet + 80);
    return reply;
}

void BuildFileListPacket(const UpdateFileEntry* entries, int count, std::uint8_t (&packet)[kFileListPacketSize]) {
    std::memset(packet, 0, sizeof packet);
    WritePacketHeader(packet, PacketHeader{PKT_FILE_LIST, kFileListPacketSize, 0});
    // Entries past the fifth are ignored, so a longer list takes one call per five entries.
    for (int k = 0; k < kEntriesPerFileList && k < count; ++k) {
        PutTextField(packet + kNameOffset + kFileNameSize * k, entries[k].szName, kFileNameSize);
        WriteI32(packet + kSizeOffset + 4 * k, entries[k].nSize);
    }
}

void ReadFileListPacket(const std::uint8_t* packet, UpdateFileEntry (&entries)[kEntriesPerFileList]) {
    for (int k = 0; k < kEntriesPerFileList; ++k) {
        UpdateFileEntry& entry = entries[k];
        // The cut name is already in the entry at this point and has to be wiped; the size is
        // still read.
        if (!CopyTextField(entry.szName, packet + kNameOffset + kFileNameSize * k, kFileNameSize))
            std::memset(entry.szName, 0, sizeof entry.szName);
        entry.nSize = ReadI32(packet + kSizeOffset + 4 * k);
    }
}

}  // namespace quiv
