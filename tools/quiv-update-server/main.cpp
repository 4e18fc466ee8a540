// quiv-update-server: the reference update server for launchers, serving the
// releases of a manifest (see Manifest.h for its format).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Manifest.h"
#include "UpdateServer.h"

namespace {

int g_stopPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(g_stopPipe[1], &byte, 1);
}

void Usage(std::FILE* out) {
    std::fputs(
        "usage: quiv-update-server --manifest FILE [options]\n"
        "  --manifest FILE      releases to serve (format: see the manifest's comments in Manifest.h)\n"
        "  --listen HOST:PORT   address to listen on (default 127.0.0.1:3115; port 0 picks a free one)\n"
        "  --log FILE           append the conversation log to FILE (default: standard error)\n"
        "  --port-file FILE     write the port listened on into FILE once listening\n"
        "  --idle-timeout SEC   close a connection silent for SEC seconds (default 30)\n"
        "  --check              read the manifest, print what each release step lists, and exit\n"
        "Stops cleanly on SIGINT or SIGTERM.\n",
        out);
}

bool ParseListen(const std::string& text, quiv::server::ServerOptions& options) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    options.listenHost = text.substr(0, colon);
    char* end = nullptr;
    const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535 || colon + 1 == text.size()) return false;
    options.port = static_cast<int>(port);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string manifestPath, logPath, portFile;
    bool check = false;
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
        if (arg == "--manifest") manifestPath = value();
        else if (arg == "--listen") {
            if (!ParseListen(value(), options)) {
                std::fprintf(stderr, "quiv-update-server: --listen wants HOST:PORT\n");
                return 2;
            }
        } else if (arg == "--log") logPath = value();
        else if (arg == "--port-file") portFile = value();
        else if (arg == "--idle-timeout") options.idleTimeoutSeconds = std::atoi(value());
        else if (arg == "--check") check = true;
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
    quiv::server::Manifest manifest;
    std::string error;
    if (!quiv::server::LoadManifest(manifestPath, manifest, error)) {
        std::fprintf(stderr, "quiv-update-server: %s\n", error.c_str());
        return 3;
    }
    for (const std::string& warning : manifest.warnings)
        std::fprintf(stderr, "quiv-update-server: warning: %s\n", warning.c_str());
    if (check) {
        std::printf("offers version %d, http host %s, port value %d\n", manifest.offeredVersion,
                    manifest.httpHost.c_str(), manifest.httpPort);
        for (const auto& release : manifest.releases) {
            std::printf("release %d\n", release.version);
            for (const auto& entry : release.entries) std::printf("  %-40s %d\n", entry.name.c_str(), entry.size);
        }
        return 0;
    }

    std::FILE* log = stderr;
    if (!logPath.empty() && (log = std::fopen(logPath.c_str(), "a")) == nullptr) {
        std::fprintf(stderr, "quiv-update-server: cannot open %s: %s\n", logPath.c_str(), std::strerror(errno));
        return 3;
    }
    if (pipe(g_stopPipe) != 0) return 4;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    quiv::server::UpdateServer server(manifest, options, log);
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
    server.Run(g_stopPipe[0]);
    if (log != stderr) std::fclose(log);
    return 0;
}
