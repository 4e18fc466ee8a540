#include "UpdateServer.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <thread>

#include "ConnectionTable.h"
#include "MetricsEndpoint.h"
#include "QuivVersion.h"
#include "update/Packets.h"
#include "update/UpdateMessages.h"

namespace quiv::server {
namespace {

PacketSizes ServerPacketSizes() {
    PacketSizes sizes;
    sizes.Set(PKT_VERSION_CHECK, static_cast<std::int32_t>(kVersionCheckRequestSize));
    return sizes;
}

const PacketSizes kServerSizes = ServerPacketSizes();

// Replies waiting to be sent beyond this much stop the reading of further
// requests until the launcher has taken them.
constexpr std::size_t kMaxPendingOutput = 64 * 1024;
// Descriptors kept free of connections: listening sockets, epoll and event
// descriptors, the log, a manifest being read.
constexpr std::size_t kReservedFiles = 32;
constexpr std::size_t kReservedFilesPerThread = 3;
// A log batch waits at most this long before it is written.
constexpr std::int64_t kLogFlushMs = 50;
// Open connections of one host unless told otherwise (and a quarter of all at most).
constexpr std::size_t kDefaultMaxPerHost = 1024;
// The fewest new connections a pass of a worker's loop accepts.
constexpr int kAcceptBatch = 8;
// New connections let in beyond a cap while the ones to displace are too new
// (and one more for each worker).
constexpr std::size_t kSlack = 16;
// After running out of descriptors, accepting waits this long.
constexpr std::int64_t kAcceptPauseMs = 100;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

PeerAddress FromSockaddr(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        return PeerAddress::FromIPv6(v6.sin6_addr.s6_addr, ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return PeerAddress::FromIPv4(reinterpret_cast<const std::uint8_t*>(&v4.sin_addr.s_addr), ntohs(v4.sin_port));
}

// The processors this process may run on, in rising order.
std::vector<int> AllowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// A program for the listening sockets' group that picks for each new
// connection the socket of the worker on the processor that took its first
// packet (socket i belongs to the worker on cpus[i]); a connection from any
// other processor is left to the kernel's hash.
bool SteerByProcessor(int listenFd, const std::vector<int>& cpus) {
    std::vector<sock_filter> code;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_CPU)));
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(cpus[i]), 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, static_cast<__u32>(i)));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, static_cast<__u32>(cpus.size())));  // no such socket: the hash
    if (code.size() > BPF_MAXINSNS) return false;
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    return setsockopt(listenFd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

}  // namespace

OpenFileLimit RaiseOpenFileLimit() {
    OpenFileLimit result;
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return result;
    result.before = result.after = limit.rlim_cur;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) result.after = raised.rlim_cur;
    }
    return result;
}

int CoreCount() {
    const std::vector<int> cpus = AllowedCpus();
    if (!cpus.empty()) return static_cast<int>(cpus.size());
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// --- one worker: listening sockets, an epoll loop, its connections ------------

// Written by one worker only (relaxed atomics), read by the summary and the
// metrics threads.
struct WorkerCounts {
    std::atomic<std::uint64_t> connections{0}, conversations{0}, healthChecks{0}, checks{0}, current{0}, updates{0},
        refusedVersions{0}, capRefusalsPerHost{0}, capRefusalsTotal{0}, noRequest{0}, idle{0};
    std::atomic<std::uint64_t> errors[kErrorKinds]{};
    std::atomic<std::uint64_t> leftOut[5]{};  // by LineKind
    std::atomic<std::uint64_t> durations[kDurationBuckets]{};
    std::atomic<std::uint64_t> durationSumUs{0};
};

// How a connection ended, as far as its log line goes.
enum class End { ByLauncher, NoRequest, Idle, Displaced, Error };

struct UpdateServer::Worker {
    // Connections live in slots that are used again; an epoll event carries
    // the slot and the slot's generation, so that an event that names a
    // connection closed meanwhile is recognised and dropped.
    struct Connection : TrackedConnection {
        // Requests after the first, summed up for the one log line of the
        // connection: a few kinds of answer with their counts, the rest in one count.
        struct Tally {
            std::int32_t version = 0;
            char answer = 0;  // 'u'pdate, 'c'urrent, 'r'efused
            std::uint64_t count = 0;
        };
        static constexpr int kTallies = 3;

        std::uint32_t slot = 0;
        std::uint32_t generation = 0;
        bool open = false;
        int fd = -1;
        std::uint64_t id = 0;
        std::int64_t acceptedUs = 0;
        PeerAddress peer;
        std::string balancer;        // the balancer's address, when the peer came through one
        bool hostCounted = false;    // counted against its host's cap
        bool awaitingProxyHeader = false;
        bool healthCheck = false;    // a balancer's check: counted apart, no log line
        bool timed = false;          // its first answer is in the duration histogram
        std::string proxyBytes;
        std::uint8_t carry[kVersionCheckRequestSize];
        std::size_t carrySize = 0;
        bool blocked = false;        // an id of unknown size stopped the framing for good
        std::size_t blockedBytes = 0;
        std::string pending;         // bytes still to send, from pendingAt
        std::size_t pendingAt = 0;
        std::uint32_t events = 0;    // the epoll interest registered
        std::uint32_t sequence = 0;
        int requests = 0;
        std::string told;            // the first answer, for the log line
        Tally tallies[kTallies];
        int tallyCount = 0;
        std::uint64_t otherRequests = 0;  // beyond the tallies
        std::shared_ptr<const Manifest> manifest;
    };

    // Tags of epoll events that are not connections: a connection's tag has
    // its generation in the upper half, which never reaches kTagMark.
    static constexpr std::uint64_t kTagMark = 0xFFFFFFFF00000000ull;
    static constexpr std::uint64_t kStopTag = ~std::uint64_t{0};

    Worker(UpdateServer& server, int index, const ConnectionTable::Limits& limits)
        : m_server(server), m_index(index), m_table(limits), m_lines(server.m_log) {}
    ~Worker() {
        for (int fd : m_listenFds) close(fd);
        if (m_epollFd >= 0) close(m_epollFd);
    }

    bool Init(std::string& error);
    // Takes a listening socket of its own (one for each address).
    bool AddListener(int fd, std::string& error);
    void Run();

    UpdateServer& m_server;
    const int m_index;
    int m_cpu = -1;  // the core this worker stays on (-1: any)
    std::vector<int> m_listenFds;
    int m_epollFd = -1;
    ConnectionTable m_table;
    LogLines m_lines;
    WorkerCounts m_counts;
    std::thread m_thread;

private:
    void Accept(int listenFd, std::int64_t now, int quota);
    void MakeRoom(const PeerAddress* host, std::int64_t now);
    bool FromBalancer(const PeerAddress& peer) const;
    Connection& NewConnection();
    void Receive(Connection& c, std::int64_t now);
    bool ReadProxyHeaderBytes(Connection& c, const std::uint8_t* data, std::size_t size, std::size_t& used,
                              std::int64_t now);
    void Frame(Connection& c, const std::uint8_t* data, std::size_t size, std::int64_t now);
    void Answer(Connection& c, std::int32_t installedVersion);
    void Flush(Connection& c, std::int64_t now);
    void Interest(Connection& c);
    // Ends a connection with its log line (within the budget of abnormal lines).
    void Close(Connection& c, End end, const char* reason, std::int64_t now);
    // Ends a connection with an error: counted, except a health check's lost connection.
    void Fail(Connection& c, ErrorKind kind, const char* reason, std::int64_t now);
    void Release(Connection& c);  // closes without a log line
    void RefreshManifest();
    Connection& Of(TrackedConnection* tracked) { return *static_cast<Connection*>(tracked); }

    void Count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
        counter.fetch_add(n, std::memory_order_relaxed);
    }

    std::uint64_t m_nextLocalId = 0;
    std::uint64_t m_generation = 0;
    std::shared_ptr<const Manifest> m_manifest;
    std::vector<std::unique_ptr<Connection>> m_slots;
    std::vector<std::uint32_t> m_freeSlots;
    std::int64_t m_acceptPausedUntil = 0;
    std::int64_t m_lastFlush = 0;
    std::uint8_t m_buffer[kVersionCheckRequestSize + kReceiveChunk];
};

