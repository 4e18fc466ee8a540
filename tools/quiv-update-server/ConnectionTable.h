#pragma once
// The open connections of one worker thread as far as their limits go: the
// time a connection has to send its request, the time it may stay silent
// after that, and which connection has been silent longest, in all and of
// each host, to make room when a cap is reached. No sockets here: the worker
// says what happened and when, and closes what the table names.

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

class ConnectionTable {
public:
    struct Limits {
        std::int64_t requestTimeoutMs = 5000;
        std::int64_t idleTimeoutMs = 30000;
    };
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

    explicit ConnectionTable(const Limits& limits) : m_limits(limits) {}
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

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
    void Leave(TrackedConnection& c);  // out of its host group

    Limits m_limits;
    std::size_t m_size = 0;
    SilenceChain m_silence;  // all, least recently heard first
    TimeChain m_waiting;  // no request yet, in order of arrival
    TimeChain m_talking;  // least recently heard first
    std::unordered_map<std::array<std::uint8_t, 16>, HostGroup, PeerHostHash> m_hosts;
};

// The caps on open connections, shared by every worker: counts of all
// connections and of the connections of each host, kept in atomics so that
// any thread can take and give back. Hosts are counted in buckets by a hash
// of the address; two hosts that share a bucket share its cap, which errs on
// the side of fewer connections for a flooder's neighbours, never more.
class ConnectionCaps {
public:
    ConnectionCaps(std::size_t total, std::size_t perHost);

    // Counts one more connection; true when that puts the count over its
    // cap (the count stays taken: make room, or give it back).
    bool TakeTotal();
    void GiveTotal();
    bool TakeHost(const PeerAddress& host);
    void GiveHost(const PeerAddress& host);

    std::size_t Total() const { return m_totalCap; }
    std::size_t PerHost() const { return m_perHostCap; }
    std::size_t Open() const { return m_open.load(std::memory_order_relaxed); }

private:
    static constexpr std::size_t kBuckets = 1 << 16;
    std::atomic<std::uint32_t>& Bucket(const PeerAddress& host);

    const std::size_t m_totalCap;
    const std::size_t m_perHostCap;
    std::atomic<std::size_t> m_open{0};
    std::unique_ptr<std::atomic<std::uint32_t>[]> m_hosts;
};

}  // namespace quiv::server
