/*
 * Holds packets in a fixed ring of slots and gives them back oldest first, under one lock. Append
 * and Take each advance their own index, wrapping at kSlotCount; m_count tells a full ring from an
 * empty one, where the indexes are equal alike.
 */
#include "update/PacketQueue.h"

#include <cstring>

bool CPacketQueue::Append(std::uint8_t* packet, std::size_t length, std::uint32_t* sequenceCounter) {
    if (length > quiv::kMaxPacketSize) return false;
    if (sequenceCounter != nullptr && length < quiv::kPacketHeaderSize) return false;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_count >= kSlotCount) return false;
    // Numbered only once a slot is certain, so a refused packet uses up no number.
    if (sequenceCounter != nullptr) quiv::WriteU32(packet + 4, (*sequenceCounter)++);
    PacketSlot& slot = m_slots[m_writeIndex];
    m_writeIndex = (m_writeIndex + 1) % kSlotCount;
    slot.length = static_cast<std::uint32_t>(length);
    std::memcpy(slot.data, packet, length);
    ++m_count;
    return true;
}

bool CPacketQueue::Append(const std::uint8_t* packet, std::size_t length) {
    // The cast is sound because a null counter skips the only write to the packet.
    return Append(const_cast<std::uint8_t*>(packet), length, nullptr);
}

bool CPacketQueue::Take(PacketSlot& slot) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_count == 0) return false;
    const PacketSlot& oldest = m_slots[m_readIndex];
    m_readIndex = (m_readIndex + 1) % kSlotCount;
    --m_count;
    slot.length = oldest.length;
    std::memcpy(slot.data, oldest.data, oldest.length);
    return true;
}

std::uint32_t CPacketQueue::Count() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_count;
}
