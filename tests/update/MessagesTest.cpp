/*
 * Checks the byte layout of the version check and file list packets by building them, reading
 * single fields at fixed offsets and parsing the same bytes back. The offsets matter because a
 * builder and a reader sharing one wrong layout would still agree with each other. The later tests
 * damage name fields by hand and show that text without a terminator does not run on into the next
 * field.
 */
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(UpdateMessages, RequestLayout) {
    std::uint8_t packet[quiv::kVersionCheckRequestSize];
    quiv::BuildVersionCheckRequest(-2, packet);
    // Integers are little-endian: 95 is the packet id, 12 the whole size, four zero bytes complete
    // the 8-byte header, and -2 becomes FE FF FF FF.
    const std::uint8_t expected[12] = {95, 0, 12, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(expected, packet, sizeof packet));
    EXPECT_EQ(-2, quiv::ReadVersionCheckRequest(packet));
}

TEST(UpdateMessages, ReplyFieldsAtTheirOffsets) {
    quiv::VersionCheckReply reply;
    reply.serverVersion = 347;
    std::strcpy(reply.httpHost, "files.example");
    for (int i = 0; i < 6; ++i) reply.extra[i] = 100 + i;
    reply.httpPortValue = 8080;
    reply.fileCount = 7;
    // The fields add up to 84 bytes: header 8, version 4, host 40, six extras 24, port 4, count 4.
    std::uint8_t packet[quiv::kVersionCheckReplySize];
    quiv::BuildVersionCheckReply(reply, packet);
    EXPECT_EQ(95, quiv::ReadU16(packet));
    EXPECT_EQ(84, quiv::ReadU16(packet + 2));
    EXPECT_EQ(347, quiv::ReadI32(packet + 8));
    EXPECT_STREQ("files.example", reinterpret_cast<const char*>(packet + 12));
    EXPECT_EQ(100, quiv::ReadI32(packet + 52));
    EXPECT_EQ(105, quiv::ReadI32(packet + 72));
    EXPECT_EQ(8080, quiv::ReadI32(packet + 76));
    EXPECT_EQ(7, quiv::ReadI32(packet + 80));

    // Size and sequence fields are not read: zeros there change nothing.
    std::memset(packet + 2, 0, 6);
    const quiv::VersionCheckReply read = quiv::ReadVersionCheckReply(packet);
    EXPECT_EQ(347, read.serverVersion);
    EXPECT_STREQ("files.example", read.httpHost);
    EXPECT_EQ(103, read.extra[3]);
    EXPECT_EQ(8080, read.httpPortValue);
    EXPECT_EQ(7, read.fileCount);
}

TEST(UpdateMessages, HostWithoutTerminatorIsCut) {
    std::uint8_t packet[quiv::kVersionCheckReplySize] = {};
    std::memset(packet + 12, 'h', 40);
    packet[52] = 'X';  // the field behind must not leak into the host
    const quiv::VersionCheckReply read = quiv::ReadVersionCheckReply(packet);
    // All 40 host bytes are 'h', so the reader gives up the last one for its terminator and 39
    // remain.
    EXPECT_EQ(std::string(39, 'h'), read.httpHost);
}

TEST(UpdateMessages, FileListRoundTripAndHostileNameFields) {
    UpdateFileEntry sent[3] = {{"patch0346.cvf", 1000}, {"sub\\data.bin", 0}, {"_____brask.exe", -5}};
    std::uint8_t packet[quiv::kFileListPacketSize];
    quiv::BuildFileListPacket(sent, 3, packet);
    EXPECT_EQ(151, quiv::ReadU16(packet));
    // 428 is the header of 8, five names of 80 and five sizes of 4; the sizes start at 8 + 400 =
    // 408.
    EXPECT_EQ(428, quiv::ReadU16(packet + 2));
    EXPECT_STREQ("sub\\data.bin", reinterpret_cast<const char*>(packet + 8 + 80));
    EXPECT_EQ(1000, quiv::ReadI32(packet + 408));

    // Entry 3 without a terminator in its 80 bytes, entry 4 exactly 79 characters.
    std::memset(packet + 8 + 80 * 3, 'a', 80);
    std::memset(packet + 8 + 80 * 4, 'b', 79);
    packet[8 + 80 * 4 + 79] = 0;
    UpdateFileEntry read[quiv::kEntriesPerFileList];
    // The 0x55 fill proves that the zeros checked below come from the reader and not from fresh
    // memory.
    std::memset(read, 0x55, sizeof read);
    quiv::ReadFileListPacket(packet, read);
    EXPECT_STREQ("patch0346.cvf", read[0].szName);
    EXPECT_EQ(1000, read[0].nSize);
    EXPECT_STREQ("sub\\data.bin", read[1].szName);
    EXPECT_EQ(0, read[1].nSize);
    EXPECT_EQ(-5, read[2].nSize);
    // Unlike the host, an unterminated file name is dropped whole, since a cut name would mean a
    // different file.
    EXPECT_STREQ("", read[3].szName);
    EXPECT_EQ(std::string(79, 'b'), read[4].szName);
    for (const UpdateFileEntry& entry : read) EXPECT_EQ('\0', entry.szName[79]);
}

}  // namespace
