/*
 * Keeps each tracked connection on linked lists that run through the connection itself, so the
 * next one to time out or make room is found at a list's head without a search. Add puts it on the
 * silence list and the waiting list, SetHost on its host's list; Requested moves it from waiting
 * to talking, and Remove takes it off whatever lists it is on. Nothing is sorted: the order holds
 * because entries join at the back, so the times passed in must not run backwards.
 */
#include "ConnectionTable.h"

#include <algorithm>

namespace quiv::server {

std::int64_t ConnectionTable::WaitingDeadline(const TrackedConnection& c) const {
    // Bytes that trickle in do not buy time: the request has to be whole
    // within the time-out from the connect.
    return c.acceptedAt + std::min(m_limits.requestTimeoutMs, m_limits.idleTimeoutMs);
}

std::int64_t ConnectionTable::TalkingDeadline(const TrackedConnection& c) const {
    return c.lastHeard + m_limits.idleTimeoutMs;
}

// With a cap of 100, slack 16 and grace 10 ms, a candidate accepted 5 ms ago is spared at a count
// of 115 (Beyond) but displaced at 116. The victim is only named here; it stays in the table until
// Remove.
Admission ConnectionTable::AtCap(TrackedConnection* candidate, std::size_t count, std::size_t cap,
                                 std::int64_t now) const {
    Admission admission;
    if (count < cap) return admission;
    // A worker that holds none to displace lets the new one in: it has one
    // the next time. Within the slack, a connection too new to have spoken
    // is spared; past it, the longest-silent goes whatever its age.
    if (candidate == nullptr ||
        (now - candidate->acceptedAt < m_limits.graceMs && count < cap + m_limits.slack)) {
        admission.room = Room::Beyond;
    } else {
        admission.room = Room::Displace;
        admission.victim = candidate;
    }
    return admission;
}

Admission ConnectionTable::HostAdmission(const PeerAddress& host, std::size_t count, std::size_t cap,
                                         std::int64_t now) const {
    return AtCap(LongestSilentOf(host), count, cap, now);
}

Admission ConnectionTable::TotalAdmission(std::size_t count, std::size_t cap, std::int64_t now) const {
    return AtCap(m_silence.head, count, cap, now);
}

TrackedConnection* ConnectionTable::LongestSilent() const { return m_silence.head; }

TrackedConnection* ConnectionTable::LongestSilentOf(const PeerAddress& host) const {
    const auto found = m_hosts.find(host.host);
    return found == m_hosts.end() ? nullptr : found->second.members.head;
}

void ConnectionTable::Add(TrackedConnection& c, const PeerAddress* host, std::int64_t now) {
    c.acceptedAt = c.lastHeard = now;
    c.requested = false;
    m_silence.PushBack(c);
    m_waiting.PushBack(c);
    ++m_size;
    // SetHost reads group to decide whether to leave an old host first, so a stale pointer must be
    // gone before the call.
    c.group = nullptr;
    if (host != nullptr) SetHost(c, *host);
}

void ConnectionTable::SetHost(TrackedConnection& c, const PeerAddress& host) {
    if (c.group != nullptr) {
        Leave(c);
    }
    HostGroup& group = m_hosts[host.host];
    group.host = host.host;
    ++group.count;
    group.members.PushBack(c);
    // The pointer stays good while the map grows, since unordered_map does not move its elements
    // on a rehash; only the erase in Leave ends it.
    c.group = &group;
}

// c must be in the table. The waiting and talking lists share prev and next, so requested has to
// tell truly which one holds c.
void ConnectionTable::Remove(TrackedConnection& c) {
    m_silence.Unlink(c);
    (c.requested ? m_talking : m_waiting).Unlink(c);
    --m_size;
    if (c.group != nullptr) Leave(c);
}

void ConnectionTable::Leave(TrackedConnection& c) {
    HostGroup& group = *c.group;
    group.members.Unlink(c);
    c.group = nullptr;
    if (--group.count == 0) {
        const std::array<std::uint8_t, 16> host = group.host;  // not a reference into what erase destroys
        m_hosts.erase(host);
    }
}

void ConnectionTable::Heard(TrackedConnection& c, std::int64_t now) {
    c.lastHeard = now;
    m_silence.MoveToBack(c);
    // A waiting connection keeps its place, because its deadline counts from the connect.
    if (c.requested) m_talking.MoveToBack(c);
    if (c.group != nullptr) c.group->members.MoveToBack(c);
}

void ConnectionTable::Requested(TrackedConnection& c, std::int64_t now) {
    if (!c.requested) {
        m_waiting.Unlink(c);
        c.requested = true;
        m_talking.PushBack(c);
    }
    Heard(c, now);
}

// Looking at the heads is enough, as each list has its earliest deadline in front. The connection
// is not taken out, so without a Remove the next call names it again.
TrackedConnection* ConnectionTable::Expired(std::int64_t now, Expiry& why) const {
    if (m_waiting.head != nullptr && WaitingDeadline(*m_waiting.head) <= now) {
        why = Expiry::NoRequest;
        return m_waiting.head;
    }
    if (m_talking.head != nullptr && TalkingDeadline(*m_talking.head) <= now) {
        why = Expiry::Idle;
        return m_talking.head;
    }
    why = Expiry::None;
    return nullptr;
}

std::int64_t ConnectionTable::NextDeadline() const {
    std::int64_t next = kNever;
    if (m_waiting.head != nullptr) next = WaitingDeadline(*m_waiting.head);
    if (m_talking.head != nullptr) next = std::min(next, TalkingDeadline(*m_talking.head));
    return next;
}

std::size_t ConnectionTable::HostCount(const PeerAddress& host) const {
    const auto found = m_hosts.find(host.host);
    return found == m_hosts.end() ? 0 : found->second.count;
}

ConnectionCaps::ConnectionCaps(std::size_t total, std::size_t perHost)
    : m_totalCap(total), m_perHostCap(perHost), m_hosts(new std::atomic<std::size_t>[kBuckets]) {
    // Before C++20 a default-constructed atomic holds no defined value, so each bucket gets its
    // zero here.
    for (std::size_t i = 0; i < kBuckets; ++i) m_hosts[i].store(0, std::memory_order_relaxed);
}

}  // namespace quiv::server
