#pragma once
// The reference update server: answers each launcher's version check from the
// manifest and logs every conversation in one line.
//
// Worker threads serve the connections, each with a listening socket of its
// own on the same port (the kernel spreads new connections over them) and an
// epoll loop of its own; they share nothing but a read-only manifest, the log
// and their counters. A new manifest is published by swapping the shared one:
// a connection answers with the manifest that was current when it was
// accepted, so conversations under way finish with the release they began.
//
// Open connections are capped in total and per host, below the open-file
// limit, with counts shared by the workers. A connection that joins at a cap
// displaces the one of its worker that has been silent longest (of that
// host, or of all), so a flood of silent connections shuts out nobody; a
// connection too new to have sent its request is spared while the slack
// lasts (see ConnectionTable). A new connection is never refused. A
// connection has a few seconds to send its whole request.
//
// With a worker a core (the default), each worker stays on its core and is
// handed the connections whose packets that core takes.
//
// The counts are per worker, in atomics that only their worker writes; the
// summary line and the metrics page add them up without stopping anyone.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ConnectionTable.h"
#include "Listening.h"
#include "Manifest.h"
#include "ProxyHeader.h"
#include "ServerLog.h"

namespace quiv::server {

class MetricsEndpoint;

// The installed version a load balancer's health check reports (see
// deploy/haproxy): such a request is answered like any other and counted as a
// health check, not as a launcher's check.
constexpr std::int32_t kHealthCheckVersion = 2147483647;

struct ServerOptions {
    // Where to listen: listen, when it holds addresses (from --listen),
    // otherwise listenHost (a numeric address) and port.
    ListenSpec listen;
    std::string listenHost = "127.0.0.1";
    int port = 3115;                 // 0: any free port (see UpdateServer::Port)
    // The metrics endpoint (/metrics, /healthz); no addresses: none.
    ListenSpec metrics;
    int threads = 0;                 // worker threads; 0: one a core
    int requestTimeoutSeconds = 5;   // a connection's time to send its whole request
    int idleTimeoutSeconds = 30;     // a connection without traffic this long is closed
    int maxConnections = 0;          // in total; 0, or above the open-file limit: that limit less a reserve
    int maxPerHost = 0;              // open connections of one host; 0: 1024, and a quarter of all at most
    int summaryIntervalSeconds = 60; // the counts line in the log; 0: none
    // Hosts whose connections begin with a PROXY protocol version 2 header
    // naming the launcher (load balancers); the caps and the log then go by
    // the launcher's address.
    std::vector<PeerAddress> balancers;
};

// What ended a connection with an error.
enum class ErrorKind { UnknownPacket, ConnectionLost, ProxyHeader, Accept };
constexpr int kErrorKinds = 4;
// Its name in the metrics.
const char* ErrorKindName(ErrorKind kind);

// The upper bounds of the check-duration histogram, in microseconds (the
// last bucket, +Inf, is implied).
constexpr std::uint64_t kDurationBoundsUs[] = {250,   500,    1000,   2500,   5000,    10000,  25000,
                                               50000, 100000, 250000, 500000, 1000000, 2500000};
constexpr int kDurationBuckets = sizeof kDurationBoundsUs / sizeof kDurationBoundsUs[0] + 1;

// Counts since the start.
struct ServerCounts {
    std::uint64_t connections = 0;     // accepted, health checks included
    std::uint64_t conversations = 0;   // ended, health checks not included
    std::uint64_t healthChecks = 0;    // a balancer's checks, ended
    std::uint64_t checks = 0;          // version checks answered (health checks not included)
    std::uint64_t current = 0;         // answers: file count 0
    std::uint64_t updates = 0;         // answers: a file list
    std::uint64_t refusedVersions = 0; // answers: file count 1000000 (too old)
    // New connections that met a cap: each displaced the longest-silent
    // connection, or was let in beyond the cap for a moment.
    std::uint64_t capRefusalsPerHost = 0;
    std::uint64_t capRefusalsTotal = 0;
    std::uint64_t noRequest = 0;       // closed: no whole request in time
    std::uint64_t idle = 0;            // closed: silent after the request
    std::uint64_t errors = 0;          // unknown packets, lost connections, bad balancer headers, accept failures
    std::uint64_t errorsBy[kErrorKinds] = {};
    std::uint64_t open = 0;            // open right now
    // Log lines of connections that ended otherwise than answered and
    // closed by the launcher, left out beyond the budget a second: without a
    // request, idle, displaced, with an error, closed before a request.
    std::uint64_t leftOutNoRequest = 0, leftOutIdle = 0, leftOutDisplaced = 0, leftOutErrors = 0,
                  leftOutUnasked = 0;
    std::uint64_t LeftOut() const {
        return leftOutNoRequest + leftOutIdle + leftOutDisplaced + leftOutErrors + leftOutUnasked;
    }
    // From a connection's accept to the last byte of its first answer.
    std::uint64_t durationBuckets[kDurationBuckets] = {};  // not cumulative
    std::uint64_t durationSumUs = 0;
    std::uint64_t durationCount = 0;
};

// Lines a second, in all, of connections that end otherwise than answered and
// closed by the launcher; beyond it they are counted and summed up in a line
// a second.
constexpr int kAbnormalLinesPerSecond = 20;

// Raises the soft open-file limit to the hard one; returns the soft limit
// before and after (equal when it was already there or could not be raised).
struct OpenFileLimit {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};
OpenFileLimit RaiseOpenFileLimit();

// Threads the default "one a core" means: the processors this process may run on.
int CoreCount();

class UpdateServer {
public:
    // log may be null (no log); it must outlive the server.
    UpdateServer(std::shared_ptr<const Manifest> manifest, const ServerOptions& options, ServerLog* log);
    // A copy of the manifest, logging to an open stream (null: no log).
    UpdateServer(const Manifest& manifest, const ServerOptions& options, std::FILE* log);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // Opens the listening sockets (and the metrics endpoint); false with a
    // message on failure. A server is refused an address another process
    // listens on, with that process named where it can be seen.
    bool Listen(std::string& error);
    int Port() const { return m_port; }
    int MetricsPort() const;
    int Threads() const;
    std::size_t MaxConnections() const { return m_maxConnections; }

