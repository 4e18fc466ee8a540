#include "MetricsEndpoint.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace quiv::server {
namespace {

constexpr std::size_t kMaxClients = 64;
constexpr std::size_t kMaxRequest = 8192;
constexpr std::int64_t kClientTimeMs = 5000;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* Reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

}  // namespace

struct MetricsEndpoint::Client {
    int fd = -1;
    std::int64_t deadline = 0;
    std::string request;
    std::string response;  // once the request is whole
    std::size_t sent = 0;
};

MetricsEndpoint::MetricsEndpoint(Handler handler) : m_handler(std::move(handler)) {}

MetricsEndpoint::~MetricsEndpoint() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = write(m_stopEvent, &one, sizeof one);
        m_thread.join();
    }
    for (int fd : m_listenFds) close(fd);
    if (m_stopEvent >= 0) close(m_stopEvent);
}

bool MetricsEndpoint::Listen(const ListenSpec& spec, std::string& error) {
    m_stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopEvent < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    int port = spec.port;
    for (sockaddr_storage address : spec.addresses) {
        SetAddressPort(address, port);
        const int fd = OpenListener(address, spec.dualStack, true, error);
        if (fd < 0) {
            error = "--metrics " + error;
            return false;
        }
        m_listenFds.push_back(fd);
        sockaddr_storage bound = {};
        socklen_t length = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        port = AddressPort(bound);
        m_addresses += (m_addresses.empty() ? "" : " and ") + AddressText(bound);
    }
    m_port = port;
    return true;
}

void MetricsEndpoint::Start() {
    m_thread = std::thread([this] { Run(); });
}

void MetricsEndpoint::Run() {
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({m_stopEvent, POLLIN, 0});
        for (int fd : m_listenFds) fds.push_back({fd, static_cast<short>(clients.size() < kMaxClients ? POLLIN : 0), 0});
        std::int64_t next = -1;
        for (const Client& c : clients) {
            fds.push_back({c.fd, static_cast<short>(c.response.empty() ? POLLIN : POLLOUT), 0});
            if (next < 0 || c.deadline < next) next = c.deadline;
        }
        const int timeout = next < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, next - NowMs()));
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        const std::int64_t now = NowMs();
        const std::size_t firstClient = 1 + m_listenFds.size();
        // Clients first, by their place in fds, before new ones are added.
        for (std::size_t i = clients.size(); i-- > 0;) {
            Client& c = clients[i];
            const short happened = fds[firstClient + i].revents;
            bool done = false;
            if (c.response.empty() && (happened & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[2048];
                const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
                if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR))) {
                    done = true;
                } else if (got > 0) {
                    c.request.append(buffer, static_cast<std::size_t>(got));
                    const std::size_t end = c.request.find("\r\n\r\n") != std::string::npos
                                                ? c.request.find("\r\n\r\n")
                                                : c.request.find("\n\n");
                    HttpPage page;
                    bool head = false;
                    if (end != std::string::npos || c.request.size() > kMaxRequest) {
                        const std::size_t lineEnd = c.request.find_first_of("\r\n");
                        const std::string line = c.request.substr(0, lineEnd);
                        const std::size_t space = line.find(' ');
                        const std::size_t space2 = space == std::string::npos ? space : line.find(' ', space + 1);
                        const std::string method = line.substr(0, space);
                        std::string path = space == std::string::npos ? "" : line.substr(space + 1, space2 - space - 1);
                        if (const std::size_t query = path.find('?'); query != std::string::npos) path.erase(query);
                        head = method == "HEAD";
                        if (end == std::string::npos || space == std::string::npos) {
                            page = {400, "text/plain; charset=utf-8", "a request line and headers, please\n"};
                        } else if (method != "GET" && !head) {
                            page = {405, "text/plain; charset=utf-8", "GET or HEAD\n"};
                        } else {
                            page = m_handler(path);
                        }
                        char heading[256];
                        std::snprintf(heading, sizeof heading,
                                      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%s"
                                      "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
                                      page.status, Reason(page.status), page.contentType.c_str(), page.body.size(),
                                      page.status == 405 ? "Allow: GET, HEAD\r\n" : "");
                        c.response = heading;
                        if (!head) c.response += page.body;
                    }
                }
            }
            if (!done && !c.response.empty()) {
                const ssize_t sent = send(c.fd, c.response.data() + c.sent, c.response.size() - c.sent,
                                          MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) c.sent += static_cast<std::size_t>(sent);
                else if (!(sent < 0 && (errno == EAGAIN || errno == EINTR))) done = true;
                if (c.sent == c.response.size()) done = true;
            }
            if (done || now >= c.deadline) {
                close(c.fd);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        for (std::size_t k = 0; k < m_listenFds.size(); ++k) {
            if (!(fds[1 + k].revents & POLLIN)) continue;
            while (clients.size() < kMaxClients) {
                const int fd = accept4(m_listenFds[k], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                Client c;
                c.fd = fd;
                c.deadline = now + kClientTimeMs;
                clients.push_back(std::move(c));
            }
        }
    }
    for (Client& c : clients) close(c.fd);
}

void Exposition::Family(const char* name, const char* type, const char* help) {
    m_text += "# HELP ";
    m_text += name;
    m_text += ' ';
    m_text += help;
    m_text += "\n# TYPE ";
    m_text += name;
    m_text += ' ';
    m_text += type;
    m_text += '\n';
}

void Exposition::Sample(const char* name, const std::string& labels, double value) {
    char number[64];
    std::snprintf(number, sizeof number, "%.17g", value);
    m_text += name;
    if (!labels.empty()) m_text += "{" + labels + "}";
    m_text += ' ';
    m_text += number;
    m_text += '\n';
}

void Exposition::Sample(const char* name, const std::string& labels, std::uint64_t value) {
    m_text += name;
    if (!labels.empty()) m_text += "{" + labels + "}";
    m_text += ' ';
    m_text += std::to_string(value);
    m_text += '\n';
}

}  // namespace quiv::server
