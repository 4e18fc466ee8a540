// quiv-update-server: the reference update server for launchers, serving the
// releases of a manifest (its format: docs/update-server-manifest.md).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Listening.h"
#include "Manifest.h"
#include "QuivVersion.h"
#include "ServerLog.h"
#include "UpdateServer.h"

namespace {

using quiv::server::Manifest;
using quiv::server::UpdateServer;

void Usage(std::FILE* out) {
    std::fputs(
        "usage: quiv-update-server --manifest FILE [options]\n"
        "       quiv-update-server --manifest FILE --check\n"
        "       quiv-update-server --manifest FILE --reload PID\n"
        "  --manifest FILE          releases to serve (its format: docs/update-server-manifest.md)\n"
        "  --listen HOST:PORT       address to listen on: an IPv4 address, a host name (every address it\n"
        "                           resolves to at start), [IPV6], or [::] for IPv6 and IPv4 (default\n"
        "                           127.0.0.1:3115; port 0 picks a free one)\n"
        "  --metrics HOST:PORT      serve /metrics (Prometheus text format) and /healthz over HTTP there\n"
        "  --log FILE               append the log to FILE (default: standard error)\n"
        "  --port-file FILE         write the port listened on into FILE once listening\n"
        "  --threads N              worker threads (default: one a core)\n"
        "  --request-timeout SEC    close a connection whose request is not whole after SEC seconds (default 5)\n"
        "  --idle-timeout SEC       close a connection silent for SEC seconds (default 30)\n"
        "  --max-connections N      open connections in all (default: the open-file limit less a reserve)\n"
        "  --max-per-host N         open connections of one host (default 1024, and a quarter of all at most)\n"
        "  --summary-interval SEC   a line of counts in the log every SEC seconds (default 60; 0: none)\n"
        "  --balancer ADDR          connections from this IPv4 or IPv6 address (a load balancer) begin with a\n"
        "                           PROXY protocol version 2 header naming the launcher; may be given again\n"
        "  --check                  read the manifest, print what each release step lists, and exit\n"
        "  --reload PID             read the manifest; when it loads, ask the server PID to reload it (SIGHUP)\n"
        "  --version                print the version and exit\n"
        "Signals: SIGHUP reads the manifest again (new connections get the new one; a manifest that does not\n"
        "load keeps the old one, and the failure goes to standard error too), SIGUSR1 reopens the log file,\n"
        "SIGINT or SIGTERM stops cleanly.\n"
        "Exit status:\n"
        "  0  done: stopped by SIGINT or SIGTERM, or --check, --reload, --help, --version done\n"
        "  2  usage: an unknown option, a missing or bad value, an address that is none or does not resolve\n"
        "  3  the manifest does not load (at start, --check, --reload), or the log file cannot be opened\n"
        "  4  cannot listen (the address is served by another process, is not this machine's, needs a\n"
        "     privilege), --reload cannot signal PID, or another failure of the system\n",
        out);
}

// Accepts a whole decimal number from minimum to 100000000, an upper bound that fits an int. On
// failure value keeps what it held.
bool ParseCount(const char* text, int minimum, int& value) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older error would otherwise make a
    // good number fail.
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    // end == text means no digits were read at all, as with an empty argument; a character left at
    // end rejects input such as "30s".
    if (errno != 0 || end == text || *end != '\0' || parsed < minimum || parsed > 100000000) return false;
    value = static_cast<int>(parsed);
    return true;
}

void PrintManifest(const Manifest& manifest) {
    std::printf("offers version %d, http host %s, port value %d\n", manifest.offeredVersion,
                manifest.httpHost.c_str(), manifest.httpPort);
    for (const auto& release : manifest.releases) {
        std::printf("release %d\n", release.version);
        for (const auto& entry : release.entries) std::printf("  %-40s %d\n", entry.name.c_str(), entry.size);
    }
}

// SIGHUP: the manifest and the sizes of its files are read again; the server
// goes on with the old one when the new one does not load, and says so on
// standard error too (the journal, under systemd) when the log is a file.
void Reload(UpdateServer& server, const std::string& manifestPath, bool logIsFile) {
    auto manifest = std::make_shared<Manifest>();
    std::string error;
    if (!quiv::server::LoadManifest(manifestPath, *manifest, error)) {
        server.ReloadFailed(error);
        if (logIsFile)
            std::fprintf(stderr, "quiv-update-server: reload failed, still offering version %d: %s\n",
                         server.Current()->offeredVersion, error.c_str());
        return;
    }
    for (const std::string& warning : manifest->warnings) server.Note("reload: warning: %s", warning.c_str());
    server.Publish(std::move(manifest));
}

}  // namespace