bool UpdateServer::Worker::Init(std::string& error) {
    m_epollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event stopEvent{};
    stopEvent.events = EPOLLIN;
    stopEvent.data.u64 = kStopTag;
    if (m_epollFd < 0 || epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_server.m_stopEvent, &stopEvent) != 0) {
        error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool UpdateServer::Worker::AddListener(int fd, std::string& error) {
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.u64 = kTagMark | m_listenFds.size();
    m_listenFds.push_back(fd);
    if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &listenEvent) != 0) {
        error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool UpdateServer::Worker::FromBalancer(const PeerAddress& peer) const {
    for (const PeerAddress& balancer : m_server.m_options.balancers)
        if (balancer.SameHost(peer)) return true;
    return false;
}

void UpdateServer::Worker::RefreshManifest() {
    const std::uint64_t generation = m_server.m_manifestGeneration.load(std::memory_order_acquire);
    if (generation == m_generation) return;
    std::lock_guard<std::mutex> hold(m_server.m_manifestLock);
    m_manifest = m_server.m_manifest;
    m_generation = m_server.m_manifestGeneration.load(std::memory_order_relaxed);
}

UpdateServer::Worker::Connection& UpdateServer::Worker::NewConnection() {
    if (m_freeSlots.empty()) {
        m_slots.push_back(std::make_unique<Connection>());
        m_slots.back()->slot = static_cast<std::uint32_t>(m_slots.size() - 1);
        return *m_slots.back();
    }
    Connection& c = *m_slots[m_freeSlots.back()];
    m_freeSlots.pop_back();
    return c;
}

// Takes the caps for one more connection (of host, when known): closes this
// worker's longest-silent connection where a cap is reached, or lets the new
// one in beyond the cap by a little while that one is too new to have spoken
// or the worker has none. A new connection is never refused.
void UpdateServer::Worker::MakeRoom(const PeerAddress* host, std::int64_t now) {
    ConnectionCaps& caps = *m_server.m_caps;
    if (host != nullptr) {
        const Admission admission = m_table.HostAdmission(*host, caps.TakeHost(*host), caps.PerHost(), now);
        if (admission.room != Room::Free) Count(m_counts.capRefusalsPerHost);
        if (admission.room == Room::Displace)
            Close(Of(admission.victim), End::Displaced, "displaced (its host is at its connection cap)", now);
    }
    const Admission admission = m_table.TotalAdmission(caps.TakeTotal(), caps.Total(), now);
    if (admission.room != Room::Free) Count(m_counts.capRefusalsTotal);
    if (admission.room == Room::Displace)
        Close(Of(admission.victim), End::Displaced, "displaced (the server is at its connection cap)", now);
}

void UpdateServer::Worker::Accept(int listenFd, std::int64_t now, int quota) {
    if (now < m_acceptPausedUntil) return;
    // A batch a pass, after the reads of the connections already open, as
    // large as the work they gave: the accepts keep pace with the
    // conversations that end, a stream of connects cannot starve the open
    // ones, and under a flood of silent connections (no work) the batch stays
    // small, so that the connections of one batch do not displace each other
    // before their requests are read.
    for (int batch = 0; batch < std::max(kAcceptBatch, quota); ++batch) {
        sockaddr_storage address = {};
        socklen_t length = sizeof address;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Other descriptors of the process took what the caps left
                // free: make room, or wait, instead of spinning on a socket
                // that stays readable.
                Count(m_counts.errors[static_cast<int>(ErrorKind::Accept)]);
                if (TrackedConnection* victim = m_table.LongestSilent()) {
                    Close(Of(victim), End::Displaced, "displaced (no file descriptors left)", now);
                    continue;
                }
                m_acceptPausedUntil = now + kAcceptPauseMs;
            }
            return;
        }
        Count(m_counts.connections);
        // Unique across workers without a shared counter; 1, 2, 3... with one worker.
        const std::uint64_t id = m_nextLocalId++ * m_server.m_workers.size() + static_cast<std::uint64_t>(m_index) + 1;
        const PeerAddress peer = FromSockaddr(address);
        const bool viaBalancer = FromBalancer(peer);
        MakeRoom(viaBalancer ? nullptr : &peer, now);
        RefreshManifest();
        Connection& c = NewConnection();
        c.open = true;
        c.fd = fd;
        c.id = id;
        c.acceptedUs = NowUs();
        c.peer = peer;
        c.awaitingProxyHeader = viaBalancer;
        if (viaBalancer) c.balancer = peer.Text();
        c.manifest = m_manifest;
        c.hostCounted = !viaBalancer;
        m_table.Add(c, viaBalancer ? nullptr : &peer, now);
        c.events = EPOLLIN;
        epoll_event event{};
        event.events = c.events;
        event.data.u64 = (std::uint64_t{c.generation} << 32) | c.slot;
        if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            Fail(c, ErrorKind::Accept, "not watched (epoll failed)", now);
            continue;
        }
        // A launcher sends its request as soon as it is connected, so it is
        // usually here already: answered now, it cannot be displaced by the
        // connections accepted after it in this batch while it waits for its
        // turn in the loop (a flood that reconnects fast would otherwise
        // churn through this worker's connections faster than they are read).
        Receive(c, now);
    }
}

