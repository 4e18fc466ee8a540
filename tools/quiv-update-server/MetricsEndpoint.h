#pragma once
// A small HTTP endpoint for monitoring (--metrics): answers GET and HEAD with
// what a handler makes of the path, one request a connection, from a thread
// of its own, so that a scrape never waits for a worker or holds one up. A
// client has a few seconds to send its request and take the answer.
//
// Also the writer of the Prometheus text exposition format that the server's
// /metrics page is made of.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Listening.h"

namespace quiv::server {

struct HttpPage {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};

class MetricsEndpoint {
public:
    using Handler = std::function<HttpPage(const std::string& path)>;

    explicit MetricsEndpoint(Handler handler);
    ~MetricsEndpoint();  // stops serving
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Listens on every address of spec (port 0: a free one, the same for
    // all); false with a message naming the address.
    bool Listen(const ListenSpec& spec, std::string& error);
    // Serves from a thread of its own until destroyed.
    void Start();
    int Port() const { return m_port; }
    const std::string& Addresses() const { return m_addresses; }  // for the start line

private:
    struct Client;
    void Run();

    Handler m_handler;
    std::vector<int> m_listenFds;
    int m_stopEvent = -1;
    int m_port = 0;
    std::string m_addresses;
    std::thread m_thread;
};

// Lines of the Prometheus text format (version 0.0.4): each family with its
// HELP and TYPE lines first.
class Exposition {
public:
    void Family(const char* name, const char* type, const char* help);
    // labels: "" or `answer="update"` (values here are the server's own words, never outside input).
    void Sample(const char* name, const std::string& labels, double value);
    void Sample(const char* name, const std::string& labels, std::uint64_t value);
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

}  // namespace quiv::server
