#pragma once
// A fixed ring of whole packets with its own lock. Nothing is allocated per
// packet: the slots live inside the object, which lives in static storage.

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "update/Packets.h"

struct PacketSlot {
    std::uint32_t length;
    std::uint8_t data[quiv::kMaxPacketSize];
};

class CPacketQueue {
public:
    static constexpr std::uint32_t kSlotCount = 2048;

    CPacketQueue() = default;
    CPacketQueue(const CPacketQueue&) = delete;
    CPacketQueue& operator=(const CPacketQueue&) = delete;

    // Appends a copy of one packet; false when the queue is full or the packet
    // does not fit a slot. With a sequence counter (the send queue), the
    // counter's value is first written into bytes 4 to 7 of the caller's
    // packet and the counter advances; both happen under the lock, so the
    // numbers follow the order of the queue.
    bool Append(std::uint8_t* packet, std::size_t length, std::uint32_t* sequenceCounter = nullptr);
    bool Append(const std::uint8_t* packet, std::size_t length);

    // Moves the oldest packet out into slot; false when the queue is empty.
    bool Take(PacketSlot& slot);

    std::uint32_t Count() const;

private:
    mutable std::mutex m_lock;
    std::uint32_t m_readIndex = 0;   // guarded by m_lock
    std::uint32_t m_writeIndex = 0;  // guarded by m_lock
    std::uint32_t m_count = 0;       // guarded by m_lock
    PacketSlot m_slots[kSlotCount];  // guarded by m_lock
};
