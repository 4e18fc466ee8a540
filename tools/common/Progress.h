#pragma once
// A progress line for long work, on standard error and only when it is a
// terminal: what is being done, bytes done of all, the rate and the time
// left, rewritten in place and cleared when the work ends, so that nothing of
// it reaches a file or a pipe and the tool's summary is left alone.

#include <chrono>
#include <cstdint>
#include <string>

namespace quiv::tools {

class Progress {
public:
    // `what` leads the line ("cvftool: adding"); `total` is the bytes the
    // work takes in all (0 when unknown).
    Progress(std::string what, std::uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Add(std::uint64_t bytes);
    void SetTotal(std::uint64_t total);
    // Shows the work complete and clears the line.
    void Done();

    // Whether lines are shown at all: standard error is a terminal.
    static bool Shown();
    // Clears the line of the work under way, if any, before a message is
    // written to standard error; the next update draws it again.
    static void Interrupt();

private:
    void Draw(bool force);

    std::string m_what;
    std::uint64_t m_total;
    std::uint64_t m_done = 0;
    bool m_shown;
    bool m_finished = false;
    std::size_t m_lastLength = 0;
    std::chrono::steady_clock::time_point m_start, m_lastDraw;
};

// "1.5 MiB", "300 B"
std::string FormatBytes(std::uint64_t bytes);

}  // namespace quiv::tools
