// Load for the reference update server: N launchers doing version checks at
// once on loopback, each reconnecting as soon as its conversation is over,
// for a fixed time. Prints the checks per second held and the latency.
//
//   update-server-load PORT CONCURRENCY SECONDS [VERSION]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "update/UpdateMessages.h"

namespace {

using Clock = std::chrono::steady_clock;

bool ReadExactly(int fd, std::uint8_t* buffer, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, buffer + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// One whole conversation; false when it did not complete.
bool VersionCheck(int port, std::int32_t version) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    std::uint8_t request[quiv::kVersionCheckRequestSize];
    quiv::BuildVersionCheckRequest(version, request);
    ok = ok && send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
    std::uint8_t reply[quiv::kVersionCheckReplySize];
    ok = ok && ReadExactly(fd, reply, sizeof reply);
    if (ok) {
        const std::int32_t count = quiv::ReadVersionCheckReply(reply).fileCount;
        if (count > 0 && count != quiv::kFileCountRefused) {
            std::uint8_t list[quiv::kFileListPacketSize];
            for (std::int32_t i = 0; ok && i < (count + 4) / 5; ++i) ok = ReadExactly(fd, list, sizeof list);
        }
    }
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: update-server-load PORT CONCURRENCY SECONDS [VERSION]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int concurrency = std::max(1, std::min(std::atoi(argv[2]), 2000));
    const double seconds = std::max(0.5, std::min(std::atof(argv[3]), 600.0));
    const std::int32_t version = argc > 4 ? std::atoi(argv[4]) : 345;
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::atomic<long> done{0}, failed{0};
    std::mutex samplesLock;
    std::vector<double> latencies;
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int t = 0; t < concurrency; ++t) {
        threads.emplace_back([&] {
            std::vector<double> mine;
            while (Clock::now() < end) {
                const Clock::time_point begin = Clock::now();
                if (VersionCheck(port, version)) {
                    ++done;
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                } else {
                    ++failed;
                }
            }
            std::lock_guard<std::mutex> hold(samplesLock);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (std::thread& thread : threads) thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))];
    };
    std::printf("concurrency %d, %.1f s: %ld checks (%ld failed), %.0f checks/s, latency median %.2f ms, p99 %.2f ms\n",
                concurrency, elapsed, done.load(), failed.load(), done.load() / elapsed, percentile(0.5),
                percentile(0.99));
    return failed.load() == 0 ? 0 : 1;
}
