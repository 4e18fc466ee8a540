/*
 * Drives the packet framing and the packet queue directly, without a socket. The framing tests put
 * raw bytes into a receive buffer, let CutPackets take whole packets off the front and check both
 * the packets and the count of bytes left over, which decides where the next receive is written.
 * The queue tests append and take packets through one ring of fixed slots, first on one thread to
 * pin its limits, then with a producer and a consumer running at once.
 */
#include "update/PacketQueue.h"
#include "update/Packets.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The size is free of what the table says for the id, so a test can build packets that are cut
// short or unknown. Below 2 bytes there is no room for the id and only the fill remains.
Bytes Packet(std::uint16_t id, std::size_t size, std::uint8_t fill) {
    Bytes packet(size, fill);
    if (size >= 2) quiv::WriteU16(packet.data(), id);
    return packet;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Framer {
    quiv::PacketSizes sizes;
    std::uint8_t buffer[quiv::kReceiveBufferSize] = {};
    std::size_t carry = 0;
    // Copies of the cut packets. A pointer into the buffer would not do, since the next Receive
    // writes over it.
    std::vector<Bytes> packets;

    Framer() { quiv::FillLauncherPacketSizes(sizes); }

    // One receive appended behind the carry-over, then the framing.
    void Receive(const Bytes& bytes) {
        // Bounds one receive only. The caller must also keep carry low enough for a chunk to fit
        // behind it, as the overflow test does with CarryOverLeavesRoom.
        ASSERT_LE(bytes.size(), quiv::kReceiveChunk);
        // An empty vector may give a null data pointer, which memcpy must not get even for 0
        // bytes.
        if (!bytes.empty()) std::memcpy(buffer + carry, bytes.data(), bytes.size());
        // The returned count of uncut bytes becomes the offset at which the next receive is
        // appended.
        carry = quiv::CutPackets(buffer, carry + bytes.size(), sizes,
                                 [this](const std::uint8_t* p, std::size_t n) { packets.emplace_back(p, p + n); });
    }
};

// 84 and 428 are the sizes the launcher table holds for these two ids. The fills differ so that
// mixed-up bytes show in a comparison.
const Bytes kReply = Packet(quiv::PKT_VERSION_CHECK, 84, 0xA1);
const Bytes kList = Packet(quiv::PKT_FILE_LIST, 428, 0xB2);

TEST(Framing, CutsWholePacketsAndCarriesTheRest) {
    struct Case {
        const char* what;
        std::vector<Bytes> receives;
        std::vector<Bytes> expected;
        std::size_t carry;
    };
    const Bytes reply50(kReply.begin(), kReply.begin() + 50);
    const Bytes reply34(kReply.begin() + 50, kReply.end());
    const Bytes list3(kList.begin(), kList.begin() + 3);
    // In the first case 50 bytes are short of 84, so all are carried; 34 more make 84, one packet
    // is cut and the carry is 0. An unknown id gives no length to skip by, so everything from it
    // onward stays, even a whole packet behind it: 12 + 84 = 96. Id 607 must not be reduced to 95,
    // hence a carry of 84 + 84 = 168.
    const Case cases[] = {
        {"84 bytes as 50 then 34", {reply50, reply34}, {kReply}, 0},
        {"two packets and 3 bytes of a third", {Join({kReply, kList, list3})}, {kReply, kList}, 3},
        {"the rest of the third completes it", {Join({kReply, kList, list3}), Bytes(kList.begin() + 3, kList.end())},
         {kReply, kList, kList}, 0},
        {"one byte alone", {Bytes{95}}, {}, 1},
        {"remainder of 1 byte after a packet", {Join({kReply, Bytes(1, 0xFF)})}, {kReply}, 1},
        {"remainder of 7 bytes with an unknown id", {Join({kReply, Packet(300, 7, 0xEE)})}, {kReply}, 7},
        {"remainder of 7 bytes with a known id", {Join({kReply, Packet(95, 7, 0)})}, {kReply}, 7},
        {"unknown id stops the framing", {Join({Packet(96, 12, 0), kReply})}, {}, 96},
        {"id 512 or more stops it", {Join({kReply, Packet(512 + 95, 84, 0), kReply})}, {kReply}, 168},
        {"id 65535", {Join({Packet(65535, 84, 0), kReply})}, {}, 168},
        {"empty receive", {Bytes{}}, {}, 0},
    };
    for (const Case& c : cases) {
        Framer framer;
        for (const Bytes& receive : c.receives) framer.Receive(receive);
        EXPECT_EQ(c.expected, framer.packets) << c.what;
        EXPECT_EQ(c.carry, framer.carry) << c.what;
    }
}

TEST(Framing, CarryOverKeepsTheBytesAtTheStartOfTheBuffer) {
    Framer framer;
    // The 100 bytes arrive at offset 84, behind the reply. They have to be moved to offset 0 once
    // the reply is cut, because the next receive lands at buffer + carry.
    const Bytes tail(kList.begin(), kList.begin() + 100);
    framer.Receive(Join({kReply, tail}));
    ASSERT_EQ(100u, framer.carry);
    EXPECT_EQ(0, std::memcmp(framer.buffer, tail.data(), tail.size()));
}

TEST(Framing, SizesThatCouldStallOrOverrunCountAsUnknown) {
    quiv::PacketSizes sizes;
    // Both limits are tried from each side: 7 and 4097 are refused, 8 and 4096 are kept. A size of
    // 0 would cut nothing and never move forward.
    sizes.Set(1, 0);
    sizes.Set(2, 7);
    sizes.Set(3, 4097);
    sizes.Set(4, 8);
    sizes.Set(5, 4096);
    sizes.Set(600, 12);  // no entry for ids of 512 and above
    EXPECT_EQ(-1, sizes.Lookup(1));
    EXPECT_EQ(-1, sizes.Lookup(2));
    EXPECT_EQ(-1, sizes.Lookup(3));
    EXPECT_EQ(8, sizes.Lookup(4));
    EXPECT_EQ(4096, sizes.Lookup(5));
    EXPECT_EQ(-1, sizes.Lookup(600));
    // Starts with id 1, which was set to size 0 above. All 16 bytes must come back uncut and the
    // callback must not run.
    std::uint8_t buffer[16] = {1, 0};
    int seen = 0;
    EXPECT_EQ(16u, quiv::CutPackets(buffer, sizeof buffer, sizes, [&](const std::uint8_t*, std::size_t) { ++seen; }));
    EXPECT_EQ(0, seen);
}

TEST(Framing, LauncherTableKnowsOnlyTheReplyAndTheFileList) {
    quiv::PacketSizes sizes;
    quiv::FillLauncherPacketSizes(sizes);
    int known = 0;
    // Walking the whole id range catches an extra entry, which looking up the two expected ids
    // would miss.
    for (int id = 0; id < quiv::kPacketIdCount; ++id)
        if (sizes.Lookup(static_cast<std::uint16_t>(id)) != -1) ++known;
    EXPECT_EQ(2, known);
    EXPECT_EQ(84, sizes.Lookup(95));
    EXPECT_EQ(428, sizes.Lookup(151));
}

// A server that sends an id the table does not know blocks the framing for
// good; the link has to close before a receive could run past the buffer.
TEST(Framing, BlockedFramingIsCaughtBeforeTheBufferOverflows) {
    Framer framer;
    // Id 7 is not in the launcher table, so nothing is cut and each receive raises the carry by a
    // full chunk. After two the carry is two chunks and a third no longer fits, which ends the
    // loop.
    const Bytes junk = Packet(7, quiv::kReceiveChunk, 0x11);
    int receives = 0;
    while (quiv::CarryOverLeavesRoom(framer.carry)) {
        framer.Receive(junk);
        ++receives;
        ASSERT_LE(framer.carry, quiv::kReceiveBufferSize);
    }
    EXPECT_EQ(2, receives);
    EXPECT_TRUE(framer.packets.empty());
    // The exact limit: a carry that leaves just one chunk is still accepted, one byte more is not.
    EXPECT_TRUE(quiv::CarryOverLeavesRoom(quiv::kReceiveBufferSize - quiv::kReceiveChunk));
    EXPECT_FALSE(quiv::CarryOverLeavesRoom(quiv::kReceiveBufferSize - quiv::kReceiveChunk + 1));
}

TEST(PacketQueue, RefusesWhenFullAndHandsOutOldestFirst) {
    static CPacketQueue queue;  // 8 MiB: not on the stack
    // Every slot must be usable, with none kept empty to tell full from empty. The index goes to
    // offset 8, behind the header, to identify the packet later.
    for (std::uint32_t i = 0; i < CPacketQueue::kSlotCount; ++i) {
        std::uint8_t packet[12] = {};
        quiv::WriteU32(packet + 8, i);
        ASSERT_TRUE(queue.Append(packet, sizeof packet)) << i;
    }
    std::uint8_t extra[12] = {};
    EXPECT_FALSE(queue.Append(extra, sizeof extra));
    PacketSlot slot;
    ASSERT_TRUE(queue.Take(slot));
    EXPECT_EQ(0u, quiv::ReadU32(slot.data + 8));
    // One removal frees one slot and no more. This packet goes in behind the others, after the
    // ring has wrapped.
    EXPECT_TRUE(queue.Append(extra, sizeof extra));
    EXPECT_FALSE(queue.Append(extra, sizeof extra));
    // Starts at 1 because packet 0 has been taken. The unbroken run also shows that the refused
    // appends changed nothing.
    for (std::uint32_t i = 1; i < CPacketQueue::kSlotCount; ++i) {
        ASSERT_TRUE(queue.Take(slot));
        ASSERT_EQ(12u, slot.length);
        ASSERT_EQ(i, quiv::ReadU32(slot.data + 8));
    }
    ASSERT_TRUE(queue.Take(slot));  // the one appended after the first removal
    EXPECT_FALSE(queue.Take(slot));
}

TEST(PacketQueue, RefusesPacketsThatDoNotFitASlot) {
    static CPacketQueue queue;
    static std::uint8_t big[quiv::kMaxPacketSize + 1];
    EXPECT_TRUE(queue.Append(big, quiv::kMaxPacketSize));
    EXPECT_FALSE(queue.Append(big, quiv::kMaxPacketSize + 1));
    std::uint32_t sequence = 0;
    std::uint8_t tiny[4] = {};
    // The number is stored at bytes 4 to 7, so a packet needs at least 8 bytes. A refusal must not
    // use up a number, and the count stays at the one packet accepted above.
    EXPECT_FALSE(queue.Append(tiny, sizeof tiny, &sequence));  // no room for the sequence number
    EXPECT_EQ(0u, sequence);
    EXPECT_EQ(1u, queue.Count());
}

TEST(PacketQueue, SendQueueStampsSequenceNumbersFromZero) {
    static CPacketQueue queue;
    std::uint32_t sequence = 0;
    for (std::uint32_t expected = 0; expected < 3; ++expected) {
        std::uint8_t request[quiv::kVersionCheckRequestSize];
        quiv::BuildVersionCheckRequest(345, request);
        // With a counter passed in, Append writes its value into the caller's packet and then
        // advances it, so the rounds give 0, 1 and 2.
        ASSERT_TRUE(queue.Append(request, sizeof request, &sequence));
        EXPECT_EQ(expected, quiv::ReadPacketHeader(request).sequence) << "the caller's packet is stamped";
        PacketSlot slot;
        ASSERT_TRUE(queue.Take(slot));
        EXPECT_EQ(expected, quiv::ReadPacketHeader(slot.data).sequence);
        EXPECT_EQ(345, quiv::ReadVersionCheckRequest(slot.data));
    }
}

// Producer and consumer on two threads, many times around the ring: every
// packet arrives once, whole and in order.
TEST(PacketQueue, KeepsOrderAcrossThreadsAndWrapAround) {
    static CPacketQueue queue;
    constexpr std::uint32_t kPackets = 20000;
    std::thread producer([] {
        std::uint32_t sequence = 0;
        std::uint8_t packet[64];
        for (std::uint32_t i = 0; i < kPackets;) {
            // For i = 300 the fill is 0x2C and the length 8 + 300 % 56 = 28. Lengths run from 8 to
            // 63 and stay within the array.
            std::memset(packet, static_cast<int>(i & 0xFF), sizeof packet);
            // On a full queue the same i is tried again. The sequence number must stand still too,
            // or it would drift away from i.
            if (queue.Append(packet, 8 + i % 56, &sequence)) ++i;
            else std::this_thread::yield();
        }
    });
    PacketSlot slot;
    std::uint32_t next = 0;
    // Collected in a flag because a failing ASSERT would leave the test with the thread still
    // joinable, which ends the program.
    bool intact = true;
    while (next < kPackets) {
        if (!queue.Take(slot)) {
            std::this_thread::yield();
            continue;
        }
        intact = intact && slot.length == 8 + next % 56 && quiv::ReadU32(slot.data + 4) == next &&
                 slot.data[0] == (next & 0xFF);
        ++next;
    }
    producer.join();
    EXPECT_TRUE(intact);
    EXPECT_EQ(0u, queue.Count());
}

}  // namespace
