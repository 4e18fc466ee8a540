#include "Listening.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace quiv::server {
namespace {

using Host16 = std::array<std::uint8_t, 16>;

// IPv4 in its IPv6-mapped form, so that both families compare as one.
Host16 Mapped(const sockaddr_storage& address) {
    Host16 host{};
    if (address.ss_family == AF_INET6) {
        std::memcpy(host.data(), reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr, 16);
    } else {
        host[10] = host[11] = 0xFF;
        std::memcpy(host.data() + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr, 4);
    }
    return host;
}

bool IsMappedIPv4(const Host16& host) {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(host.data(), kPrefix, sizeof kPrefix) == 0;
}

bool Overlap(const Host16& a, const Host16& b) {
    static const Host16 kAny6{};
    Host16 any4{};
    any4[10] = any4[11] = 0xFF;
    if (a == b || a == kAny6 || b == kAny6) return true;
    return (a == any4 && IsMappedIPv4(b)) || (b == any4 && IsMappedIPv4(a));
}

// A hexadecimal address of /proc/net/tcp{,6}: 32-bit words printed as the
// machine holds them.
bool ParseProcAddress(const std::string& hex, bool ipv6, Host16& host) {
    const std::size_t words = ipv6 ? 4 : 1;
    if (hex.size() != 8 * words) return false;
    std::uint8_t bytes[16];
    for (std::size_t i = 0; i < words; ++i) {
        char* end = nullptr;
        const std::string part = hex.substr(8 * i, 8);
        const std::uint32_t word = static_cast<std::uint32_t>(std::strtoul(part.c_str(), &end, 16));
        if (*end != '\0') return false;
        std::memcpy(bytes + 4 * i, &word, 4);
    }
    host = Host16{};
    if (ipv6) {
        std::memcpy(host.data(), bytes, 16);
    } else {
        host[10] = host[11] = 0xFF;
        std::memcpy(host.data() + 12, bytes, 4);
    }
    return true;
}

// The inodes of the listening TCP sockets on port whose address overlaps host.
std::vector<std::string> ListeningInodes(const Host16& host, int port) {
    std::vector<std::string> inodes;
    for (const bool ipv6 : {false, true}) {
        std::ifstream table(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            const std::size_t colon = local.find(':');
            Host16 bound;
            if (state != "0A" || colon == std::string::npos || !ParseProcAddress(local.substr(0, colon), ipv6, bound))
                continue;
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port && Overlap(bound, host))
                inodes.push_back(inode);
        }
    }
    return inodes;
}

}  // namespace

bool ParseListenText(const std::string& text, std::string& host, int& port, std::string& error) {
    std::size_t colon;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) {
            error = "found \"" + text + "\", expected [IPV6]:PORT with the closing bracket";
            return false;
        }
        host = text.substr(1, close - 1);
        colon = close + 1;
        if (colon >= text.size() || text[colon] != ':') {
            error = "found \"" + text + "\", expected a port after the bracket: [IPV6]:PORT";
            return false;
        }
        in6_addr parsed;
        if (inet_pton(AF_INET6, host.c_str(), &parsed) != 1) {
            error = "found \"" + host + "\" in brackets, expected an IPv6 address";
            return false;
        }
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            error = "found \"" + text + "\", expected HOST:PORT";
            return false;
        }
        host = text.substr(0, colon);
        if (host.find(':') != std::string::npos) {
            error = "found \"" + text + "\", expected an IPv6 address in brackets: [" + host + "]:PORT";
            return false;
        }
    }
    const std::string portText = text.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || errno != 0 || parsed < 0 || parsed > 65535) {
        error = "found port \"" + portText + "\", expected a number from 0 to 65535";
        return false;
    }
    port = static_cast<int>(parsed);
    return true;
}

