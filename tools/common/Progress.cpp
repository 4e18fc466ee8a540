#include "Progress.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#define QUIV_ISATTY _isatty
#define QUIV_FILENO _fileno
#else
#include <unistd.h>
#define QUIV_ISATTY isatty
#define QUIV_FILENO fileno
#endif

namespace quiv::tools {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
Progress* g_active = nullptr;  // the tools run their work on one thread

std::string FormatDuration(double seconds) {
    const auto whole = static_cast<unsigned long long>(seconds + 0.5);
    char text[32];
    if (whole < 60)
        std::snprintf(text, sizeof text, "%llu s", whole);
    else if (whole < 3600)
        std::snprintf(text, sizeof text, "%llu min %02llu s", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%llu h %02llu min", whole / 3600, whole / 60 % 60);
    return text;
}

}  // namespace

std::string FormatBytes(std::uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

bool Progress::Shown() { return QUIV_ISATTY(QUIV_FILENO(stderr)) != 0; }

Progress::Progress(std::string what, std::uint64_t total)
    : m_what(std::move(what)), m_total(total), m_shown(Shown()), m_start(Clock::now()), m_lastDraw(m_start) {
    g_active = this;
    Draw(true);
}

void Progress::Interrupt() {
    Progress* active = g_active;
    if (active == nullptr || !active->m_shown || active->m_lastLength == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(active->m_lastLength), "");
    active->m_lastLength = 0;
}

Progress::~Progress() { Done(); }

void Progress::SetTotal(std::uint64_t total) { m_total = total; }

void Progress::Add(std::uint64_t bytes) {
    m_done += bytes;
    Draw(false);
}

void Progress::Done() {
    if (m_finished) return;
    if (m_total > m_done) m_done = m_total;
    Draw(true);
    Interrupt();
    std::fflush(stderr);
    m_finished = true;
    if (g_active == this) g_active = nullptr;
}

void Progress::Draw(bool force) {
    if (!m_shown || m_finished) return;
    const Clock::time_point now = Clock::now();
    if (!force && now - m_lastDraw < kRedrawEvery) return;
    m_lastDraw = now;
    // The total may be an estimate the work goes beyond.
    const std::uint64_t done = m_total > 0 && m_done > m_total ? m_total : m_done;
    std::string line = m_what + ": " + FormatBytes(done);
    if (m_total > 0) line += " of " + FormatBytes(m_total) + " (" + std::to_string(done * 100 / m_total) + " %)";
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    if (seconds >= 0.5 && done > 0) {
        const double rate = static_cast<double>(done) / seconds;
        line += ", " + FormatBytes(static_cast<std::uint64_t>(rate)) + "/s";
        if (m_total > done) line += ", " + FormatDuration(static_cast<double>(m_total - done) / rate) + " left";
    }
    const std::size_t length = line.size();
    if (length < m_lastLength) line.append(m_lastLength - length, ' ');
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    m_lastLength = length;
}

}  // namespace quiv::tools
