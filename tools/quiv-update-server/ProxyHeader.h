#pragma once
// Addresses of launchers, and the header (PROXY protocol, version 2) that a
// TCP load balancer sends ahead of a launcher's bytes to name the launcher's
// address. The server reads the header only from the balancers it is told to
// trust; every other peer's bytes are the launcher's own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quiv::server {

// An IPv4 or IPv6 host and port. IPv4 is kept in its IPv6-mapped form, so that
// a host has one key whatever family it came in.
struct PeerAddress {
    std::array<std::uint8_t, 16> host{};
    std::uint16_t port = 0;

    // ipv4: four bytes in network order.
    static PeerAddress FromIPv4(const std::uint8_t* ipv4, std::uint16_t port);
    static PeerAddress FromIPv6(const std::uint8_t* ipv6, std::uint16_t port);
    // A dotted IPv4 address ("10.0.0.5"), no port; false when it is not one.
    static bool ParseIPv4(const std::string& text, PeerAddress& address);
    // A dotted IPv4 or an IPv6 address ("2001:db8::5"), no port.
    static bool Parse(const std::string& text, PeerAddress& address);

    bool SameHost(const PeerAddress& other) const { return host == other.host; }
    // "10.0.0.5:40123", "[2001:db8::1]:40123".
    std::string Text() const;
};

struct PeerHostHash {
    std::size_t operator()(const std::array<std::uint8_t, 16>& host) const;
};

// The longest header the server accepts: the address block of the largest
// family and room for a few extensions (which are skipped).
constexpr std::size_t kMaxProxyHeader = 536;

enum class ProxyHeaderState {
    Incomplete,  // more bytes are needed
    Complete,    // headerSize bytes are the header
    Invalid,     // not a version 2 header, or longer than kMaxProxyHeader
};

struct ProxyHeader {
    std::size_t headerSize = 0;
    // False for a LOCAL header (the balancer's own connection, a health
    // check) and for families without an address (UNIX, unspecified): the
    // peer is then the balancer itself.
    bool hasSource = false;
    PeerAddress source;
    // The LOCAL command: the balancer speaks for itself (its health check).
    bool local = false;
};

ProxyHeaderState ReadProxyHeader(const std::uint8_t* data, std::size_t size, ProxyHeader& header);

}  // namespace quiv::server