bool ResolveListen(const std::string& host, int port, ListenSpec& spec, std::string& error) {
    spec = ListenSpec();
    spec.host = host;
    spec.port = port;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) {
        error = "cannot resolve " + host + ": " + gai_strerror(status);
        return false;
    }
    for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
        if (each->ai_family != AF_INET && each->ai_family != AF_INET6) continue;
        sockaddr_storage address = {};
        std::memcpy(&address, each->ai_addr, each->ai_addrlen);
        const bool seen = std::any_of(spec.addresses.begin(), spec.addresses.end(), [&](const sockaddr_storage& a) {
            return a.ss_family == address.ss_family && Mapped(a) == Mapped(address);
        });
        if (!seen) spec.addresses.push_back(address);
    }
    freeaddrinfo(found);
    if (spec.addresses.empty()) {
        error = "cannot resolve " + host + ": no IPv4 or IPv6 address";
        return false;
    }
    static const Host16 kAny6{};
    spec.dualStack = spec.addresses.size() == 1 && spec.addresses[0].ss_family == AF_INET6 &&
                     Mapped(spec.addresses[0]) == kAny6;
    return true;
}

bool ParseListen(const std::string& text, ListenSpec& spec, std::string& error) {
    std::string host;
    int port = 0;
    return ParseListenText(text, host, port, error) && ResolveListen(host, port, spec, error);
}

std::string AddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(AddressPort(address));
    }
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(AddressPort(address));
}

int AddressPort(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
                                         : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

void SetAddressPort(sockaddr_storage& address, int port) {
    const std::uint16_t network = htons(static_cast<std::uint16_t>(port));
    if (address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(address).sin6_port = network;
    else reinterpret_cast<sockaddr_in&>(address).sin_port = network;
}

socklen_t AddressLength(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

Listener FindListener(const sockaddr_storage& address) {
    Listener listener;
    const std::vector<std::string> inodes = ListeningInodes(Mapped(address), AddressPort(address));
    if (inodes.empty()) return listener;
    std::vector<std::string> links;
    for (const std::string& inode : inodes) links.push_back("socket:[" + inode + "]");
    std::unique_ptr<DIR, int (*)(DIR*)> processes(opendir("/proc"), closedir);
    if (!processes) return listener;
    while (const dirent* process = readdir(processes.get())) {
        const char* name = process->d_name;
        if (*name < '1' || *name > '9') continue;
        const std::string fdDir = std::string("/proc/") + name + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fdDir.c_str()), closedir);
        if (!fds) continue;  // another user's process
        while (const dirent* fd = readdir(fds.get())) {
            char target[64];
            const ssize_t length = readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (length <= 0) continue;
            target[length] = '\0';
            if (std::find(links.begin(), links.end(), target) == links.end()) continue;
            listener.pid = std::atoi(name);
            // The program's name from its command line (comm is cut at 15 characters).
            std::ifstream command(std::string("/proc/") + name + "/cmdline");
            std::getline(command, listener.name, '\0');
            if (const std::size_t slash = listener.name.rfind('/'); slash != std::string::npos)
                listener.name.erase(0, slash + 1);
            return listener;
        }
    }
    return listener;
}

int OpenListener(const sockaddr_storage& address, bool dualStack, bool exclusive, std::string& error) {
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = AddressText(address) + ": " + std::strerror(errno);
        return -1;
    }
    const int on = 1, off = 0;
    // Connections of a server that just stopped (a restart) do not hold the
    // address; only a listening socket does.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? &off : &on, sizeof on);
    if (!exclusive) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // Accepted connections inherit it.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), AddressLength(address)) != 0) {
        const int cause = errno;
        close(fd);
        if (cause == EADDRINUSE) {
            const Listener holder = FindListener(address);
            if (holder.pid > 0)
                error = AddressText(address) + " is already served by pid " + std::to_string(holder.pid) +
                        (holder.name.empty() ? "" : " (" + holder.name + ")");
            else
                error = AddressText(address) + " is already in use (by a process that cannot be seen from here)";
        } else {
            error = AddressText(address) + ": " + std::strerror(cause);
        }
        return -1;
    }
    // Set once bound, before listen: the workers of this server join the
    // address; another server's exclusive bind is refused.
    if ((exclusive && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
        listen(fd, SOMAXCONN) != 0) {
        error = AddressText(address) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace quiv::server
