#pragma once
// The connection to the update server as the update run sees it: packets
// queued for sending, received packets taken one by one, and a stop.
// User-interface thread only.

#include <cstdint>

#include "update/PacketQueue.h"

namespace quiv {

class UpdateLink {
public:
    virtual ~UpdateLink() = default;
    virtual bool QueueSend(std::uint8_t* packet, std::uint32_t length) = 0;
    virtual bool TakeReceived(PacketSlot& slot) = 0;
    virtual bool Stop() = 0;
};

}  // namespace quiv