bool UpdateServer::Worker::ReadProxyHeaderBytes(Connection& c, const std::uint8_t* data, std::size_t size,
                                                std::size_t& used, std::int64_t now) {
    // Only the header's own bytes are taken; the rest is the launcher's.
    const std::size_t before = c.proxyBytes.size();
    c.proxyBytes.append(reinterpret_cast<const char*>(data), std::min(size, kMaxProxyHeader - before));
    ProxyHeader header;
    const ProxyHeaderState state =
        ReadProxyHeader(reinterpret_cast<const std::uint8_t*>(c.proxyBytes.data()), c.proxyBytes.size(), header);
    if (state == ProxyHeaderState::Invalid ||
        (state == ProxyHeaderState::Incomplete && c.proxyBytes.size() >= kMaxProxyHeader)) {
        Fail(c, ErrorKind::ProxyHeader, "no valid PROXY header from the balancer, closed", now);
        return false;
    }
    if (state == ProxyHeaderState::Incomplete) {
        used = size;
        return true;
    }
    used = header.headerSize - before;
    c.awaitingProxyHeader = false;
    c.proxyBytes.clear();
    if (header.hasSource) c.peer = header.source;
    // The balancer's own connection: its health check.
    if (header.local) c.healthCheck = true;
    // The launcher's host is known only now: its cap applies from here.
    ConnectionCaps& caps = *m_server.m_caps;
    const Admission admission = m_table.HostAdmission(c.peer, caps.TakeHost(c.peer), caps.PerHost(), now);
    c.hostCounted = true;
    if (admission.room != Room::Free) Count(m_counts.capRefusalsPerHost);
    if (admission.room == Room::Displace)
        Close(Of(admission.victim), End::Displaced, "displaced (its host is at its connection cap)", now);
    m_table.SetHost(c, c.peer);
    return true;
}

void UpdateServer::Worker::Receive(Connection& c, std::int64_t now) {
    std::memcpy(m_buffer, c.carry, c.carrySize);
    const ssize_t received = recv(c.fd, m_buffer + c.carrySize, kReceiveChunk, 0);
    if (received == 0) return Close(c, End::ByLauncher, "closed by the launcher", now);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return Fail(c, ErrorKind::ConnectionLost, "connection lost", now);
    }
    m_table.Heard(c, now);
    const std::uint8_t* data = m_buffer + c.carrySize;
    std::size_t size = static_cast<std::size_t>(received);
    if (c.awaitingProxyHeader) {
        std::size_t used = 0;
        if (!ReadProxyHeaderBytes(c, data, size, used, now)) return;
        data += used;
        size -= used;
        if (c.awaitingProxyHeader) return;
        // The launcher's bytes that came with the header move up behind the carry-over.
        std::memmove(m_buffer + c.carrySize, data, size);
    }
    Frame(c, m_buffer, c.carrySize + size, now);
}

// Cuts the requests out of data (the carry-over and what arrived), answers
// them and keeps what is left of an incomplete one.
void UpdateServer::Worker::Frame(Connection& c, const std::uint8_t* data, std::size_t size, std::int64_t now) {
    if (c.blocked) {
        // The framing met an id of unknown size: nothing after it can be
        // cut, and the connection closes once the bytes behind it would no
        // longer have fitted the launcher-sized receive buffer.
        c.blockedBytes += size;
        if (!CarryOverLeavesRoom(c.blockedBytes)) Fail(c, ErrorKind::UnknownPacket, "unknown packet, closed", now);
        return;
    }
    std::uint8_t* buffer = m_buffer;
    if (data != m_buffer) std::memmove(buffer, data, size);
    std::int32_t versions[kReceiveChunk / kVersionCheckRequestSize + 1];
    std::size_t count = 0;
    const std::size_t carry = CutPackets(buffer, size, kServerSizes, [&](const std::uint8_t* packet, std::size_t) {
        versions[count++] = ReadVersionCheckRequest(packet);
    });
    if (count > 0) m_table.Requested(c, now);
    for (std::size_t i = 0; i < count; ++i) Answer(c, versions[i]);
    if (carry >= 2 && kServerSizes.Lookup(ReadU16(buffer)) < 0) {
        c.blocked = true;
        c.carrySize = 0;
        return Frame(c, buffer, carry, now);
    }
    c.carrySize = carry;
    std::memcpy(c.carry, buffer, carry);
    Flush(c, now);
}

