#include "update/Packets.h"

#include <cstring>

#include "update/UpdateMessages.h"

namespace quiv {

void PacketSizes::Reset() {
    for (std::int32_t& size : m_sizes) size = -1;
}

void PacketSizes::Set(std::uint16_t id, std::int32_t size) {
    if (id < kPacketIdCount) m_sizes[id] = size;
}

std::int32_t PacketSizes::Lookup(std::uint16_t id) const {
    if (id >= kPacketIdCount) return -1;
    const std::int32_t size = m_sizes[id];
    if (size < static_cast<std::int32_t>(kPacketHeaderSize) || size > static_cast<std::int32_t>(kMaxPacketSize))
        return -1;
    return size;
}

void FillLauncherPacketSizes(PacketSizes& table) {
    table.Reset();
    table.Set(PKT_VERSION_CHECK, static_cast<std::int32_t>(kVersionCheckReplySize));
    table.Set(PKT_FILE_LIST, static_cast<std::int32_t>(kFileListPacketSize));
}

const PacketSizes& LauncherPacketSizes() {
    static const PacketSizes table = [] {
        PacketSizes sizes;
        FillLauncherPacketSizes(sizes);
        return sizes;
    }();
    return table;
}

std::size_t FinishCut(std::uint8_t* buffer, std::size_t position, std::size_t remaining) {
    // The ranges overlap when remaining exceeds position, hence memmove: with position 10 and
    // remaining 30, bytes 10 to 39 move to 0 to 29.
    if (position > 0 && remaining > 0) std::memmove(buffer, buffer + position, remaining);
    return remaining;
}

}  // namespace quiv
