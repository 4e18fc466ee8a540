// Load for the reference update server: N launchers doing version checks at
// once, each connecting again as soon as its conversation is over, for a
// fixed time, driven by a few threads with an epoll loop each. Optionally it
// also holds connections open that never send a request (an idle flood). It
// prints the checks a second held, the latency, the server versions answered
// and how busy its own threads were, which says whether the client or the
// server set the pace.
//
//   update-server-load [options] PORT CONCURRENCY SECONDS [VERSION]
//     --host ADDR        server address (default 127.0.0.1)
//     --threads N        client threads (default 4)
//     --sources N        spread the launchers over N source addresses from 127.0.0.1 up (default 1)
//     --idle N           also hold N silent connections, opened again whenever the server closes one
//     --idle-sources N   source addresses of the silent connections (default 1, from 127.0.0.1 up)
//     --idle-threads N   threads that hold the silent connections (default 1)
//     --timeout SEC      a conversation that takes longer fails (default 5)
// Exits with status 0 when no conversation failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "update/UpdateMessages.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    in_addr host{};
    int port = 0;
    int concurrency = 0;
    double seconds = 0;
    std::int32_t version = 345;
    int threads = 4;
    int sources = 1;
    int idle = 0;
    int idleSources = 1;
    int idleThreads = 1;
    double timeoutSeconds = 5;
};

// What went wrong in failed conversations.
enum Failure { kConnect, kClosedEarly, kTimedOut, kBadReply, kFailureKinds };
const char* const kFailureNames[kFailureKinds] = {"connect failed", "closed before the whole answer", "timed out",
                                                  "malformed answer"};

struct Launcher {
    int fd = -1;
    bool idle = false;       // never sends; holds a connection open
    bool connected = false;  // the request has been sent
    bool retry = false;      // failed; starts again at the next scan
    Clock::time_point began;
    std::uint32_t source = 0;
    std::vector<std::uint8_t> answer;  // the bytes received so far
    std::size_t need = 0;              // the answer's length, once its reply has come
    std::int32_t serverVersion = 0;
};

struct ThreadResult {
    std::vector<float> latencies;  // milliseconds
    long failures[kFailureKinds] = {};
    std::map<std::int32_t, long> versions;  // server version -> answers
    long idleReopened = 0;
    long idleHeld = 0;
    int named = 0;  // failures described on standard error
    double cpuSeconds = 0;
    Clock::time_point lastDone;
};

class LoadThread {
public:
    LoadThread(const Settings& settings, int first, int launchers, int firstIdle, int idle, Clock::time_point end)
        : m_settings(settings), m_end(end), m_launchers(static_cast<std::size_t>(launchers + idle)) {
        for (int i = 0; i < launchers; ++i)
            m_launchers[static_cast<std::size_t>(i)].source = static_cast<std::uint32_t>((first + i) % settings.sources);
        for (int i = 0; i < idle; ++i) {
            Launcher& l = m_launchers[static_cast<std::size_t>(launchers + i)];
            l.idle = true;
            l.source = static_cast<std::uint32_t>((firstIdle + i) % settings.idleSources);
        }
    }

    void Run(ThreadResult& result) {
        m_result = &result;
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        for (Launcher& l : m_launchers) Start(l);
        epoll_event events[256];
        Clock::time_point lastScan = Clock::now();
        for (;;) {
            const int ready = epoll_wait(m_epoll, events, 256, 50);
            for (int i = 0; i < ready; ++i) Handle(*static_cast<Launcher*>(events[i].data.ptr), events[i].events);
            const Clock::time_point now = Clock::now();
            if (now - lastScan > std::chrono::milliseconds(50)) {
                lastScan = now;
                const auto limit = std::chrono::duration<double>(m_settings.timeoutSeconds);
                for (Launcher& l : m_launchers) {
                    if (l.fd >= 0 && !l.idle && now - l.began > limit) Fail(l, kTimedOut);
                    if (l.fd < 0 && l.retry) {
                        l.retry = false;
                        Start(l);
                    }
                }
            }
            if (now >= m_end && Active() == 0) break;
        }
        for (Launcher& l : m_launchers)
            if (l.fd >= 0) {
                if (l.idle) ++result.idleHeld;
                close(l.fd);
            }
        close(m_epoll);
        rusage usage;
        getrusage(RUSAGE_THREAD, &usage);
        result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

private:
    int Active() const {
        int active = 0;
        for (const Launcher& l : m_launchers) active += l.fd >= 0 && !l.idle;
        return active;
    }

    void Start(Launcher& l) {
        l.fd = -1;
        if (Clock::now() >= m_end) return;
        l.began = Clock::now();
        l.connected = false;
        l.answer.clear();
        l.need = 0;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return Record(l, kConnect);
        // The request is one segment, sent at once: no need to turn Nagle's
        // algorithm off, as the launcher does, for one system call less.
        if (m_settings.sources > 1 || (l.idle && m_settings.idleSources > 1)) {
            // Several source addresses: the server sees several hosts, as it
            // would on the internet. The port is chosen at connect, from the
            // whole address pair.
            const int on = 1;
            setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
            sockaddr_in local = {};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(0x7F000001u + l.source);
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_settings.port));
        address.sin_addr = m_settings.host;
        l.fd = fd;
        epoll_event event{EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {&l}};
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
            Fail(l, kConnect);
    }