void UpdateServer::Worker::Answer(Connection& c, std::int32_t installedVersion) {
    const Manifest& manifest = *c.manifest;
    // A connection whose first request carries the balancer's version is its health check.
    if (c.requests == 0 && installedVersion == kHealthCheckVersion) c.healthCheck = true;
    ++c.requests;
    const server::Answer answer = AnswerFor(manifest, installedVersion);
    VersionCheckReply reply;
    reply.serverVersion = manifest.offeredVersion;
    std::strncpy(reply.httpHost, manifest.httpHost.c_str(), sizeof reply.httpHost - 1);
    reply.httpPortValue = manifest.httpPort;
    reply.fileCount = answer.fileCount;
    // What was sent already goes before the new answer is added.
    if (c.pendingAt > 0) {
        c.pending.erase(0, c.pendingAt);
        c.pendingAt = 0;
    }
    auto append = [&](std::uint8_t* packet, std::size_t size) {
        WriteU32(packet + 4, c.sequence++);
        c.pending.append(reinterpret_cast<const char*>(packet), size);
    };
    std::uint8_t replyPacket[kVersionCheckReplySize];
    BuildVersionCheckReply(reply, replyPacket);
    append(replyPacket, sizeof replyPacket);
    const bool first = c.requests == 1;
    std::string names;
    for (std::size_t at = 0; at < answer.entries.size(); at += kEntriesPerFileList) {
        UpdateFileEntry group[kEntriesPerFileList] = {};
        int count = 0;
        for (; count < kEntriesPerFileList && at + count < answer.entries.size(); ++count) {
            const ManifestEntry& entry = *answer.entries[at + count];
            std::strncpy(group[count].szName, entry.name.c_str(), sizeof group[count].szName - 1);
            group[count].nSize = entry.size;
            if (first && names.size() < 1500) names += " " + entry.name + "(" + std::to_string(entry.size) + ")";
        }
        std::uint8_t listPacket[kFileListPacketSize];
        BuildFileListPacket(group, count, listPacket);
        append(listPacket, sizeof listPacket);
    }
    if (c.healthCheck) return;
    Count(m_counts.checks);
    const char kind = answer.fileCount == kFileCountRefused ? 'r' : answer.fileCount == 0 ? 'c' : 'u';
    Count(kind == 'r' ? m_counts.refusedVersions : kind == 'c' ? m_counts.current : m_counts.updates);
    if (!first) {
        // The same answers again (a pipelining peer) make no longer a line.
        for (int i = 0; i < c.tallyCount; ++i)
            if (c.tallies[i].version == installedVersion && c.tallies[i].answer == kind) {
                ++c.tallies[i].count;
                return;
            }
        if (c.tallyCount < Connection::kTallies) c.tallies[c.tallyCount++] = {installedVersion, kind, 1};
        else ++c.otherRequests;
        return;
    }
    char text[2048];
    if (kind == 'r') {
        std::snprintf(text, sizeof text, "version %d: refused (below %d)", installedVersion, manifest.refuseBelow);
    } else if (kind == 'c') {
        std::snprintf(text, sizeof text, "version %d: current (server version %d)", installedVersion,
                      manifest.offeredVersion);
    } else {
        std::snprintf(text, sizeof text, "version %d: update to %d, %d entries:%s", installedVersion,
                      manifest.offeredVersion, answer.fileCount, names.c_str());
    }
    c.told = text;
}

void UpdateServer::Worker::Flush(Connection& c, std::int64_t now) {
    while (c.pendingAt < c.pending.size()) {
        const ssize_t sent =
            send(c.fd, c.pending.data() + c.pendingAt, c.pending.size() - c.pendingAt, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return Fail(c, ErrorKind::ConnectionLost, "connection lost while sending", now);
        }
        c.pendingAt += static_cast<std::size_t>(sent);
        m_table.Heard(c, now);
    }
    if (c.pendingAt == c.pending.size()) {
        c.pending.clear();
        c.pendingAt = 0;
        if (!c.timed && c.requests > 0 && !c.healthCheck) {
            c.timed = true;
            const std::uint64_t us = static_cast<std::uint64_t>(std::max<std::int64_t>(0, NowUs() - c.acceptedUs));
            int bucket = 0;
            while (bucket < kDurationBuckets - 1 && us > kDurationBoundsUs[bucket]) ++bucket;
            Count(m_counts.durations[bucket]);
            Count(m_counts.durationSumUs, us);
        }
    }
    Interest(c);
}

void UpdateServer::Worker::Interest(Connection& c) {
    const std::size_t waiting = c.pending.size() - c.pendingAt;
    std::uint32_t events = 0;
    if (waiting < kMaxPendingOutput) events |= EPOLLIN;
    if (waiting > 0) events |= EPOLLOUT;
    if (events == c.events) return;
    c.events = events;
    epoll_event event{};
    event.events = events;
    event.data.u64 = (std::uint64_t{c.generation} << 32) | c.slot;
    epoll_ctl(m_epollFd, EPOLL_CTL_MOD, c.fd, &event);
}

void UpdateServer::Worker::Fail(Connection& c, ErrorKind kind, const char* reason, std::int64_t now) {
    // A balancer ends its health check as it likes, often with a reset.
    if (!(c.healthCheck && kind == ErrorKind::ConnectionLost)) Count(m_counts.errors[static_cast<int>(kind)]);
    Close(c, End::Error, reason, now);
}

void UpdateServer::Worker::Close(Connection& c, End end, const char* reason, std::int64_t now) {
    if (!c.open) return;
    if (c.healthCheck) {
        Count(m_counts.healthChecks);
        return Release(c);
    }
    Count(m_counts.conversations);
    // Every answered conversation has its line; the others (time-outs,
    // displaced, errors, connections closed before a request: what a flood
    // is made of) have a budget a second, and what is left out is counted.
    // The budget goes by the second the line is stamped with.
    const std::time_t second = std::time(nullptr);
    if (end != End::ByLauncher || c.requests == 0) {
        if (!m_server.TakeAbnormalLine(second)) {
            const int kind = end == End::NoRequest   ? 0
                             : end == End::Idle      ? 1
                             : end == End::Displaced ? 2
                             : end == End::Error     ? 3
                                                     : 4;
            Count(m_counts.leftOut[kind]);
            return Release(c);
        }
    }
    std::string more;
    if (c.requests > 1) {
        more = "; then " + std::to_string(c.requests - 1) + " more:";
        for (int i = 0; i < c.tallyCount; ++i) {
            const Connection::Tally& t = c.tallies[i];
            more += (i == 0 ? " " : ", ") + std::to_string(t.count) + " x version " + std::to_string(t.version) +
                    (t.answer == 'u' ? " (update)" : t.answer == 'c' ? " (current)" : " (refused)");
        }
        if (c.otherRequests > 0) more += ", " + std::to_string(c.otherRequests) + " of other versions";
    }
    const std::string via = c.balancer.empty() ? std::string() : " (via " + c.balancer + ")";
    m_lines.AddAt(second, "[%llu] %s%s %s%s%s%s after %d request(s) in %lld ms", static_cast<unsigned long long>(c.id),
                c.peer.Text().c_str(), via.c_str(), c.told.c_str(), more.c_str(), c.told.empty() ? "" : "; ", reason,
                c.requests, static_cast<long long>(now - c.acceptedAt));
    Release(c);
}

