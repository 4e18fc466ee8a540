// The bookkeeping behind the caps and time-outs of the update server, and the
// balancer's header, without sockets.
#include "ConnectionTable.h"
#include "ProxyHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using quiv::server::Admission;
using quiv::server::ConnectionCaps;
using quiv::server::ConnectionTable;
using quiv::server::Expiry;
using quiv::server::PeerAddress;
using quiv::server::Room;
using quiv::server::TrackedConnection;

PeerAddress Host(std::uint8_t last) {
    const std::uint8_t ipv4[4] = {10, 0, 0, last};
    return PeerAddress::FromIPv4(ipv4, 40000);
}

ConnectionTable::Limits Limits(std::int64_t requestMs, std::int64_t idleMs) {
    ConnectionTable::Limits limits;
    limits.requestTimeoutMs = requestMs;
    limits.idleTimeoutMs = idleMs;
    return limits;
}

TEST(ConnectionTable, LongestSilentInAllAndPerHost) {
    ConnectionTable table(Limits(5000, 30000));
    TrackedConnection c[4];
    const PeerAddress a = Host(1), b = Host(2);
    table.Add(c[0], &a, 0);
    table.Add(c[1], &b, 10);
    table.Add(c[2], &a, 20);
    table.Add(c[3], &a, 30);
    EXPECT_EQ(&c[0], table.LongestSilent());
    EXPECT_EQ(&c[0], table.LongestSilentOf(a));
    EXPECT_EQ(&c[1], table.LongestSilentOf(b));
    EXPECT_EQ(nullptr, table.LongestSilentOf(Host(3)));
    EXPECT_EQ(3u, table.HostCount(a));

    // Bytes from c[0] make c[2] the longest-silent of host a, and c[1] of all.
    table.Heard(c[0], 40);
    EXPECT_EQ(&c[2], table.LongestSilentOf(a));
    EXPECT_EQ(&c[1], table.LongestSilent());
    // A request moves a connection to the talking list: there it is ordered
    // by what it was last heard, against the waiting ones by their last bytes.
    table.Requested(c[1], 50);
    EXPECT_EQ(&c[2], table.LongestSilent());
    table.Remove(c[2]);
    table.Remove(c[3]);
    EXPECT_EQ(&c[0], table.LongestSilent());
    table.Remove(c[0]);
    EXPECT_EQ(&c[1], table.LongestSilent());
    EXPECT_EQ(0u, table.HostCount(a));
    table.Remove(c[1]);
    EXPECT_EQ(nullptr, table.LongestSilent());
    EXPECT_EQ(0u, table.Size());
}

TEST(ConnectionTable, RequestTimeOutCountsFromTheConnectAndIdleFromTheLastTraffic) {
    ConnectionTable table(Limits(5000, 30000));
    TrackedConnection slow, talker;
    const PeerAddress a = Host(1);
    table.Add(slow, &a, 0);
    table.Add(talker, &a, 0);
    table.Requested(talker, 100);
    // Bytes that trickle in (a request a byte at a time) buy no time.
    for (std::int64_t t = 1000; t < 5000; t += 1000) table.Heard(slow, t);
    EXPECT_EQ(5000, table.NextDeadline());
    Expiry why;
    EXPECT_EQ(nullptr, table.Expired(4999, why));
    EXPECT_EQ(&slow, table.Expired(5000, why));
    EXPECT_EQ(Expiry::NoRequest, why);
    table.Remove(slow);
    EXPECT_EQ(30100, table.NextDeadline());
    table.Heard(talker, 20000);
    EXPECT_EQ(nullptr, table.Expired(49999, why));
    EXPECT_EQ(&talker, table.Expired(50000, why));
    EXPECT_EQ(Expiry::Idle, why);
    table.Remove(talker);
    EXPECT_EQ(ConnectionTable::kNever, table.NextDeadline());

    // An idle time-out shorter than the request time-out bounds both.
    ConnectionTable strict(Limits(5000, 1000));
    TrackedConnection c;
    strict.Add(c, &a, 0);
    EXPECT_EQ(1000, strict.NextDeadline());
    strict.Remove(c);

    // Of two talking connections, the one that talks again goes behind the
    // silent one: the silent one's time is up first, whoever asked first.
    ConnectionTable two(Limits(5000, 30000));
    TrackedConnection first, second;
    two.Add(first, &a, 0);
    two.Add(second, &a, 0);
    two.Requested(first, 100);
    two.Requested(second, 200);
    two.Heard(first, 20000);
    EXPECT_EQ(30200, two.NextDeadline());
    EXPECT_EQ(&second, two.Expired(30200, why));
    EXPECT_EQ(Expiry::Idle, why);
    two.Remove(second);
    EXPECT_EQ(50000, two.NextDeadline());
    two.Remove(first);
}

