// quiv-update-server: the reference update server for launchers, serving the
// releases of a manifest (see Manifest.h for its format).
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

#include "Manifest.h"
#include "ServerLog.h"
#include "UpdateServer.h"

namespace {

using quiv::server::Manifest;
using quiv::server::UpdateServer;

// Goes to stdout when asked for with --help and to stderr after a usage error, so the caller
// passes the stream. The defaults quoted in the text repeat those of ServerOptions and must be
// changed along with them.
void Usage(std::FILE* out) {
    std::fputs(
        "usage: quiv-update-server --manifest FILE [options]\n"
        "  --manifest FILE          releases to serve (format: see the manifest's comments in Manifest.h)\n"
        "  --listen HOST:PORT       address to listen on (default 127.0.0.1:3115; port 0 picks a free one)\n"
        "  --log FILE               append the log to FILE (default: standard error)\n"
        "  --port-file FILE         write the port listened on into FILE once listening\n"
        "  --threads N              worker threads (default: one a core)\n"
        "  --request-timeout SEC    close a connection whose request is not whole after SEC seconds (default 5)\n"
        "  --idle-timeout SEC       close a connection silent for SEC seconds (default 30)\n"
        "  --max-connections N      open connections in all (default: the open-file limit less a reserve)\n"
        "  --max-per-host N         open connections of one host (default 1024, and a quarter of all at most)\n"
        "  --summary-interval SEC   a line of counts in the log every SEC seconds (default 60; 0: none)\n"
        "  --balancer ADDR          connections from this IPv4 address (a load balancer) begin with a PROXY\n"
        "                           protocol version 2 header naming the launcher; may be given again\n"
        "  --check                  read the manifest, print what each release step lists, and exit\n"
        "Signals: SIGHUP reads the manifest again (new connections get the new one; a manifest that does not\n"
        "load keeps the old one), SIGUSR1 reopens the log file, SIGINT or SIGTERM stops cleanly.\n",
        out);
}

bool ParseListen(const std::string& text, quiv::server::ServerOptions& options) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    options.listenHost = text.substr(0, colon);
    char* end = nullptr;
    const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    // An empty port, as in "host:", would parse as 0 and pass for "any free port"; the comparison
    // of colon + 1 with the size rejects it.
    if (*end != '\0' || port < 0 || port > 65535 || colon + 1 == text.size()) return false;
    options.port = static_cast<int>(port);
    return true;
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
// goes on with the old one when the new one does not load.
void Reload(UpdateServer& server, const std::string& manifestPath) {
    // Loading goes into a fresh object, never into the one being served: connections still hold
    // the current manifest, and a failed load simply drops this one.
    auto manifest = std::make_shared<Manifest>();
    std::string error;
    if (!quiv::server::LoadManifest(manifestPath, *manifest, error)) {
        server.Note("reload failed, still offering version %d: %s", server.Current()->offeredVersion, error.c_str());
        return;
    }
    // Warnings are logged only once the load has succeeded, ahead of whatever Publish logs about
    // the change.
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
    // A blocked signal stays pending instead of being lost, so a SIGHUP that arrives during
    // startup is read from signalFd later and causes a reload then. SIGINT and SIGTERM are left
    // out here so that they still end a slow start.
    pthread_sigmask(SIG_BLOCK, &early, nullptr);
    std::string manifestPath, logPath, portFile;
    bool check = false;
    quiv::server::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and moves i on to it, so the loop does not read the
        // value as an option of its own. As the last argument an option has no value, and the
        // program exits with 2.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quiv-update-server: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        // The minimum differs by option: 1 for most, so the 0 that means "default" in
        // ServerOptions cannot be given by hand, but 0 for --summary-interval, where it turns the
        // line off.
        auto count = [&](int minimum, int& target) {
            const char* text = value();
            if (!ParseCount(text, minimum, target)) {
                std::fprintf(stderr, "quiv-update-server: %s wants a number of at least %d, not %s\n", arg.c_str(),
                             minimum, text);
                std::exit(2);
            }
        };
        if (arg == "--manifest") manifestPath = value();
        else if (arg == "--listen") {
            if (!ParseListen(value(), options)) {
                std::fprintf(stderr, "quiv-update-server: --listen wants HOST:PORT\n");
                return 2;
            }
        } else if (arg == "--log") logPath = value();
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
            if (!quiv::server::PeerAddress::ParseIPv4(text, balancer)) {
                std::fprintf(stderr, "quiv-update-server: --balancer wants an IPv4 address, not %s\n", text);
                return 2;
            }
            // Repeated --balancer options add up, whereas a repeated single-value option
            // overwrites the earlier one.
            options.balancers.push_back(balancer);
        } else if (arg == "--check") check = true;
        else if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "quiv-update-server: unknown argument %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (manifestPath.empty()) {
        Usage(stderr);
        return 2;
    }
    auto manifest = std::make_shared<Manifest>();
    std::string error;
    // Exit codes tell the stages apart: 2 for the command line, 3 for a manifest or log file that
    // cannot be used, 4 for descriptors or listening sockets.
    if (!quiv::server::LoadManifest(manifestPath, *manifest, error)) {
        std::fprintf(stderr, "quiv-update-server: %s\n", error.c_str());
        return 3;
    }
    for (const std::string& warning : manifest->warnings)
        std::fprintf(stderr, "quiv-update-server: warning: %s\n", warning.c_str());
    // Ends before the log is opened or a socket is made, so --check can run beside a live server.
    // Warnings have gone to stderr by now and do not change the exit code 0.
    if (check) {
        PrintManifest(*manifest);
        return 0;
    }

    // Declared before the server and so destroyed after it, as UpdateServer keeps only a pointer
    // to the log.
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
    // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    // Two channels between this thread and the serving one: a byte in stopPipe tells Run to stop,
    // and ended tells this thread that Run has returned.
    int stopPipe[2];
    const int ended = eventfd(0, EFD_CLOEXEC);
    if (signalFd < 0 || ended < 0 || pipe2(stopPipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "quiv-update-server: %s\n", std::strerror(errno));
        return 4;
    }

    // Raised before the server is set up, because the default and the upper bound of
    // maxConnections follow from the open-file limit.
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
        // Written under another name and then renamed, so that a script waiting for the port file
        // finds either no new file or the whole number, never an empty one. It comes after Listen,
        // since with port 0 the number is known only then.
        const std::string temporary = portFile + ".tmp";
        if (std::FILE* file = std::fopen(temporary.c_str(), "w")) {
            std::fprintf(file, "%d\n", server.Port());
            std::fclose(file);
            std::rename(temporary.c_str(), portFile.c_str());
        }
    }
    // Run blocks until it is stopped, so it gets a thread of its own while this one waits for
    // signals. The write to ended comes after Run returns for whatever reason, so the loop below
    // cannot wait forever for a server that has already finished.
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
        // Checked before the signal descriptor: once serving has ended, a reload or reopen still
        // pending has no use.
        if (fds[1].revents != 0) break;
        signalfd_siginfo info;
        // Each read takes one signal. Ordinary signals do not queue, so several SIGHUPs sent
        // before this read may lead to a single reload.
        if (read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        switch (info.ssi_signo) {
        case SIGHUP:
            Reload(server, manifestPath);
            break;
        case SIGUSR1:
            if (log.Reopen(error)) server.Note("log reopened");
            else server.Note("log not reopened: %s", error.c_str());
            break;
        // Of the four signals in the set only SIGINT and SIGTERM are left for this case.
        default:
            stopping = true;
        }
    }
    // If Run has already returned, the byte just stays unread in the pipe.
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(stopPipe[1], &byte, 1);
    // The serving thread uses server, stopPipe and ended by reference, so it must finish before
    // they go out of scope; destroying a thread not yet joined would also terminate the program.
    serving.join();
    return 0;
}