int main(int argc, char** argv) {
    // A reload or a log rotation asked for while the server starts waits
    // for it instead of ending it (their default action).
    sigset_t early;
    sigemptyset(&early);
    sigaddset(&early, SIGHUP);
    sigaddset(&early, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &early, nullptr);
    std::string manifestPath, logPath, portFile;
    bool check = false;
    int reloadPid = 0;
    quiv::server::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quiv-update-server: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        auto count = [&](int minimum, int& target) {
            const char* text = value();
            if (!ParseCount(text, minimum, target)) {
                std::fprintf(stderr, "quiv-update-server: %s wants a number of at least %d, not %s\n", arg.c_str(),
                             minimum, text);
                std::exit(2);
            }
        };
        auto address = [&](quiv::server::ListenSpec& spec) {
            const char* text = value();
            std::string why;
            if (!quiv::server::ParseListen(text, spec, why)) {
                std::fprintf(stderr, "quiv-update-server: %s %s: %s\n", arg.c_str(), text, why.c_str());
                std::exit(2);
            }
        };
        if (arg == "--manifest") manifestPath = value();
        else if (arg == "--listen") address(options.listen);
        else if (arg == "--metrics") address(options.metrics);
        else if (arg == "--log") logPath = value();
        else if (arg == "--port-file") portFile = value();
        else if (arg == "--threads") count(1, options.threads);
        else if (arg == "--request-timeout") count(1, options.requestTimeoutSeconds);
        else if (arg == "--idle-timeout") count(1, options.idleTimeoutSeconds);
        else if (arg == "--max-connections") count(1, options.maxConnections);
        else if (arg == "--max-per-host") count(1, options.maxPerHost);
        else if (arg == "--summary-interval") count(0, options.summaryIntervalSeconds);
        else if (arg == "--balancer") {
            const char* text = value();
            quiv::server::PeerAddress balancer;
            if (!quiv::server::PeerAddress::Parse(text, balancer)) {
                std::fprintf(stderr, "quiv-update-server: --balancer %s: expected an IPv4 or IPv6 address\n", text);
                return 2;
            }
            options.balancers.push_back(balancer);
        } else if (arg == "--check") check = true;
        else if (arg == "--reload") count(1, reloadPid);
        else if (arg == "--version") {
            std::printf("quiv-update-server %s (build %s)\n", quiv::version::kProject, quiv::version::kBuild);
            return 0;
        } else if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "quiv-update-server: unknown argument %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (manifestPath.empty()) {
        std::fprintf(stderr, "quiv-update-server: --manifest FILE is needed\n");
        Usage(stderr);
        return 2;
    }
    if (check && reloadPid != 0) {
        std::fprintf(stderr, "quiv-update-server: --check and --reload: one or the other\n");
        return 2;
    }
    auto manifest = std::make_shared<Manifest>();
    std::string error;
    if (!quiv::server::LoadManifest(manifestPath, *manifest, error)) {
        if (reloadPid != 0)
            std::fprintf(stderr, "quiv-update-server: not reloading pid %d, it keeps its manifest: %s\n", reloadPid,
                         error.c_str());
        else
            std::fprintf(stderr, "quiv-update-server: %s\n", error.c_str());
        return 3;
    }
    if (reloadPid != 0) {
        // The unit's ExecReload: a manifest that does not load fails the
        // reload here, where systemctl sees it, not only in the server's log.
        if (kill(reloadPid, SIGHUP) != 0) {
            std::fprintf(stderr, "quiv-update-server: cannot signal pid %d: %s\n", reloadPid, std::strerror(errno));
            return 4;
        }
        std::printf("quiv-update-server: %s loads (version %d, %zu release step(s)); pid %d reloads it\n",
                    manifestPath.c_str(), manifest->offeredVersion, manifest->releases.size(), reloadPid);
        return 0;
    }
    for (const std::string& warning : manifest->warnings)
        std::fprintf(stderr, "quiv-update-server: warning: %s\n", warning.c_str());
    if (check) {
        PrintManifest(*manifest);
        return 0;
    }

    quiv::server::ServerLog log;
    if (logPath.empty()) log.Attach(STDERR_FILENO);
    else if (!log.Open(logPath, error)) {
        std::fprintf(stderr, "quiv-update-server: %s\n", error.c_str());
        return 3;
    }
    // Signals are taken from a descriptor by this thread; blocked before any
    // other thread starts, so that every thread leaves them to it.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGHUP, SIGUSR1, SIGINT, SIGTERM}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    int stopPipe[2];
    const int ended = eventfd(0, EFD_CLOEXEC);
    if (signalFd < 0 || ended < 0 || pipe2(stopPipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "quiv-update-server: %s\n", std::strerror(errno));
        return 4;
    }

    const quiv::server::OpenFileLimit files = quiv::server::RaiseOpenFileLimit();
    UpdateServer server(manifest, options, &log);
    if (files.after != files.before)
        server.Note("open-file limit raised from %llu to %llu", static_cast<unsigned long long>(files.before),
                    static_cast<unsigned long long>(files.after));
    if (!server.Listen(error)) {
        std::fprintf(stderr, "quiv-update-server: %s\n", error.c_str());
        return 4;
    }
    if (!portFile.empty()) {
        const std::string temporary = portFile + ".tmp";
        if (std::FILE* file = std::fopen(temporary.c_str(), "w")) {
            std::fprintf(file, "%d\n", server.Port());
            std::fclose(file);
            std::rename(temporary.c_str(), portFile.c_str());
        }
    }
    std::thread serving([&] {
        server.Run(stopPipe[0]);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = write(ended, &one, sizeof one);
    });
    for (bool stopping = false; !stopping;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {ended, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        signalfd_siginfo info;
        if (read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        switch (info.ssi_signo) {
        case SIGHUP:
            Reload(server, manifestPath, !logPath.empty());
            break;
        case SIGUSR1:
            if (log.Reopen(error)) server.Note("log reopened");
            else server.Note("log not reopened: %s", error.c_str());
            break;
        default:
            stopping = true;
        }
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(stopPipe[1], &byte, 1);
    serving.join();
    return 0;
}