TEST(ConnectionTable, HostLearntLaterFromTheBalancer) {
    ConnectionTable table(Limits(5000, 30000));
    TrackedConnection c;
    table.Add(c, nullptr, 0);
    EXPECT_EQ(nullptr, table.LongestSilentOf(Host(9)));
    EXPECT_EQ(&c, table.LongestSilent());
    table.SetHost(c, Host(9));
    EXPECT_EQ(&c, table.LongestSilentOf(Host(9)));
    table.Remove(c);
    EXPECT_EQ(0u, table.HostCount(Host(9)));
}

TEST(ConnectionTable, AdmissionAtTheCaps) {
    ConnectionTable::Limits limits = Limits(5000, 30000);
    limits.graceMs = 10;
    limits.slack = 1;
    ConnectionTable table(limits);
    TrackedConnection c[3];
    const PeerAddress a = Host(1), b = Host(2);
    // The counts are of all workers; the candidates are this table's.
    EXPECT_EQ(Room::Free, table.HostAdmission(a, 1, 2, 0).room);
    EXPECT_EQ(Room::Beyond, table.HostAdmission(a, 2, 2, 0).room) << "none of host a here to displace";
    table.Add(c[0], &a, 0);
    table.Add(c[1], &a, 5);
    // c[0] is too new to be displaced: the new one goes in beyond the cap,
    // by the slack at most; past the slack even the new go.
    EXPECT_EQ(Room::Beyond, table.HostAdmission(a, 2, 2, 9).room);
    Admission admission = table.HostAdmission(a, 3, 2, 9);
    EXPECT_EQ(Room::Displace, admission.room);
    EXPECT_EQ(&c[0], admission.victim);
    // Past its grace time the longest-silent one makes room.
    admission = table.HostAdmission(a, 2, 2, 10);
    EXPECT_EQ(Room::Displace, admission.room);
    EXPECT_EQ(&c[0], admission.victim);
    // Traffic moves c[0] back; c[1] is the longest-silent now, in its grace time until 15.
    table.Heard(c[0], 12);
    EXPECT_EQ(Room::Beyond, table.HostAdmission(a, 2, 2, 14).room);
    EXPECT_EQ(&c[1], table.HostAdmission(a, 2, 2, 15).victim);

    // The cap of all connections: the longest-silent of any host.
    table.Add(c[2], &b, 16);
    admission = table.TotalAdmission(3, 3, 20);
    EXPECT_EQ(Room::Displace, admission.room);
    EXPECT_EQ(&c[1], admission.victim);
    EXPECT_EQ(Room::Free, table.TotalAdmission(2, 3, 20).room);
    for (TrackedConnection& each : c) table.Remove(each);
}

TEST(ConnectionCaps, CountsOfAllAndOfEachHost) {
    ConnectionCaps caps(3, 2);
    const PeerAddress a = Host(1), b = Host(2);
    EXPECT_EQ(0u, caps.TakeTotal());
    EXPECT_EQ(1u, caps.TakeTotal());
    caps.GiveTotal();
    EXPECT_EQ(1u, caps.TakeTotal());
    EXPECT_EQ(2u, caps.Open());
    EXPECT_EQ(0u, caps.TakeHost(a));
    EXPECT_EQ(1u, caps.TakeHost(a));
    EXPECT_EQ(0u, caps.TakeHost(b)) << "another host has a count of its own";
    caps.GiveHost(a);
    EXPECT_EQ(1u, caps.TakeHost(a));
    EXPECT_EQ(3u, caps.Total());
    EXPECT_EQ(2u, caps.PerHost());
}

