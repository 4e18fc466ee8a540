#include "UpdateServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "update/Packets.h"
#include "update/UpdateMessages.h"

namespace quiv::server {

struct UpdateServer::Connection {
    int fd = -1;
    std::uint64_t id = 0;
    std::string peer;
    std::uint8_t buffer[kReceiveBufferSize];
    std::size_t carry = 0;
    std::string pending;  // bytes still to send
    std::uint32_t sequence = 0;
    int requests = 0;
    std::time_t lastActivity = 0;
};

struct UpdateServer::Connections {
    std::vector<std::unique_ptr<Connection>> list;
};

namespace {

PacketSizes ServerPacketSizes() {
    PacketSizes sizes;
    sizes.Set(PKT_VERSION_CHECK, static_cast<std::int32_t>(kVersionCheckRequestSize));
    return sizes;
}

const PacketSizes kServerSizes = ServerPacketSizes();

bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

UpdateServer::UpdateServer(const Manifest& manifest, const ServerOptions& options, std::FILE* log)
    : m_manifest(manifest), m_options(options), m_log(log), m_connections(new Connections) {}

UpdateServer::~UpdateServer() {
    for (auto& connection : m_connections->list) close(connection->fd);
    if (m_listenFd >= 0) close(m_listenFd);
    delete m_connections;
}

void UpdateServer::Log(const char* format, ...) {
    if (m_log == nullptr) return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local;
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(m_log, "%s %s\n", stamp, text);
    std::fflush(m_log);
}

bool UpdateServer::Listen(std::string& error) {
    m_listenFd = socket(AF_INET, SOCK_STREAM, 0);
    if (m_listenFd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(m_options.port));
    if (inet_pton(AF_INET, m_options.listenHost.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: " + m_options.listenHost;
        return false;
    }
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listenFd, 1024) != 0 || !SetNonBlocking(m_listenFd)) {
        error = m_options.listenHost + ":" + std::to_string(m_options.port) + ": " + std::strerror(errno);
        return false;
    }
    socklen_t length = sizeof address;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    Log("listening on %s:%d, offering version %d with http host %s port %d", m_options.listenHost.c_str(), m_port,
        m_manifest.offeredVersion, m_manifest.httpHost.c_str(), m_manifest.httpPort);
    return true;
}

void UpdateServer::Accept() {
    for (;;) {
        sockaddr_in peer = {};
        socklen_t length = sizeof peer;
        const int fd = accept(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &length);
        if (fd < 0) return;
        if (m_connections->list.size() >= static_cast<std::size_t>(m_options.maxConnections) || !SetNonBlocking(fd)) {
            close(fd);
            Log("refused a connection: %zu connections open", m_connections->list.size());
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->id = m_nextId++;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        connection->peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
        connection->lastActivity = std::time(nullptr);
        ++m_conversations;
        Log("[%llu] %s connected", static_cast<unsigned long long>(connection->id), connection->peer.c_str());
        m_connections->list.push_back(std::move(connection));
    }
}

void UpdateServer::Answer(Connection& connection, std::int32_t installedVersion) {
    ++connection.requests;
    ++m_answers;
    const server::Answer answer = AnswerFor(m_manifest, installedVersion);
    VersionCheckReply reply;
    reply.serverVersion = m_manifest.offeredVersion;
    std::strncpy(reply.httpHost, m_manifest.httpHost.c_str(), sizeof reply.httpHost - 1);
    reply.httpPortValue = m_manifest.httpPort;
    reply.fileCount = answer.fileCount;
    auto append = [&](std::uint8_t* packet, std::size_t size) {
        WriteU32(packet + 4, connection.sequence++);
        connection.pending.append(reinterpret_cast<const char*>(packet), size);
    };
    std::uint8_t replyPacket[kVersionCheckReplySize];
    BuildVersionCheckReply(reply, replyPacket);
    append(replyPacket, sizeof replyPacket);
    std::string names;
    for (std::size_t first = 0; first < answer.entries.size(); first += kEntriesPerFileList) {
        UpdateFileEntry group[kEntriesPerFileList] = {};
        int count = 0;
        for (; count < kEntriesPerFileList && first + count < answer.entries.size(); ++count) {
            const ManifestEntry& entry = *answer.entries[first + count];
            std::strncpy(group[count].szName, entry.name.c_str(), sizeof group[count].szName - 1);
            group[count].nSize = entry.size;
            if (names.size() < 1500) names += " " + entry.name + "(" + std::to_string(entry.size) + ")";
        }
        std::uint8_t listPacket[kFileListPacketSize];
        BuildFileListPacket(group, count, listPacket);
        append(listPacket, sizeof listPacket);
    }
    const unsigned long long id = connection.id;
    if (answer.fileCount == kFileCountRefused)
        Log("[%llu] version %d: refused (below %d)", id, installedVersion, m_manifest.refuseBelow);
    else if (answer.fileCount == 0)
        Log("[%llu] version %d: current (server version %d)", id, installedVersion, m_manifest.offeredVersion);
    else
        Log("[%llu] version %d: update to %d, %d entries:%s", id, installedVersion, m_manifest.offeredVersion,
            answer.fileCount, names.c_str());
}

// Null while the connection goes on, else why it ends.
const char* UpdateServer::Receive(Connection& connection) {
    const ssize_t received = recv(connection.fd, connection.buffer + connection.carry, kReceiveChunk, 0);
    if (received == 0) return "closed by the launcher";
    if (received < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? nullptr : "connection lost";
    connection.lastActivity = std::time(nullptr);
    std::vector<std::int32_t> requests;
    connection.carry = CutPackets(connection.buffer, connection.carry + static_cast<std::size_t>(received),
                                  kServerSizes, [&](const std::uint8_t* packet, std::size_t) {
                                      requests.push_back(ReadVersionCheckRequest(packet));
                                  });
    for (std::int32_t version : requests) Answer(connection, version);
    // An id of unknown size blocks the framing for good.
    return CarryOverLeavesRoom(connection.carry) ? nullptr : "unknown packet, closed";
}

bool UpdateServer::Flush(Connection& connection) {
    while (!connection.pending.empty()) {
        const ssize_t sent = send(connection.fd, connection.pending.data(), connection.pending.size(), MSG_NOSIGNAL);
        if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        connection.pending.erase(0, static_cast<std::size_t>(sent));
        connection.lastActivity = std::time(nullptr);
    }
    return true;
}

void UpdateServer::Drop(std::size_t index, const char* reason) {
    auto& list = m_connections->list;
    Connection& connection = *list[index];
    Log("[%llu] %s after %d request(s)", static_cast<unsigned long long>(connection.id), reason, connection.requests);
    close(connection.fd);
    list[index] = std::move(list.back());
    list.pop_back();
}

void UpdateServer::Run(int stopFd) {
    std::vector<pollfd> fds;
    auto& list = m_connections->list;
    for (;;) {
        fds.clear();
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        for (auto& connection : list) {
            short events = POLLIN;
            if (!connection->pending.empty()) events |= POLLOUT;
            fds.push_back({connection->fd, events, 0});
        }
        const int ready = poll(fds.data(), fds.size(), 1000);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        const std::time_t now = std::time(nullptr);
        // Connections are visited from the back, so dropping one (which moves
        // the last into its place) never skips another.
        for (std::size_t i = list.size(); i-- > 0;) {
            Connection& connection = *list[i];
            const short revents = ready > 0 ? fds[i + 2].revents : 0;
            if (revents & POLLIN) {
                if (const char* reason = Receive(connection)) {
                    Drop(i, reason);
                    continue;
                }
            }
            if ((revents & (POLLERR | POLLHUP)) && !(revents & POLLIN)) {
                Drop(i, "connection lost");
                continue;
            }
            if (!Flush(connection)) {
                Drop(i, "connection lost while sending");
                continue;
            }
            if (now - connection.lastActivity >= m_options.idleTimeoutSeconds) Drop(i, "idle, closed");
        }
        if (ready > 0 && (fds[1].revents & POLLIN)) Accept();
    }
    Log("stopping: %zu connection(s) open, %llu conversation(s), %llu answer(s)", list.size(),
        static_cast<unsigned long long>(m_conversations), static_cast<unsigned long long>(m_answers));
    for (auto& connection : list) close(connection->fd);
    list.clear();
}

}  // namespace quiv::server