void UpdateServer::Worker::Release(Connection& c) {
    m_table.Remove(c);
    if (c.hostCounted) m_server.m_caps->GiveHost(c.peer);
    m_server.m_caps->GiveTotal();
    close(c.fd);
    // The slot is ready for the next connection; events still queued for
    // this one carry the old generation (which stays below kTagMark's).
    if (++c.generation == 0xFFFFFFFFu) c.generation = 0;
    c.open = false;
    c.fd = -1;
    c.hostCounted = c.awaitingProxyHeader = c.blocked = c.healthCheck = c.timed = false;
    c.balancer.clear();
    c.proxyBytes.clear();
    c.carrySize = c.blockedBytes = c.pendingAt = 0;
    // A slot keeps its buffers for the next connection, but not a large one
    // that a peer which did not read left behind.
    if (c.pending.capacity() > 4096) c.pending = std::string();
    c.pending.clear();
    c.sequence = 0;
    c.requests = 0;
    c.told.clear();
    c.tallyCount = 0;
    c.otherRequests = 0;
    c.manifest.reset();
    m_freeSlots.push_back(c.slot);
}

void UpdateServer::Worker::Run() {
    if (m_cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(m_cpu, &set);
        // Without it the connections still come to this worker, only from
        // another core.
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    epoll_event events[256];
    std::vector<bool> listenReady(m_listenFds.size());
    m_lastFlush = NowMs();
    for (bool stop = false; !stop;) {
        std::int64_t now = NowMs();
        std::int64_t wake = m_table.NextDeadline();
        if (m_acceptPausedUntil > now) wake = std::min(wake, m_acceptPausedUntil);
        if (!m_lines.Empty()) wake = std::min(wake, m_lastFlush + kLogFlushMs);
        int timeout = -1;
        if (wake != ConnectionTable::kNever) timeout = static_cast<int>(std::clamp<std::int64_t>(wake - now, 0, 60000));
        const int ready = epoll_wait(m_epollFd, events, 256, timeout);
        if (ready < 0 && errno != EINTR) break;
        now = NowMs();
        // New connections are taken after the others have been read, so that
        // a request that has arrived is answered before a connection could
        // be displaced to make room.
        std::fill(listenReady.begin(), listenReady.end(), false);
        int worked = 0;  // connections read or written in this pass
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == kStopTag) {
                stop = true;
                continue;
            }
            if ((tag & kTagMark) == kTagMark) {
                listenReady[static_cast<std::size_t>(tag & ~kTagMark)] = true;
                continue;
            }
            Connection& c = *m_slots[static_cast<std::uint32_t>(tag)];
            if (!c.open || c.generation != static_cast<std::uint32_t>(tag >> 32)) continue;
            ++worked;
            const std::uint32_t happened = events[i].events;
            if (happened & EPOLLIN) Receive(c, now);
            if (!c.open) continue;
            if ((happened & (EPOLLERR | EPOLLHUP)) && !(happened & EPOLLIN)) {
                Fail(c, ErrorKind::ConnectionLost, "connection lost", now);
                continue;
            }
            if (happened & EPOLLOUT) Flush(c, now);
        }
        if (m_acceptPausedUntil != 0 && now >= m_acceptPausedUntil) {
            m_acceptPausedUntil = 0;
            std::fill(listenReady.begin(), listenReady.end(), true);
        }
        for (std::size_t k = 0; k < m_listenFds.size(); ++k)
            if (listenReady[k]) Accept(m_listenFds[k], now, worked);
        Expiry why;
        while (TrackedConnection* expired = m_table.Expired(now, why)) {
            if (why == Expiry::NoRequest) {
                if (!Of(expired).healthCheck) Count(m_counts.noRequest);
                const auto& limits = m_table.GetLimits();
                char reason[96];
                std::snprintf(reason, sizeof reason, "idle, closed: no request within %lld s",
                              static_cast<long long>(std::min(limits.requestTimeoutMs, limits.idleTimeoutMs) / 1000));
                Close(Of(expired), End::NoRequest, reason, now);
            } else {
                if (!Of(expired).healthCheck) Count(m_counts.idle);
                Close(Of(expired), End::Idle, "idle, closed", now);
            }
        }
        if (now - m_lastFlush >= kLogFlushMs) {
            m_lines.Flush();
            m_lastFlush = now;
        }
    }
    while (TrackedConnection* any = m_table.Any()) Release(Of(any));
    m_lines.Flush();
}


// --- the server ----------------------------------------------------------------

const char* ErrorKindName(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::UnknownPacket: return "unknown_packet";
    case ErrorKind::ConnectionLost: return "connection_lost";
    case ErrorKind::ProxyHeader: return "proxy_header";
    case ErrorKind::Accept: return "accept";
    }
    return "other";
}

UpdateServer::UpdateServer(std::shared_ptr<const Manifest> manifest, const ServerOptions& options, ServerLog* log)
    : m_options(options), m_log(log), m_manifest(std::move(manifest)) {}

UpdateServer::UpdateServer(const Manifest& manifest, const ServerOptions& options, std::FILE* log)
    : UpdateServer(std::make_shared<const Manifest>(manifest), options, nullptr) {
    if (log != nullptr) {
        std::fflush(log);
        m_ownLog = std::make_unique<ServerLog>();
        m_ownLog->Attach(fileno(log));
        m_log = m_ownLog.get();
    }
}

UpdateServer::~UpdateServer() {
    m_metrics.reset();  // its thread reads the workers' counts
    m_workers.clear();
    if (m_stopEvent >= 0) close(m_stopEvent);
}

int UpdateServer::Threads() const {
    return m_workers.empty() ? (m_options.threads > 0 ? m_options.threads : CoreCount())
                             : static_cast<int>(m_workers.size());
}

int UpdateServer::MetricsPort() const { return m_metrics ? m_metrics->Port() : 0; }

