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

TrackedConnection* ConnectionTable::TotalVictim() const {
    if (m_size < m_limits.total) return nullptr;
    TrackedConnection* waiting = m_waiting.head;
    TrackedConnection* talking = m_talking.head;
    if (waiting == nullptr) return talking;
    if (talking == nullptr) return waiting;
    return talking->lastHeard < waiting->lastHeard ? talking : waiting;
}

TrackedConnection* ConnectionTable::HostVictim(const PeerAddress& host) const {
    const auto found = m_hosts.find(host.host);
    if (found == m_hosts.end() || found->second.count < m_limits.perHost) return nullptr;
    return found->second.members.head;
}

void ConnectionTable::Add(TrackedConnection& c, const PeerAddress* host, std::int64_t now) {
    c.acceptedAt = c.lastHeard = now;
    c.requested = false;
    m_waiting.PushBack(c);
    ++m_size;
    c.group = nullptr;
    if (host != nullptr) SetHost(c, *host);
}

void ConnectionTable::SetHost(TrackedConnection& c, const PeerAddress& host) {
    if (c.group != nullptr) {
        HostGroup& old = *c.group;
        old.members.Unlink(c);
        if (--old.count == 0) m_hosts.erase(old.host);
    }
    HostGroup& group = m_hosts[host.host];
    group.host = host.host;
    ++group.count;
    group.members.PushBack(c);
    c.group = &group;
}

void ConnectionTable::Remove(TrackedConnection& c) {
    (c.requested ? m_talking : m_waiting).Unlink(c);
    --m_size;
    if (c.group != nullptr) {
        HostGroup& group = *c.group;
        group.members.Unlink(c);
        if (--group.count == 0) m_hosts.erase(group.host);
        c.group = nullptr;
    }
}

void ConnectionTable::Heard(TrackedConnection& c, std::int64_t now) {
    c.lastHeard = now;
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

}  // namespace quiv::server
