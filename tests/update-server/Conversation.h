#pragma once
// Client side of a version check for the update server's tests: blocking
// sockets with a bound on every wait.
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quiv::test {

// Reads until n bytes arrived, the peer closed, or nothing came for 5 s
// (then fewer).
inline std::vector<std::uint8_t> ReadBytes(int fd, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        const ssize_t r = recv(fd, bytes.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace quiv::test