    void Handle(Launcher& l, std::uint32_t events) {
        if (l.fd < 0) return;
        if (l.idle) {
            // The server closed a silent connection: open another.
            if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                close(l.fd);
                ++m_result->idleReopened;
                Start(l);
            }
            return;
        }
        if (!l.connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            // A connect that failed fails the send.
            std::uint8_t request[quiv::kVersionCheckRequestSize];
            quiv::BuildVersionCheckRequest(m_settings.version, request);
            if (send(l.fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
                return Fail(l, kConnect);
            l.connected = true;
        }
        if (l.connected && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) Read(l);
    }

    // Takes what has arrived; the whole answer usually comes in one receive.
    void Read(Launcher& l) {
        for (;;) {
            const ssize_t r = recv(l.fd, m_scratch, sizeof m_scratch, 0);
            if (r == 0) return Fail(l, kClosedEarly);
            if (r < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                if (errno == EINTR) continue;
                return Fail(l, kClosedEarly);
            }
            l.answer.insert(l.answer.end(), m_scratch, m_scratch + r);
            if (l.need == 0 && l.answer.size() >= quiv::kVersionCheckReplySize) {
                if (quiv::ReadU16(l.answer.data()) != quiv::PKT_VERSION_CHECK) return Fail(l, kBadReply);
                const quiv::VersionCheckReply reply = quiv::ReadVersionCheckReply(l.answer.data());
                l.serverVersion = reply.serverVersion;
                l.need = quiv::kVersionCheckReplySize;
                if (reply.fileCount > 0 && reply.fileCount != quiv::kFileCountRefused)
                    l.need += static_cast<std::size_t>((reply.fileCount + 4) / 5) * quiv::kFileListPacketSize;
            }
            if (l.need == 0 || l.answer.size() < l.need) continue;
            if (l.answer.size() > l.need) return Fail(l, kBadReply);
            for (std::size_t at = quiv::kVersionCheckReplySize; at < l.need; at += quiv::kFileListPacketSize)
                if (quiv::ReadU16(l.answer.data() + at) != quiv::PKT_FILE_LIST) return Fail(l, kBadReply);
            return Done(l);
        }
    }

    void Done(Launcher& l) {
        const Clock::time_point now = Clock::now();
        m_result->latencies.push_back(std::chrono::duration<float, std::milli>(now - l.began).count());
        ++m_result->versions[l.serverVersion];
        m_result->lastDone = now;
        close(l.fd);
        Start(l);
    }

    void Fail(Launcher& l, Failure why) {
        // The first few are named, so that the server's log line of the
        // conversation can be found by its port.
        if (m_result->named < 5) {
            ++m_result->named;
            sockaddr_in local = {};
            socklen_t length = sizeof local;
            getsockname(l.fd, reinterpret_cast<sockaddr*>(&local), &length);
            char host[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &local.sin_addr, host, sizeof host);
            std::fprintf(stderr, "update-server-load: %s:%d: %s after %.1f ms, %zu bytes of the answer\n", host,
                         ntohs(local.sin_port), kFailureNames[why],
                         std::chrono::duration<double, std::milli>(Clock::now() - l.began).count(), l.answer.size());
        }
        close(l.fd);
        Record(l, why);
    }

    // A failed launcher tries again at the next scan, not at once: a server
    // that refuses every connect must not make this a busy loop.
    void Record(Launcher& l, Failure why) {
        l.fd = -1;
        l.retry = true;
        ++m_result->failures[why];
    }

    const Settings& m_settings;
    const Clock::time_point m_end;
    std::vector<Launcher> m_launchers;
    ThreadResult* m_result = nullptr;
    int m_epoll = -1;
    std::uint8_t m_scratch[64 * 1024];
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: update-server-load [--host ADDR] [--threads N] [--sources N] [--idle N] "
                 "[--idle-sources N] [--idle-threads N] [--timeout SEC] PORT CONCURRENCY SECONDS [VERSION]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    inet_pton(AF_INET, "127.0.0.1", &settings.host);
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        if (arg == "--host") {
            if (inet_pton(AF_INET, value(), &settings.host) != 1) Usage();
        } else if (arg == "--threads") settings.threads = std::atoi(value());
        else if (arg == "--sources") settings.sources = std::atoi(value());
        else if (arg == "--idle") settings.idle = std::atoi(value());
        else if (arg == "--idle-sources") settings.idleSources = std::atoi(value());
        else if (arg == "--idle-threads") settings.idleThreads = std::atoi(value());
        else if (arg == "--timeout") settings.timeoutSeconds = std::atof(value());
        else if (arg.size() > 1 && arg[0] == '-') Usage();
        else positional.push_back(argv[i]);
    }
    if (positional.size() < 3) Usage();
    settings.port = std::atoi(positional[0]);
    settings.concurrency = std::max(1, std::min(std::atoi(positional[1]), 100000));
    settings.seconds = std::max(0.5, std::min(std::atof(positional[2]), 600.0));
    if (positional.size() > 3) settings.version = std::atoi(positional[3]);
    settings.threads = std::max(1, std::min(settings.threads, settings.concurrency));
    settings.sources = std::max(1, std::min(settings.sources, 65000));
    settings.idleSources = std::max(1, std::min(settings.idleSources, 65000));
    settings.idle = std::max(0, settings.idle);
    settings.idleThreads = std::max(1, std::min(settings.idleThreads, std::max(1, settings.idle)));

