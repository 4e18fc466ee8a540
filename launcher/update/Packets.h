#pragma once
// Packets of the update-server link: the 8-byte header every packet starts
// with, the table of packet sizes by id that the receiving side frames by, and
// the framing itself, which cuts whole packets out of a receive buffer.
// Portable: used by the launcher's link and by the reference update server.

#include <cstddef>
#include <cstdint>

namespace quiv {

constexpr std::uint16_t PKT_VERSION_CHECK = 95;
constexpr std::uint16_t PKT_FILE_LIST = 151;

constexpr std::size_t kPacketHeaderSize = 8;
constexpr std::size_t kMaxPacketSize = 4096;    // a queue slot's capacity
constexpr int kPacketIdCount = 512;

// The link's receive buffer holds the carry-over followed by one receive of
// at most kReceiveChunk bytes.
constexpr std::size_t kReceiveBufferSize = 8192;
constexpr std::size_t kReceiveChunk = 4096;

inline std::uint16_t ReadU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
inline std::int32_t ReadI32(const std::uint8_t* p) { return static_cast<std::int32_t>(ReadU32(p)); }
inline void WriteU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void WriteU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void WriteI32(std::uint8_t* p, std::int32_t v) { WriteU32(p, static_cast<std::uint32_t>(v)); }

struct PacketHeader {
    std::uint16_t id = 0;
    std::uint16_t size = 0;      // header included; the receiver does not rely on it
    std::uint32_t sequence = 0;  // stamped by the sender's queue
};

inline PacketHeader ReadPacketHeader(const std::uint8_t* p) {
    return PacketHeader{ReadU16(p), ReadU16(p + 2), ReadU32(p + 4)};
}
inline void WritePacketHeader(std::uint8_t* p, const PacketHeader& h) {
    WriteU16(p, h.id);
    WriteU16(p + 2, h.size);
    WriteU32(p + 4, h.sequence);
}

// Sizes by packet id; -1 means the id has no known size, and so do ids of 512
// and above.
class PacketSizes {
public:
    PacketSizes() { Reset(); }
    void Reset();  // every entry -1
    void Set(std::uint16_t id, std::int32_t size);
    // The size of a packet with this id, or -1. A size that could never be cut
    // (shorter than the header, longer than a queue slot) counts as unknown,
    // so a bad entry cannot stall or overrun the framing.
    std::int32_t Lookup(std::uint16_t id) const;

private:
    std::int32_t m_sizes[kPacketIdCount];
};

// Enters the sizes of the packets the launcher receives (every other id -1).
void FillLauncherPacketSizes(PacketSizes& table);

// The launcher's table, made once on first use and never changed.
const PacketSizes& LauncherPacketSizes();

// Cuts the whole packets at the start of buffer[0, length) and hands each one
// to sink(data, size), in order. Stops at an incomplete packet, at an id of
// unknown size, and, after the first packet, when fewer than a header's bytes
// remain. Moves what is left to the start of the buffer and returns its length
// (the carry-over).
template <typename Sink>
std::size_t CutPackets(std::uint8_t* buffer, std::size_t length, const PacketSizes& sizes, Sink&& sink);

// Whether a carry-over still leaves room for a full receive behind it. When
// it does not, the framing is blocked for good (an id of unknown size) and
// the link has to close before the next receive could overflow the buffer.
inline bool CarryOverLeavesRoom(std::size_t carryOver) {
    return carryOver <= kReceiveBufferSize - kReceiveChunk;
}

// --- implementation of the template -------------------------------------

std::size_t FinishCut(std::uint8_t* buffer, std::size_t position, std::size_t remaining);

template <typename Sink>
std::size_t CutPackets(std::uint8_t* buffer, std::size_t length, const PacketSizes& sizes, Sink&& sink) {
    std::size_t position = 0;
    std::size_t remaining = length;
    // The first packet is looked at whatever the byte count; an id needs two.
    if (remaining < 2) return FinishCut(buffer, position, remaining);
    for (;;) {
        const std::int32_t size = sizes.Lookup(ReadU16(buffer + position));
        if (size < 0 || remaining < static_cast<std::size_t>(size)) break;
        sink(static_cast<const std::uint8_t*>(buffer + position), static_cast<std::size_t>(size));
        position += static_cast<std::size_t>(size);
        remaining -= static_cast<std::size_t>(size);
        if (remaining < kPacketHeaderSize) break;
    }
    return FinishCut(buffer, position, remaining);
}

}  // namespace quiv
