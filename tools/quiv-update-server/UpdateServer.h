#pragma once
// The reference update server: listens on TCP, answers each launcher's
// version check from the manifest, and logs every conversation. One thread
// serves every connection through poll(), so many launchers can be in their
// conversations at once.

#include <cstdint>
#include <cstdio>
#include <string>

#include "Manifest.h"

namespace quiv::server {

struct ServerOptions {
    std::string listenHost = "127.0.0.1";
    int port = 3115;             // 0: any free port (see UpdateServer::Port)
    int idleTimeoutSeconds = 30; // a connection without traffic this long is closed
    int maxConnections = 4096;
};

class UpdateServer {
public:
    UpdateServer(const Manifest& manifest, const ServerOptions& options, std::FILE* log);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // Binds and listens; false with a message on failure.
    bool Listen(std::string& error);
    int Port() const { return m_port; }
    // Serves until stopFd becomes readable (a byte written to a pipe, from a
    // signal handler or another thread); then closes every connection.
    void Run(int stopFd);

    // Counters, for the log's closing line and for tests.
    std::uint64_t Conversations() const { return m_conversations; }
    std::uint64_t Answers() const { return m_answers; }

private:
    struct Connection;
    void Accept();
    const char* Receive(Connection& connection);
    bool Flush(Connection& connection);
    void Answer(Connection& connection, std::int32_t installedVersion);
    void Drop(std::size_t index, const char* reason);
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const Manifest& m_manifest;
    ServerOptions m_options;
    std::FILE* m_log;
    int m_listenFd = -1;
    int m_port = 0;
    std::uint64_t m_nextId = 1;
    std::uint64_t m_conversations = 0;
    std::uint64_t m_answers = 0;
    struct Connections;
    Connections* m_connections;
};

}  // namespace quiv::server
