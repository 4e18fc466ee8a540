#pragma once
// The open connections of one worker thread as far as their limits go: the
// time a connection has to send its request, the time it may stay silent
// after that, how many come from one host, how many there are in all, and
// which connection has to make room when a cap is reached. No sockets here:
// the worker says what happened and when, and closes what the table names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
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
    TrackedConnection* prev = nullptr;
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
        std::size_t total = 1;
        std::size_t perHost = 1;
        std::int64_t requestTimeoutMs = 5000;
        std::int64_t idleTimeoutMs = 30000;
    };
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

    explicit ConnectionTable(const Limits& limits) : m_limits(limits) {}
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // The connection to close before one more joins the table (null: there
    // is room): the one silent longest.
    TrackedConnection* TotalVictim() const;
    // The connection to close before one more from host joins its group: the
    // one of that host silent longest (null: the host is below its cap).
    TrackedConnection* HostVictim(const PeerAddress& host) const;

    // host null: not known yet (SetHost follows), no per-host cap so far.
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
    TrackedConnection* Any() const { return m_waiting.head ? m_waiting.head : m_talking.head; }
    std::size_t Size() const { return m_size; }
    std::size_t HostCount(const PeerAddress& host) const;
    const Limits& GetLimits() const { return m_limits; }

private:
    std::int64_t WaitingDeadline(const TrackedConnection& c) const;
    std::int64_t TalkingDeadline(const TrackedConnection& c) const;

    Limits m_limits;
    std::size_t m_size = 0;
    TimeChain m_waiting;  // no request yet, in order of arrival
    TimeChain m_talking;  // least recently heard first
    std::unordered_map<std::array<std::uint8_t, 16>, HostGroup, PeerHostHash> m_hosts;
};

}  // namespace quiv::server