bool UpdateServer::Listen(std::string& error) {
    ListenSpec spec = m_options.listen;
    if (spec.addresses.empty() && !ResolveListen(m_options.listenHost, m_options.port, spec, error)) return false;
    std::string note;
    if (spec.dualStack) {
        // "[::]" where the system has no IPv6: IPv4 alone.
        const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            close(probe);
        } else if (errno == EAFNOSUPPORT) {
            sockaddr_in any = {};
            any.sin_family = AF_INET;
            spec.addresses[0] = {};
            std::memcpy(&spec.addresses[0], &any, sizeof any);
            spec.dualStack = false;
            note = " (no IPv6 here: IPv4 only)";
        }
    }
    const std::size_t threads = static_cast<std::size_t>(Threads());
    rlimit files = {};
    getrlimit(RLIMIT_NOFILE, &files);
    ConnectionTable::Limits limits;
    // Every worker may let one connection in beyond a cap when it has none to
    // displace, and new connections beyond it while the ones to displace are
    // too new: the reserve of descriptors covers that slack too.
    limits.slack = kSlack + threads;
    const std::size_t reserve = kReservedFiles + kReservedFilesPerThread * threads + limits.slack;
    const std::size_t fileLimit =
        files.rlim_cur > reserve + 1 ? static_cast<std::size_t>(files.rlim_cur) - reserve : 1;
    m_maxConnections = m_options.maxConnections > 0
                           ? std::min(static_cast<std::size_t>(m_options.maxConnections), fileLimit)
                           : fileLimit;
    // One host never gets all the room: by default it gets a quarter at most,
    // so that a flooding host churns through its own connections, not
    // through everyone's.
    m_maxPerHost = m_options.maxPerHost > 0
                       ? std::min(static_cast<std::size_t>(m_options.maxPerHost), m_maxConnections)
                       : std::max<std::size_t>(1, std::min<std::size_t>(kDefaultMaxPerHost, m_maxConnections / 4));
    m_caps = std::make_unique<ConnectionCaps>(m_maxConnections, m_maxPerHost);
    limits.requestTimeoutMs = std::int64_t{std::max(0, m_options.requestTimeoutSeconds)} * 1000;
    limits.idleTimeoutMs = std::int64_t{std::max(0, m_options.idleTimeoutSeconds)} * 1000;

    m_stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopEvent < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    for (std::size_t i = 0; i < threads; ++i) {
        m_workers.push_back(std::make_unique<Worker>(*this, static_cast<int>(i), limits));
        if (!m_workers.back()->Init(error)) {
            m_workers.clear();
            return false;
        }
    }
    // Each worker has a socket of its own on each address. The first one of
    // an address binds it alone, so that an address another server holds is
    // refused; the others join it.
    const std::vector<int> cpus = AllowedCpus();
    bool steered = threads > 1 && cpus.size() == threads;
    std::string where;
    int port = spec.port;
    for (sockaddr_storage address : spec.addresses) {
        SetAddressPort(address, port);
        for (std::size_t i = 0; i < threads; ++i) {
            const int fd = OpenListener(address, spec.dualStack, i == 0, error);
            if (fd < 0 || !m_workers[i]->AddListener(fd, error)) {
                if (fd >= 0) close(fd);
                m_workers.clear();
                return false;
            }
            if (i == 0) {
                // Port 0: the others (and the other addresses) take the port
                // the first one was given.
                sockaddr_storage bound = {};
                socklen_t length = sizeof bound;
                getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
                port = AddressPort(bound);
                SetAddressPort(address, port);
            }
        }
        // A worker a core: each worker stays on its core and takes the
        // connections whose packets that core handles, so that a
        // conversation never waits for another core to be woken and its data
        // stays in one core's cache. With another number of workers the
        // kernel's hash spreads the connections.
        if (steered) steered = SteerByProcessor(m_workers[0]->m_listenFds.back(), cpus);
        where += (where.empty() ? "" : " and ") + AddressText(address);
    }
    m_port = port;
    if (steered)
        for (std::size_t i = 0; i < threads; ++i) m_workers[i]->m_cpu = cpus[i];
    if (spec.dualStack) where += " (IPv6 and IPv4)";
    if (!spec.host.empty() && spec.addresses.size() > 1) where += " (" + spec.host + ")";
    where += note;

    std::string metrics;
    if (!m_options.metrics.addresses.empty()) {
        m_metrics = std::make_unique<MetricsEndpoint>([this](const std::string& path) {
            const char* text = "text/plain; charset=utf-8";
            if (path == "/metrics") return HttpPage{200, "text/plain; version=0.0.4; charset=utf-8", MetricsText()};
            if (path == "/healthz") {
                if (!Serving()) return HttpPage{503, text, "not serving\n"};
                return HttpPage{200, text, "serving version " + std::to_string(Current()->offeredVersion) + "\n"};
            }
            return HttpPage{404, text, "not here: /metrics or /healthz\n"};
        });
        if (!m_metrics->Listen(m_options.metrics, error)) {
            m_metrics.reset();
            m_workers.clear();
            return false;
        }
        m_metrics->Start();
        metrics = "; metrics on " + m_metrics->Addresses();
    }
    const std::shared_ptr<const Manifest> manifest = Current();
    Note("listening on %s, offering version %d with http host %s port %d; %zu thread(s)%s, at most %zu "
         "connections (%zu per host), %d s for a request, %d s idle%s",
         where.c_str(), manifest->offeredVersion, manifest->httpHost.c_str(), manifest->httpPort, threads,
         m_workers[0]->m_cpu >= 0 ? " (one a core)" : "", m_maxConnections, m_maxPerHost,
         m_options.requestTimeoutSeconds, m_options.idleTimeoutSeconds, metrics.c_str());
    return true;
}

void UpdateServer::Publish(std::shared_ptr<const Manifest> manifest) {
    const int before = Current()->offeredVersion;
    const int after = manifest->offeredVersion;
    {
        std::lock_guard<std::mutex> hold(m_manifestLock);
        m_manifest = manifest;
        m_manifestGeneration.fetch_add(1, std::memory_order_release);
    }
    m_reloadsOk.fetch_add(1, std::memory_order_relaxed);
    m_lastReloadOk.store(true, std::memory_order_relaxed);
    Note("reloaded: offering version %d (was %d) with http host %s port %d, %zu release step(s)%s", after, before,
         manifest->httpHost.c_str(), manifest->httpPort, manifest->releases.size(),
         after < before ? "; the offered version went down" : "");
}