std::vector<std::uint8_t> Header(std::uint8_t command, std::uint8_t family, const std::vector<std::uint8_t>& block) {
    std::vector<std::uint8_t> bytes = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    bytes.push_back(static_cast<std::uint8_t>(0x20 | command));
    bytes.push_back(family);
    bytes.push_back(static_cast<std::uint8_t>(block.size() >> 8));
    bytes.push_back(static_cast<std::uint8_t>(block.size()));
    bytes.insert(bytes.end(), block.begin(), block.end());
    return bytes;
}

TEST(ProxyHeader, ReadsTheLaunchersAddress) {
    // source 203.0.113.7:51000, destination 10.0.0.2:3115
    const std::vector<std::uint8_t> ipv4 = {203, 0, 113, 7, 10, 0, 0, 2, 0xC7, 0x38, 0x0C, 0x2B};
    std::vector<std::uint8_t> ipv6(36, 0);
    ipv6[0] = 0x20, ipv6[1] = 0x01, ipv6[2] = 0x0d, ipv6[3] = 0xb8, ipv6[15] = 1, ipv6[32] = 0x01, ipv6[33] = 0xBB;
    std::vector<std::uint8_t> withExtension = ipv4;
    withExtension.insert(withExtension.end(), {0x04, 0x00, 0x02, 0xAB, 0xCD});  // a TLV that is skipped
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        quiv::server::ProxyHeaderState state;
        std::string source;  // empty: none
    };
    const Case cases[] = {
        {"TCP over IPv4", Header(1, 0x11, ipv4), quiv::server::ProxyHeaderState::Complete, "203.0.113.7:51000"},
        {"TCP over IPv6", Header(1, 0x21, ipv6), quiv::server::ProxyHeaderState::Complete, "[2001:db8::1]:443"},
        {"with an extension", Header(1, 0x11, withExtension), quiv::server::ProxyHeaderState::Complete,
         "203.0.113.7:51000"},
        {"LOCAL (a health check)", Header(0, 0x00, {}), quiv::server::ProxyHeaderState::Complete, ""},
        {"IPv4 block too short", Header(1, 0x11, {1, 2, 3}), quiv::server::ProxyHeaderState::Invalid, ""},
        {"version 1", [] {
             auto b = Header(1, 0x11, {});
             b[12] = 0x11;
             return b;
         }(), quiv::server::ProxyHeaderState::Invalid, ""},
        {"a launcher's request, no header", {95, 0, 12, 0, 0, 0, 0, 0, 0x5B, 1, 0, 0},
         quiv::server::ProxyHeaderState::Invalid, ""},
        {"longer than accepted", Header(1, 0x11, std::vector<std::uint8_t>(600, 0)),
         quiv::server::ProxyHeaderState::Invalid, ""},
    };
    for (const Case& c : cases) {
        quiv::server::ProxyHeader header;
        EXPECT_EQ(c.state, quiv::server::ReadProxyHeader(c.bytes.data(), c.bytes.size(), header)) << c.what;
        if (c.state != quiv::server::ProxyHeaderState::Complete) continue;
        EXPECT_EQ(c.bytes.size(), header.headerSize) << c.what;
        EXPECT_EQ(!c.source.empty(), header.hasSource) << c.what;
        if (header.hasSource) EXPECT_EQ(c.source, header.source.Text()) << c.what;
        // Every shorter prefix asks for more.
        for (std::size_t n = 1; n < c.bytes.size(); ++n)
            ASSERT_EQ(quiv::server::ProxyHeaderState::Incomplete,
                      quiv::server::ReadProxyHeader(c.bytes.data(), n, header))
                << c.what << ", " << n << " bytes";
    }
}

}  // namespace
