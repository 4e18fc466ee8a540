// The update conversation cut at every byte, natively: the reply and the list
// go through the link's framing as the socket would hand them over (split in
// two receives at every position, one byte a receive, or stopped at every
// position) into the update run, with the header size fields a server may lie
// about. However the stream is cut, the run takes the same list once, or, when
// the stream stops early, never starts the worker on part of a list.
#include "UpdateRunHarness.h"

#include <cstring>
#include <string>
#include <vector>

#include "update/Packets.h"

namespace quiv::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kSizeFieldLies[] = {0, 7, 4097, 65535};

Bytes ReplyBytes(std::int32_t fileCount, std::uint16_t sizeField) {
    VersionCheckReply reply;
    reply.serverVersion = 347;
    std::strcpy(reply.httpHost, "files.example");
    reply.httpPortValue = 8080;
    reply.fileCount = fileCount;
    std::uint8_t packet[kVersionCheckReplySize];
    BuildVersionCheckReply(reply, packet);
    WriteU16(packet + 2, sizeField);
    return Bytes(packet, packet + sizeof packet);
}

Bytes ListBytes(int first, std::uint16_t sizeField) {
    UpdateFileEntry entries[kEntriesPerFileList] = {};
    for (int k = 0; k < kEntriesPerFileList; ++k) {
        std::snprintf(entries[k].szName, sizeof entries[k].szName, "e%d.dat", first + k);
        entries[k].nSize = first + k + 1;
    }
    std::uint8_t packet[kFileListPacketSize];
    BuildFileListPacket(entries, kEntriesPerFileList, packet);
    WriteU16(packet + 2, sizeField);
    return Bytes(packet, packet + sizeof packet);
}

// A reply for seven files, their two list packets (entries 7 to 9 of the
// second are not the list's), and a refusal after the list.
Bytes Conversation(std::uint16_t sizeField) {
    Bytes stream = ReplyBytes(7, sizeField);
    for (const Bytes& part : {ListBytes(0, sizeField), ListBytes(5, sizeField), ReplyBytes(1000000, sizeField)})
        stream.insert(stream.end(), part.begin(), part.end());
    return stream;
}

constexpr std::size_t kListEnd = kVersionCheckReplySize + 2 * kFileListPacketSize;

class FramingSweep : public UpdateRunTest {
protected:
    FramingSweep() { FillLauncherPacketSizes(m_sizes); }

    void Fresh() {
        host.events.clear();
        link = QueueLink{};
        host.startWorker = false;  // the decision is looked at, not the downloads
        MakeRun();
        ASSERT_TRUE(run->OnLinkConnected());
        m_carry = 0;
    }

    // One receive of the socket, as the link frames it, then a drain.
    void Receive(const Bytes& stream, std::size_t from, std::size_t to) {
        ASSERT_LE(to - from, kReceiveChunk);
        if (to > from) std::memcpy(m_buffer + m_carry, stream.data() + from, to - from);
        m_carry = CutPackets(m_buffer, m_carry + (to - from), m_sizes, [this](const std::uint8_t* p, std::size_t n) {
            link.received.emplace_back(p, p + n);
        });
        run->DrainReceived();
    }

    std::vector<std::string> ListedNames() const {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < run->ReceivedEntryCount() && i < run->FileList().size(); ++i)
            names.emplace_back(run->FileList()[i].szName);
        return names;
    }

    void ExpectTheWholeList(const char* what) {
        SCOPED_TRACE(what);
        const std::vector<std::string> expected = {"e0.dat", "e1.dat", "e2.dat", "e3.dat",
                                                   "e4.dat", "e5.dat", "e6.dat"};
        EXPECT_EQ(expected, ListedNames());
        EXPECT_EQ(7u, run->FileList().size());
        EXPECT_EQ(1 + 2 + 3 + 4 + 5 + 6 + 7, run->ListedBytes());
        EXPECT_EQ(1, host.Count("worker"));
        EXPECT_EQ(1, host.Count("log: Version Check1"));
        EXPECT_EQ(1, host.Count("log: Repeated Reply Ignored"));
        EXPECT_EQ(0, host.Count("box: slot11 server unreachable"));
    }

private:
    PacketSizes m_sizes;
    std::uint8_t m_buffer[kReceiveBufferSize] = {};
    std::size_t m_carry = 0;
};

TEST_F(FramingSweep, EverySplitGivesTheSameListOnce) {
    for (std::uint16_t sizeField : kSizeFieldLies) {
        const Bytes stream = Conversation(sizeField);
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            Fresh();
            Receive(stream, 0, cut);
            Receive(stream, cut, stream.size());
            ExpectTheWholeList(("size field " + std::to_string(sizeField) + ", split at " + std::to_string(cut)).c_str());
            if (HasFailure()) return;
        }
        Fresh();
        for (std::size_t i = 0; i < stream.size(); ++i) Receive(stream, i, i + 1);
        ExpectTheWholeList(("size field " + std::to_string(sizeField) + ", a byte a receive").c_str());
    }
}

TEST_F(FramingSweep, AStreamThatStopsShortNeverStartsTheWorker) {
    for (std::uint16_t sizeField : kSizeFieldLies) {
        const Bytes stream = Conversation(sizeField);
        for (std::size_t cut = 0; cut < kListEnd; ++cut) {
            SCOPED_TRACE("size field " + std::to_string(sizeField) + ", stopped at " + std::to_string(cut));
            Fresh();
            Receive(stream, 0, cut);
            EXPECT_EQ(0, host.Count("worker"));
            EXPECT_EQ(cut < kVersionCheckReplySize ? 0u : 7u, run->FileList().size());
            const std::size_t whole = cut < kVersionCheckReplySize ? 0 : (cut - kVersionCheckReplySize) / kFileListPacketSize;
            EXPECT_EQ(5 * whole, run->ReceivedEntryCount());
            if (HasFailure()) return;
        }
    }
}

// Once the list is allocated, no count a later reply carries changes it.
TEST_F(FramingSweep, CountsAfterTheListWasAllocatedChangeNothing) {
    for (std::int64_t count : {-1LL, 0LL, 1LL, 65536LL, 2147483648LL, 1000000LL, 4294967295LL}) {
        SCOPED_TRACE(count);
        Fresh();
        Bytes stream = ReplyBytes(7, kVersionCheckReplySize);
        const Bytes later = ReplyBytes(static_cast<std::int32_t>(static_cast<std::uint32_t>(count)), 84);
        for (const Bytes& part : {later, ListBytes(0, 428), later, ListBytes(5, 428)})
            stream.insert(stream.end(), part.begin(), part.end());
        Receive(stream, 0, stream.size());
        const std::vector<std::string> names = ListedNames();
        EXPECT_EQ(7u, names.size());
        EXPECT_EQ(7u, run->FileList().size());
        EXPECT_EQ(1, host.Count("worker"));
        EXPECT_EQ(1, host.Count("log: Repeated Reply Ignored"));
        EXPECT_EQ(0, host.Count("box: slot11 server unreachable"));
    }
}

}  // namespace
}  // namespace quiv::test