void UpdateServer::ReloadFailed(const std::string& why) {
    m_reloadsFailed.fetch_add(1, std::memory_order_relaxed);
    m_lastReloadOk.store(false, std::memory_order_relaxed);
    Note("reload failed, still offering version %d: %s", Current()->offeredVersion, why.c_str());
}

std::shared_ptr<const Manifest> UpdateServer::Current() const {
    std::lock_guard<std::mutex> hold(m_manifestLock);
    return m_manifest;
}

void UpdateServer::Note(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    LogLines lines(m_log);
    lines.Add("%s", text);
}

bool UpdateServer::TakeAbnormalLine(std::int64_t second) {
    std::int64_t seen = m_lineSecond.load(std::memory_order_relaxed);
    if (seen != second && m_lineSecond.compare_exchange_strong(seen, second, std::memory_order_relaxed))
        m_linesTaken.store(0, std::memory_order_relaxed);
    return m_linesTaken.fetch_add(1, std::memory_order_relaxed) < kAbnormalLinesPerSecond;
}

ServerCounts UpdateServer::Counts() const {
    ServerCounts total;
    auto take = [](const std::atomic<std::uint64_t>& value) { return value.load(std::memory_order_relaxed); };
    for (const auto& worker : m_workers) {
        const WorkerCounts& c = worker->m_counts;
        total.connections += take(c.connections);
        total.conversations += take(c.conversations);
        total.healthChecks += take(c.healthChecks);
        total.checks += take(c.checks);
        total.current += take(c.current);
        total.updates += take(c.updates);
        total.refusedVersions += take(c.refusedVersions);
        total.capRefusalsPerHost += take(c.capRefusalsPerHost);
        total.capRefusalsTotal += take(c.capRefusalsTotal);
        total.noRequest += take(c.noRequest);
        total.idle += take(c.idle);
        for (int k = 0; k < kErrorKinds; ++k) {
            total.errorsBy[k] += take(c.errors[k]);
            total.errors += take(c.errors[k]);
        }
        total.leftOutNoRequest += take(c.leftOut[0]);
        total.leftOutIdle += take(c.leftOut[1]);
        total.leftOutDisplaced += take(c.leftOut[2]);
        total.leftOutErrors += take(c.leftOut[3]);
        total.leftOutUnasked += take(c.leftOut[4]);
        for (int b = 0; b < kDurationBuckets; ++b) {
            const std::uint64_t n = take(c.durations[b]);
            total.durationBuckets[b] += n;
            total.durationCount += n;
        }
        total.durationSumUs += take(c.durationSumUs);
    }
    if (m_caps) total.open = m_caps->Open();
    return total;
}

std::string UpdateServer::MetricsText() const {
    const ServerCounts c = Counts();
    const std::shared_ptr<const Manifest> manifest = Current();
    Exposition e;
    e.Family("quiv_update_checks_total", "counter", "Version checks of launchers answered, by answer.");
    e.Sample("quiv_update_checks_total", "answer=\"update\"", c.updates);
    e.Sample("quiv_update_checks_total", "answer=\"current\"", c.current);
    e.Sample("quiv_update_checks_total", "answer=\"refused\"", c.refusedVersions);
    e.Family("quiv_update_conversations_total", "counter",
             "Connections of launchers that ended, whatever the end (health checks not included).");
    e.Sample("quiv_update_conversations_total", "", c.conversations);
    e.Family("quiv_update_health_checks_total", "counter",
             "Health checks of a load balancer (its PROXY header's LOCAL command, or version 2147483647).");
    e.Sample("quiv_update_health_checks_total", "", c.healthChecks);
    e.Family("quiv_update_errors_total", "counter", "Connections ended by an error, and failed accepts, by kind.");
    for (int k = 0; k < kErrorKinds; ++k)
        e.Sample("quiv_update_errors_total", std::string("kind=\"") + ErrorKindName(static_cast<ErrorKind>(k)) + "\"",
                 c.errorsBy[k]);
    e.Family("quiv_update_timeouts_total", "counter",
             "Connections closed for silence: no whole request in time, or idle after one.");
    e.Sample("quiv_update_timeouts_total", "phase=\"request\"", c.noRequest);
    e.Sample("quiv_update_timeouts_total", "phase=\"idle\"", c.idle);
    e.Family("quiv_update_refusals_total", "counter",
             "New connections that met a connection cap (each displaced the longest-silent one, or went in beyond "
             "the cap for a moment), by cap.");
    e.Sample("quiv_update_refusals_total", "reason=\"per_host\"", c.capRefusalsPerHost);
    e.Sample("quiv_update_refusals_total", "reason=\"total\"", c.capRefusalsTotal);
    e.Family("quiv_update_connections_open", "gauge", "Connections open now.");
    e.Sample("quiv_update_connections_open", "", c.open);
    e.Family("quiv_update_connections_max", "gauge", "The cap of open connections in all.");
    e.Sample("quiv_update_connections_max", "", static_cast<std::uint64_t>(m_maxConnections));
    e.Family("quiv_update_connections_per_host_max", "gauge", "The cap of open connections of one address.");
    e.Sample("quiv_update_connections_per_host_max", "", static_cast<std::uint64_t>(m_maxPerHost));
    e.Family("quiv_update_offered_version", "gauge", "The game version offered to launchers.");
    e.Sample("quiv_update_offered_version", "", static_cast<double>(manifest->offeredVersion));
    e.Family("quiv_update_reloads_total", "counter", "Reloads of the manifest (SIGHUP), by result.");
    e.Sample("quiv_update_reloads_total", "result=\"ok\"", m_reloadsOk.load(std::memory_order_relaxed));
    e.Sample("quiv_update_reloads_total", "result=\"failed\"", m_reloadsFailed.load(std::memory_order_relaxed));
    e.Family("quiv_update_last_reload_successful", "gauge",
             "1 when the last reload took its manifest (or none was asked for), 0 when it failed.");
    e.Sample("quiv_update_last_reload_successful", "", std::uint64_t{m_lastReloadOk.load(std::memory_order_relaxed)});
    e.Family("quiv_update_log_lines_left_out_total", "counter",
             "Log lines of abnormally ended connections left out beyond the budget a second.");
    e.Sample("quiv_update_log_lines_left_out_total", "", c.LeftOut());
    e.Family("quiv_update_check_duration_seconds", "histogram",
             "From a connection's accept to the last byte of its first answer handed to the network.");
    std::uint64_t cumulative = 0;
    for (int b = 0; b < kDurationBuckets; ++b) {
        cumulative += c.durationBuckets[b];
        char bound[32];
        if (b < kDurationBuckets - 1) std::snprintf(bound, sizeof bound, "le=\"%g\"", kDurationBoundsUs[b] / 1e6);
        else std::snprintf(bound, sizeof bound, "le=\"+Inf\"");
        e.Sample("quiv_update_check_duration_seconds_bucket", bound, cumulative);
    }
    e.Sample("quiv_update_check_duration_seconds_sum", "", static_cast<double>(c.durationSumUs) / 1e6);
    e.Sample("quiv_update_check_duration_seconds_count", "", c.durationCount);
    e.Family("quiv_update_build_info", "gauge", "The server's version and build, as labels.");
    e.Sample("quiv_update_build_info",
             std::string("version=\"") + version::kProject + "\",build=\"" + version::kBuild + "\"", std::uint64_t{1});
    return e.Text();
}

