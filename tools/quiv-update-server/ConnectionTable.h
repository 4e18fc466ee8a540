#pragma once
// The open connections of one worker thread as far as their limits go: the
// time a connection has to send its request, the time it may stay silent
// after that, and which connection makes room when a new one meets a cap: the
// one silent longest, unless it is too new to have spoken yet and there is
// slack left. No sockets here: the worker says
// what happened and when, and closes what the table names.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>

#include "ProxyHeader.h"

namespace quiv::server {

struct HostGroup;

// The part of a connection the table keeps; the worker's connection derives
// from it. Times are milliseconds of a monotonic clock.
struct TrackedConnection {
    std::int64_t acceptedAt = 0;
    std::int64_t lastHeard = 0;  // bytes received or sent
    bool requested = false;      // a whole request has arrived

    // Owned by the table.
    TrackedConnection* silentPrev = nullptr;  // every connection, least recently heard first
    TrackedConnection* silentNext = nullptr;
    TrackedConnection* prev = nullptr;        // waiting (in order of arrival) or talking (least recently heard first)
    TrackedConnection* next = nullptr;
    TrackedConnection* hostPrev = nullptr;
    TrackedConnection* hostNext = nullptr;
    HostGroup* group = nullptr;  // null until the host is known (behind a balancer)
};

// A list threaded through the connections themselves, oldest first.
template <TrackedConnection* TrackedConnection::*Prev, TrackedConnection* TrackedConnection::*Next>
struct ConnectionChain {
    TrackedConnection* head = nullptr;
    TrackedConnection* tail = nullptr;

    void PushBack(TrackedConnection& c) {
        c.*Prev = tail;
        c.*Next = nullptr;
        (tail ? tail->*Next : head) = &c;
        tail = &c;
    }
    void Unlink(TrackedConnection& c) {
        (c.*Prev ? c.*Prev->*Next : head) = c.*Next;
        (c.*Next ? c.*Next->*Prev : tail) = c.*Prev;
        c.*Prev = c.*Next = nullptr;
    }
    void MoveToBack(TrackedConnection& c) {
        if (tail == &c) return;
        Unlink(c);
        PushBack(c);
    }
};

using SilenceChain = ConnectionChain<&TrackedConnection::silentPrev, &TrackedConnection::silentNext>;
using TimeChain = ConnectionChain<&TrackedConnection::prev, &TrackedConnection::next>;
using HostChain = ConnectionChain<&TrackedConnection::hostPrev, &TrackedConnection::hostNext>;

struct HostGroup {
    std::array<std::uint8_t, 16> host{};
    std::size_t count = 0;
    HostChain members;  // least recently heard first
};

enum class Expiry { None, NoRequest, Idle };

// What a new connection meets at the caps.
enum class Room {
    Free,      // below the cap
    Displace,  // at the cap: the victim is closed to make room
    Beyond,    // at the cap, but the worker has none to displace, or only one too new: let in beyond it
};

struct Admission {
    Room room = Room::Free;
    TrackedConnection* victim = nullptr;  // for Displace
};

class ConnectionTable {
public:
    struct Limits {
        std::int64_t requestTimeoutMs = 5000;
        std::int64_t idleTimeoutMs = 30000;
        // A connection younger than this is not displaced while there is
        // slack: a launcher sends its request right after the connect, but
        // it may take a moment.
        std::int64_t graceMs = 10;
        // How far beyond a cap new connections are let in to spare the new.
        std::size_t slack = 16;
    };
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

    explicit ConnectionTable(const Limits& limits) : m_limits(limits) {}
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // Room for one more connection of host, with count connections of that
    // host open (in all workers) against its cap, and for one more
    // connection at all. The candidate to displace is this table's
    // longest-silent one (of the host). A connection whose host is known
    // only later (behind a balancer) meets the host's cap then.
    Admission HostAdmission(const PeerAddress& host, std::size_t count, std::size_t cap, std::int64_t now) const;
    Admission TotalAdmission(std::size_t count, std::size_t cap, std::int64_t now) const;

    // The connection silent longest (null: the table is empty).
    TrackedConnection* LongestSilent() const;
    // The connection of host silent longest (null: none of host).
    TrackedConnection* LongestSilentOf(const PeerAddress& host) const;

    // host null: not known yet (SetHost follows).
    void Add(TrackedConnection& c, const PeerAddress* host, std::int64_t now);
    void SetHost(TrackedConnection& c, const PeerAddress& host);
    void Remove(TrackedConnection& c);
    void Heard(TrackedConnection& c, std::int64_t now);
    // The first whole request: from now on the idle time-out applies.
    void Requested(TrackedConnection& c, std::int64_t now);

    // A connection whose time is up at now, and why (null: none).
    TrackedConnection* Expired(std::int64_t now, Expiry& why) const;
    // When the next connection's time is up (kNever: no connection).
    std::int64_t NextDeadline() const;

    // Some connection of the table (null: it is empty).
    TrackedConnection* Any() const { return m_silence.head; }
    std::size_t Size() const { return m_size; }
    std::size_t HostCount(const PeerAddress& host) const;
    const Limits& GetLimits() const { return m_limits; }

private:
    std::int64_t WaitingDeadline(const TrackedConnection& c) const;
    std::int64_t TalkingDeadline(const TrackedConnection& c) const;
    Admission AtCap(TrackedConnection* candidate, std::size_t count, std::size_t cap, std::int64_t now) const;
    void Leave(TrackedConnection& c);  // out of its host group

    Limits m_limits;
    std::size_t m_size = 0;
    SilenceChain m_silence;  // all, least recently heard first
    TimeChain m_waiting;  // no request yet, in order of arrival
    TimeChain m_talking;  // least recently heard first
    std::unordered_map<std::array<std::uint8_t, 16>, HostGroup, PeerHostHash> m_hosts;
};

// The caps' counts, shared by every worker: all open connections, and the
// open connections of each host, in atomics. Hosts are counted in buckets by
// a hash of the address; two hosts that share a bucket share its count,
// which errs on the side of fewer connections, never more.
class ConnectionCaps {
public:
    ConnectionCaps(std::size_t total, std::size_t perHost);

    // Counts one more; returns the count before it.
    std::size_t TakeTotal() { return m_open.fetch_add(1, std::memory_order_relaxed); }
    void GiveTotal() { m_open.fetch_sub(1, std::memory_order_relaxed); }
    std::size_t TakeHost(const PeerAddress& host) { return Bucket(host).fetch_add(1, std::memory_order_relaxed); }
    void GiveHost(const PeerAddress& host) { Bucket(host).fetch_sub(1, std::memory_order_relaxed); }

    std::size_t Total() const { return m_totalCap; }
    std::size_t PerHost() const { return m_perHostCap; }
    std::size_t Open() const { return m_open.load(std::memory_order_relaxed); }

private:
    static constexpr std::size_t kBuckets = 1 << 16;
    std::atomic<std::size_t>& Bucket(const PeerAddress& host) { return m_hosts[PeerHostHash()(host.host) % kBuckets]; }

    const std::size_t m_totalCap;
    const std::size_t m_perHostCap;
    std::atomic<std::size_t> m_open{0};
    std::unique_ptr<std::atomic<std::size_t>[]> m_hosts;
};

}  // namespace quiv::server
