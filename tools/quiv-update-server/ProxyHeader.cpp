#include "ProxyHeader.h"

#include <arpa/inet.h>

#include <cstring>

namespace quiv::server {
namespace {

constexpr std::uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kFixedPart = 16;

std::uint16_t BigEndian16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

PeerAddress PeerAddress::FromIPv4(const std::uint8_t* ipv4, std::uint16_t port) {
    PeerAddress address;
    address.host[10] = 0xFF;
    address.host[11] = 0xFF;
    std::memcpy(address.host.data() + 12, ipv4, 4);
    address.port = port;
    return address;
}

PeerAddress PeerAddress::FromIPv6(const std::uint8_t* ipv6, std::uint16_t port) {
    PeerAddress address;
    std::memcpy(address.host.data(), ipv6, 16);
    address.port = port;
    return address;
}

bool PeerAddress::ParseIPv4(const std::string& text, PeerAddress& address) {
    in_addr parsed;
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    // inet_pton stores the address in network order already, so its bytes are copied without a
    // swap.
    address = FromIPv4(reinterpret_cast<const std::uint8_t*>(&parsed.s_addr), 0);
    return true;
}

bool PeerAddress::Parse(const std::string& text, PeerAddress& address) {
    if (ParseIPv4(text, address)) return true;
    in6_addr parsed;
    if (inet_pton(AF_INET6, text.c_str(), &parsed) != 1) return false;
    address = FromIPv6(parsed.s6_addr, 0);
    return true;
}

std::string PeerAddress::Text() const {
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char text[INET6_ADDRSTRLEN] = {};
    if (std::memcmp(host.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
        inet_ntop(AF_INET, host.data() + 12, text, sizeof text);
        return std::string(text) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, host.data(), text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(port);
}

std::size_t PeerHostHash::operator()(const std::array<std::uint8_t, 16>& host) const {
    // FNV-1a: cheap, and the table is per thread and bounded by the caps.
    std::uint64_t hash = 1469598103934665603ull;
    for (std::uint8_t byte : host) hash = (hash ^ byte) * 1099511628211ull;
    return static_cast<std::size_t>(hash);
}

ProxyHeaderState ReadProxyHeader(const std::uint8_t* data, std::size_t size, ProxyHeader& header) {
    const std::size_t compared = size < sizeof kSignature ? size : sizeof kSignature;
    if (std::memcmp(data, kSignature, compared) != 0) return ProxyHeaderState::Invalid;
    if (size < kFixedPart) return ProxyHeaderState::Incomplete;
    const std::uint8_t versionAndCommand = data[12];
    const std::uint8_t familyAndProtocol = data[13];
    const std::size_t length = kFixedPart + BigEndian16(data + 14);
    const unsigned version = versionAndCommand >> 4, command = versionAndCommand & 0x0F;
    if (version != 2 || command > 1 || length > kMaxProxyHeader) return ProxyHeaderState::Invalid;
    if (size < length) return ProxyHeaderState::Incomplete;

    header = ProxyHeader();
    header.headerSize = length;
    header.local = command == 0;
    const std::uint8_t* block = data + kFixedPart;
    const std::size_t blockSize = length - kFixedPart;
    const unsigned family = familyAndProtocol >> 4;
    // The address block: source address, destination address, source port,
    // destination port. A LOCAL header's block is to be skipped unread.
    if (command == 1 && family == 1) {
        if (blockSize < 12) return ProxyHeaderState::Invalid;
        header.hasSource = true;
        header.source = PeerAddress::FromIPv4(block, BigEndian16(block + 8));
    } else if (command == 1 && family == 2) {
        if (blockSize < 36) return ProxyHeaderState::Invalid;
        header.hasSource = true;
        header.source = PeerAddress::FromIPv6(block, BigEndian16(block + 32));
    } else if (family > 3) {
        return ProxyHeaderState::Invalid;
    }
    return ProxyHeaderState::Complete;
}

}  // namespace quiv::server