    // Room for every socket of the run.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.seconds));
    // The silent connections have threads of their own, as a flooder has
    // machines of its own: reopening them as fast as the server closes them
    // must not delay the honest launchers' requests.
    const int idleThreads = settings.idle > 0 ? settings.idleThreads : 0;
    std::vector<ThreadResult> results(static_cast<std::size_t>(settings.threads + idleThreads));
    std::vector<std::unique_ptr<LoadThread>> loads;
    std::vector<std::thread> threads;
    auto share = [](int total, int index, int parts) { return total * index / parts; };
    for (int t = 0; t < settings.threads; ++t) {
        const int first = share(settings.concurrency, t, settings.threads);
        loads.push_back(std::make_unique<LoadThread>(settings, first,
                                                     share(settings.concurrency, t + 1, settings.threads) - first, 0,
                                                     0, end));
    }
    for (int t = 0; t < idleThreads; ++t) {
        const int first = share(settings.idle, t, idleThreads);
        loads.push_back(
            std::make_unique<LoadThread>(settings, 0, 0, first, share(settings.idle, t + 1, idleThreads) - first, end));
    }
    for (std::size_t t = 0; t < loads.size(); ++t) threads.emplace_back([&, t] { loads[t]->Run(results[t]); });
    for (std::thread& thread : threads) thread.join();

    std::vector<float> latencies;
    long failures[kFailureKinds] = {};
    std::map<std::int32_t, long> versions;
    long idleReopened = 0, idleHeld = 0;
    double cpu = 0, busiest = 0;
    Clock::time_point lastDone = start;
    for (const ThreadResult& r : results) {
        latencies.insert(latencies.end(), r.latencies.begin(), r.latencies.end());
        for (int k = 0; k < kFailureKinds; ++k) failures[k] += r.failures[k];
        for (const auto& [version, n] : r.versions) versions[version] += n;
        idleReopened += r.idleReopened;
        idleHeld += r.idleHeld;
        cpu += r.cpuSeconds;
        lastDone = std::max(lastDone, r.lastDone);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double idleCpu = 0;
    for (std::size_t t = 0; t < results.size(); ++t) {
        if (static_cast<int>(t) >= settings.threads) {
            idleCpu += results[t].cpuSeconds;
            continue;
        }
        busiest = std::max(busiest, results[t].cpuSeconds / wall);
    }
    cpu -= idleCpu;
    // The rate over the time up to the last answer: launchers still in a
    // conversation at the end finish it, but start no other.
    const double elapsed = std::max(1e-3, std::chrono::duration<double>(lastDone - start).count());
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty() ? 0.0 : double{latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]};
    };
    long failed = 0;
    for (long f : failures) failed += f;
    const long done = static_cast<long>(latencies.size());
    std::printf("concurrency %d, %.1f s: %ld checks (%ld failed), %.0f checks/s, latency median %.2f ms, p99 %.2f ms, "
                "max %.2f ms\n",
                settings.concurrency, elapsed, done, failed, done / elapsed, percentile(0.5), percentile(0.99),
                latencies.empty() ? 0.0 : double{latencies.back()});
    std::printf("  latency p90 %.2f ms, p95 %.2f ms, p99.9 %.2f ms\n", percentile(0.9), percentile(0.95),
                percentile(0.999));
    std::printf("  client: %d thread(s), busy %.0f%% on average, %.0f%% the busiest", settings.threads,
                100.0 * cpu / wall / settings.threads, 100.0 * busiest);
    std::printf("; server versions answered:");
    for (const auto& [version, n] : versions) std::printf(" %d x %ld", version, n);
    std::printf("\n");
    if (settings.idle > 0)
        std::printf("  silent connections: %d kept open by %d thread(s) (%ld still open at the end, %ld closed by "
                    "the server and opened again)\n",
                    settings.idle, idleThreads, idleHeld, idleReopened);
    if (failed > 0) {
        std::printf("  failures:");
        for (int k = 0; k < kFailureKinds; ++k)
            if (failures[k] > 0) std::printf(" %ld %s", failures[k], kFailureNames[k]);
        std::printf("\n");
    }
    return failed == 0 ? 0 : 1;
}