    // Serves until stopFd becomes readable (a byte written to a pipe by another
    // thread); then closes every connection.
    void Run(int stopFd);

    // From any thread: connections accepted from now on are answered from
    // manifest; logs the change and counts a reload.
    void Publish(std::shared_ptr<const Manifest> manifest);
    // A manifest that did not load: logged with why, counted; the current
    // one stays.
    void ReloadFailed(const std::string& why);
    std::shared_ptr<const Manifest> Current() const;

    // While Run serves (and a manifest is there): what /healthz says.
    bool Serving() const { return m_serving.load(std::memory_order_acquire); }
    // The Prometheus text exposition of the counts (the /metrics page).
    std::string MetricsText() const;

    // From any thread: one line into the log.
    void Note(const char* format, ...) __attribute__((format(printf, 2, 3)));

    ServerCounts Counts() const;
    std::uint64_t Conversations() const { return Counts().connections; }
    std::uint64_t Answers() const { return Counts().checks; }

private:
    struct Worker;
    friend struct Worker;
    void LogSummary(LogLines& lines, const ServerCounts& now, const ServerCounts& before, double seconds);
    void LogLeftOut(LogLines& lines, const ServerCounts& now, const ServerCounts& before, double seconds);
    // One more abnormal line in the budget of this second (of time(2)), from any worker.
    bool TakeAbnormalLine(std::int64_t second);

    ServerOptions m_options;
    std::unique_ptr<ServerLog> m_ownLog;  // the stream constructor's
    ServerLog* m_log;
    int m_port = 0;
    std::size_t m_maxConnections = 0;
    std::size_t m_maxPerHost = 0;
    int m_stopEvent = -1;  // readable once the workers are to stop

    mutable std::mutex m_manifestLock;
    std::shared_ptr<const Manifest> m_manifest;
    std::atomic<std::uint64_t> m_manifestGeneration{1};

    std::unique_ptr<ConnectionCaps> m_caps;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::unique_ptr<MetricsEndpoint> m_metrics;

    std::atomic<bool> m_serving{false};
    std::atomic<std::uint64_t> m_reloadsOk{0}, m_reloadsFailed{0};
    std::atomic<bool> m_lastReloadOk{true};
    std::atomic<std::int64_t> m_lineSecond{-1};  // the budget's second, and the lines taken in it
    std::atomic<int> m_linesTaken{0};
};

}  // namespace quiv::server
