#pragma once
// Addresses to listen on, as operators write them ("0.0.0.0:3115",
// "localhost:3115", "[2001:db8::5]:3115", "[::]:3115"), resolved once, and who
// already listens on one when a bind finds it taken.

#include <sys/socket.h>

#include <string>
#include <vector>

namespace quiv::server {

struct ListenSpec {
    std::string host;  // as written, without the brackets of an IPv6 address
    int port = 0;
    // What the host resolved to, each with the port; no duplicates. "[::]"
    // is one IPv6 address that takes IPv4 connections too (dualStack).
    std::vector<sockaddr_storage> addresses;
    bool dualStack = false;
};

// Splits "HOST:PORT" ("[IPV6]:PORT" for an IPv6 address); false with a message.
bool ParseListenText(const std::string& text, std::string& host, int& port, std::string& error);
// Resolves host (a name, an IPv4 or IPv6 address) for listening on port;
// false with a message when it does not resolve.
bool ResolveListen(const std::string& host, int port, ListenSpec& spec, std::string& error);
// Both in one, for --listen and --metrics.
bool ParseListen(const std::string& text, ListenSpec& spec, std::string& error);

// "127.0.0.1:3115", "[::1]:3115".
std::string AddressText(const sockaddr_storage& address);
int AddressPort(const sockaddr_storage& address);
void SetAddressPort(sockaddr_storage& address, int port);
socklen_t AddressLength(const sockaddr_storage& address);

// The process that listens on a TCP address overlapping this one (the same
// address, or a wildcard of either side), found through /proc/net/tcp{,6}
// and the sockets among the descriptors of /proc/*/fd; pid 0 when none can
// be seen (another user's process, a hidden /proc).
struct Listener {
    int pid = 0;
    std::string name;  // the program's name
};
Listener FindListener(const sockaddr_storage& address);

// Opens a listening socket on address. exclusive: the bind itself refuses an
// address that any other socket listens on (SO_REUSEPORT is set only once
// bound), so that a second server is refused while the workers of one, which
// join with SO_REUSEPORT set before their bind, share it. The error names
// the address and, for an address in use, the process that holds it.
int OpenListener(const sockaddr_storage& address, bool dualStack, bool exclusive, std::string& error);

}  // namespace quiv::server
