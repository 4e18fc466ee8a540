#pragma once
// The server's log. Every thread collects its lines in a LogLines buffer and
// hands them over in batches of whole lines; ServerLog writes each batch with
// write calls under one lock, so lines of different threads never mix. A log
// opened from a path can be reopened in place after log rotation.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace quiv::server {

class ServerLog {
public:
    // Writes nowhere until Open or Attach.
    ServerLog() = default;
    ~ServerLog();
    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    // Appends to path (created with mode 0640); false with a message.
    bool Open(const std::string& path, std::string& error);
    // Appends to a descriptor the log does not own (standard error, a test's file).
    void Attach(int fd);
    // Opens the path of Open again, for log rotation: the renamed file is
    // closed once the new one is open. Keeps the old one when the path cannot
    // be opened. False (with a message) also for a log without a path.
    bool Reopen(std::string& error);

    // Whole lines, each ending in a line feed.
    void Write(const char* data, std::size_t size);
    // Write calls that failed (a full disk, a closed pipe): the lines are lost.
    std::uint64_t Failures() const;

private:
    mutable std::mutex m_lock;
    int m_fd = -1;
    bool m_owned = false;
    std::string m_path;
    std::uint64_t m_failures = 0;
};

// One thread's lines, stamped with the local time, until Flush. Not shared
// between threads.
class LogLines {
public:
    explicit LogLines(ServerLog* log) : m_log(log) {}
    ~LogLines() { Flush(); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    void Add(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Stamped with when (a time(2) second) instead of now.
    void AddAt(std::time_t when, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Hands the collected lines to the log.
    void Flush();
    bool Empty() const { return m_buffer.empty(); }

private:
    void AddLine(std::time_t when, const char* format, va_list args);

    static constexpr std::size_t kMaxLine = 4096;
    static constexpr std::size_t kFlushAt = 64 * 1024;

    ServerLog* m_log;
    std::string m_buffer;
    std::time_t m_stampSecond = -1;
    char m_stamp[32] = {};
};

}  // namespace quiv::server
