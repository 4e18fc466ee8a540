#include "ServerLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quiv::server {

ServerLog::~ServerLog() {
    if (m_owned) close(m_fd);
}

bool ServerLog::Open(const std::string& path, std::string& error) {
    // Opened before the old descriptor is closed, so on failure the log goes on where it was.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_owned) close(m_fd);
    m_fd = fd;
    m_owned = true;
    m_path = path;
    return true;
}

void ServerLog::Attach(int fd) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_owned) close(m_fd);
    m_fd = fd;
    // An attached descriptor stays the caller's to close, and with no path Reopen refuses.
    m_owned = false;
    m_path.clear();
}

bool ServerLog::Reopen(std::string& error) {
    std::string path;
    {
        // The path is copied and the lock let go, because Open takes the same mutex and would
        // deadlock.
        std::lock_guard<std::mutex> hold(m_lock);
        path = m_path;
    }
    if (path.empty()) {
        error = "the log has no file to reopen";
        return false;
    }
    return Open(path, error);
}

void ServerLog::Write(const char* data, std::size_t size) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_fd < 0) return;
    // A short write (a pipe, a signal) goes on where it stopped, still under
    // the lock, so that no other thread's batch lands inside a line.
    while (size > 0) {
        const ssize_t written = write(m_fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        // The rest of the batch is dropped, and counts as one failure however many lines it held.
        if (written <= 0) {
            ++m_failures;
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::uint64_t ServerLog::Failures() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_failures;
}

void LogLines::Add(const char* format, ...) {
    va_list args;
    va_start(args, format);
    AddLine(std::time(nullptr), format, args);
    va_end(args);
}

void LogLines::AddAt(std::time_t when, const char* format, ...) {
    va_list args;
    va_start(args, format);
    AddLine(when, format, args);
    va_end(args);
}

void LogLines::AddLine(std::time_t now, const char* format, va_list args) {
    if (now != m_stampSecond) {
        std::tm local;
        localtime_r(&now, &local);
        std::strftime(m_stamp, sizeof m_stamp, "%Y-%m-%d %H:%M:%S ", &local);
        m_stampSecond = now;
    }
    const std::size_t start = m_buffer.size();
    m_buffer += m_stamp;
    const std::size_t textAt = m_buffer.size();
    m_buffer.resize(textAt + kMaxLine);
    const int length = std::vsnprintf(&m_buffer[textAt], kMaxLine, format, args);
    std::size_t used = length < 0 ? 0 : static_cast<std::size_t>(length);
    if (used >= kMaxLine) used = kMaxLine - 1;  // cut, still one line
    m_buffer.resize(textAt + used);
    // A line feed inside a value would make two lines of one.
    for (std::size_t i = start; i < m_buffer.size(); ++i)
        if (m_buffer[i] == '\n' || m_buffer[i] == '\r') m_buffer[i] = ' ';
    m_buffer += '\n';
    if (m_buffer.size() >= kFlushAt) Flush();
}

void LogLines::Flush() {
    if (m_buffer.empty()) return;
    if (m_log != nullptr) m_log->Write(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
}

}  // namespace quiv::server