void UpdateServer::LogSummary(LogLines& lines, const ServerCounts& now, const ServerCounts& before, double seconds) {
    auto delta = [](std::uint64_t a, std::uint64_t b) { return static_cast<unsigned long long>(a - b); };
    lines.Add("summary of %.0f s: %llu checks (%llu current, %llu updates, %llu refused as too old), "
              "%llu conversations, %llu health checks, %llu refusals at the caps (%llu per host, %llu in total), "
              "%llu timed out (%llu without a request, %llu idle), %llu errors, %llu open, %llu log lines left out",
              seconds, delta(now.checks, before.checks), delta(now.current, before.current),
              delta(now.updates, before.updates), delta(now.refusedVersions, before.refusedVersions),
              delta(now.conversations, before.conversations), delta(now.healthChecks, before.healthChecks),
              delta(now.capRefusalsPerHost + now.capRefusalsTotal, before.capRefusalsPerHost + before.capRefusalsTotal),
              delta(now.capRefusalsPerHost, before.capRefusalsPerHost),
              delta(now.capRefusalsTotal, before.capRefusalsTotal),
              delta(now.noRequest + now.idle, before.noRequest + before.idle), delta(now.noRequest, before.noRequest),
              delta(now.idle, before.idle), delta(now.errors, before.errors), static_cast<unsigned long long>(now.open),
              delta(now.LeftOut(), before.LeftOut()));
}

void UpdateServer::LogLeftOut(LogLines& lines, const ServerCounts& now, const ServerCounts& before, double seconds) {
    auto delta = [](std::uint64_t a, std::uint64_t b) { return static_cast<unsigned long long>(a - b); };
    lines.Add("left out %llu log line(s) of the last %.0f s: %llu without a request, %llu idle, %llu displaced, "
              "%llu with an error, %llu closed before a request",
              delta(now.LeftOut(), before.LeftOut()), seconds, delta(now.leftOutNoRequest, before.leftOutNoRequest),
              delta(now.leftOutIdle, before.leftOutIdle), delta(now.leftOutDisplaced, before.leftOutDisplaced),
              delta(now.leftOutErrors, before.leftOutErrors), delta(now.leftOutUnasked, before.leftOutUnasked));
}

void UpdateServer::Run(int stopFd) {
    for (auto& worker : m_workers) {
        Worker* w = worker.get();
        w->m_thread = std::thread([w] { w->Run(); });
    }
    m_serving.store(true, std::memory_order_release);
    LogLines lines(m_log);
    ServerCounts last, lastLeftOut;
    std::int64_t lastAt = NowMs(), leftOutAt = lastAt;
    const std::int64_t interval = std::int64_t{std::max(0, m_options.summaryIntervalSeconds)} * 1000;
    constexpr std::int64_t kLeftOutMs = 1000;
    for (;;) {
        std::int64_t wake = leftOutAt + kLeftOutMs;
        if (interval > 0) wake = std::min(wake, lastAt + interval);
        pollfd stop{stopFd, POLLIN, 0};
        const int ready = poll(&stop, 1, static_cast<int>(std::max<std::int64_t>(0, wake - NowMs())));
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) break;
        const std::int64_t now = NowMs();
        const bool leftOutDue = now >= leftOutAt + kLeftOutMs;
        const bool summaryDue = interval > 0 && now >= lastAt + interval;
        if (!leftOutDue && !summaryDue) continue;
        const ServerCounts counts = Counts();
        if (leftOutDue) {
            if (counts.LeftOut() != lastLeftOut.LeftOut())
                LogLeftOut(lines, counts, lastLeftOut, static_cast<double>(now - leftOutAt) / 1000.0);
            lastLeftOut = counts;
            leftOutAt = now;
        }
        if (summaryDue) {
            LogSummary(lines, counts, last, static_cast<double>(now - lastAt) / 1000.0);
            last = counts;
            lastAt = now;
        }
        lines.Flush();
    }
    m_serving.store(false, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(m_stopEvent, &one, sizeof one);
    std::size_t open = static_cast<std::size_t>(Counts().open);
    for (auto& worker : m_workers)
        if (worker->m_thread.joinable()) worker->m_thread.join();
    const ServerCounts counts = Counts();
    if (counts.LeftOut() != lastLeftOut.LeftOut())
        LogLeftOut(lines, counts, lastLeftOut, static_cast<double>(NowMs() - leftOutAt) / 1000.0);
    lines.Add("stopping: %zu connection(s) open, %llu conversation(s), %llu answer(s), %llu health check(s)", open,
              static_cast<unsigned long long>(counts.conversations), static_cast<unsigned long long>(counts.checks),
              static_cast<unsigned long long>(counts.healthChecks));
}

}  // namespace quiv::server
