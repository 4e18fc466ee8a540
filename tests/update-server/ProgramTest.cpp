// The built quiv-update-server as an operator runs it: reload on SIGHUP, the
// dry run, log rotation on SIGUSR1, the summary line, the open-file limit,
// a clean stop on SIGTERM.
#include "Conversation.h"
#include "update/Packets.h"
#include "update/UpdateMessages.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file that does not exist reads as "", just like an empty one. Start and WaitForLog rely on
// this when they poll files the server may not have made yet.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    // Written beside and renamed, as a publisher should: a reload never
    // meets half a manifest.
    std::ofstream(path + ".new", std::ios::binary) << text;
    // The temporary stream above is destroyed by now, so the new file is flushed and closed before
    // it takes the old one's place.
    ASSERT_EQ(0, std::rename((path + ".new").c_str(), path.c_str()));
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/quiv-server-program.XXXXXX";
        m_dir = mkdtemp(pattern);
        ASSERT_EQ(0, std::system(("mkdir -p '" + m_dir + "/update'").c_str()));
        MakeFile("patch0347.cvf", 700);
        MakeFile("patch0348.cvf", 800);
        WriteFile(Manifest(), ManifestText(348));
    }
    void TearDown() override {
        // The server has to exit before its log is searched for the stopping line, and both come
        // before the directory goes. After a rotation this reads the reopened log, not the renamed
        // one.
        if (m_pid > 0) {
            EXPECT_EQ(0, Stop()) << "a clean stop";
            EXPECT_NE(std::string::npos, Log().find("stopping:")) << Log();
        }
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    std::string Manifest() const { return m_dir + "/releases.txt"; }
    std::string LogPath() const { return m_dir + "/server.log"; }
    std::string Log() const { return ReadFile(LogPath()); }
    void MakeFile(const std::string& name, std::size_t size) const {
        std::ofstream(m_dir + "/update/" + name, std::ios::binary) << std::string(size, 'p');
    }
    static std::string ManifestText(int upTo) {
        std::string text = "http-host 127.0.0.1\nhttp-port 8080\nfiles update\n";
        for (int v = 347; v <= upTo; ++v) text += "release " + std::to_string(v) + "\n  file patch0" + std::to_string(v) + ".cvf\n";
        return text;
    }

    // Starts the server with these extra arguments; softFiles/hardFiles set
    // its open-file limit first (0: inherited).
    void Start(std::vector<std::string> extra = {}, rlim_t softFiles = 0, rlim_t hardFiles = 0) {
        std::vector<std::string> args = {QUIV_UPDATE_SERVER, "--manifest", Manifest(), "--listen", "127.0.0.1:0",
                                         "--port-file", m_dir + "/port", "--log", LogPath(), "--threads", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::remove((m_dir + "/port").c_str());
        m_pid = Spawn(args, softFiles, hardFiles);
        for (int i = 0; i < 500 && ReadFile(m_dir + "/port").empty(); ++i) usleep(10000);
        m_port = std::atoi(ReadFile(m_dir + "/port").c_str());
        ASSERT_GT(m_port, 0) << ReadFile(m_dir + "/stderr");
    }
    // Standard output and error go to m_dir/stdout and m_dir/stderr, with
    // outputs' name after them.
    pid_t Spawn(const std::vector<std::string>& args, rlim_t softFiles = 0, rlim_t hardFiles = 0,
                const std::string& outputs = "") {
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open((m_dir + "/stdout" + outputs).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open((m_dir + "/stderr" + outputs).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            if (hardFiles != 0) {
                const rlimit files{softFiles, hardFiles};
                setrlimit(RLIMIT_NOFILE, &files);
            }
            std::vector<char*> argv;
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }
    // The exit status, or -1 after 10 s.
    static int Wait(pid_t pid) {
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    int Stop() {
        kill(m_pid, SIGTERM);
        const int status = Wait(m_pid);
        m_pid = -1;
        return status;
    }
    // Waits until the log holds text (count times); false after 5 s.
    bool WaitForLog(const std::string& text, int count = 1) const {
        for (int i = 0; i < 500; ++i) {
            const std::string log = Log();
            int found = 0;
            for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
            if (found >= count) return true;
            usleep(10000);
        }
        return false;
    }

    // host: an IPv4 or IPv6 address.
    int Connect(const char* host = "127.0.0.1") const {
        sockaddr_in6 v6 = {};
        if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
            const int fd = socket(AF_INET6, SOCK_STREAM, 0);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(static_cast<std::uint16_t>(m_port));
            EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6)) << host;
            return fd;
        }
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_port));
        inet_pton(AF_INET, host, &address.sin_addr);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) << host;
        return fd;
    }
    struct Reply {
        std::int32_t serverVersion = -1;
        std::vector<std::string> entries;  // "name:size"
    };
    // One version check on an open connection.
    static Reply Check(int fd, std::int32_t version) {
        std::uint8_t request[quiv::kVersionCheckRequestSize];
        quiv::BuildVersionCheckRequest(version, request);
        Reply result;
        if (send(fd, request, sizeof request, MSG_NOSIGNAL) != 12) return result;
        std::vector<std::uint8_t> bytes = quiv::test::ReadBytes(fd, quiv::kVersionCheckReplySize);
        if (bytes.size() != quiv::kVersionCheckReplySize) return result;
        const quiv::VersionCheckReply reply = quiv::ReadVersionCheckReply(bytes.data());
        for (std::int32_t left = reply.fileCount; left > 0 && reply.fileCount != quiv::kFileCountRefused; left -= 5) {
            bytes = quiv::test::ReadBytes(fd, quiv::kFileListPacketSize);
            if (bytes.size() != quiv::kFileListPacketSize) return result;
            UpdateFileEntry entries[5];
            quiv::ReadFileListPacket(bytes.data(), entries);
            for (int k = 0; k < 5 && k < left; ++k)
                result.entries.push_back(std::string(entries[k].szName) + ":" + std::to_string(entries[k].nSize));
        }
        result.serverVersion = reply.serverVersion;
        return result;
    }
    // A conversation of its own.
    Reply CheckOnce(std::int32_t version, const char* host = "127.0.0.1") const {
        const int fd = Connect(host);
        const Reply reply = Check(fd, version);
        close(fd);
        return reply;
    }

    std::string m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

using Entries = std::vector<std::string>;

TEST_F(Program, HangupReloadsTheManifestAndOpenConversationsKeepTheirRelease) {
    Start();
    const int under = Connect();
    ASSERT_EQ(348, Check(under, 348).serverVersion) << "a conversation under way";

    MakeFile("patch0349.cvf", 900);
    WriteFile(Manifest(), ManifestText(349));
    kill(m_pid, SIGHUP);
    ASSERT_TRUE(WaitForLog("reloaded: offering version 349 (was 348)")) << Log();
    EXPECT_EQ((Entries{"patch0348.cvf:800", "patch0349.cvf:900"}), CheckOnce(347).entries) << "a new conversation";
    const Reply old = Check(under, 347);
    EXPECT_EQ(348, old.serverVersion) << "the one under way finishes with its release";
    EXPECT_EQ((Entries{"patch0348.cvf:800"}), old.entries);
    close(under);

    // A manifest that does not load keeps the old one, and the log says why.
    struct Case {
        std::string manifest;
        std::string why;
    };
    const Case bad[] = {
        {ManifestText(349) + "colour blue\n", "releases.txt: line 10: found the key \"colour\", expected one of"},
        {ManifestText(349) + "release 350\n  file patch0350.cvf\n", "releases.txt: line 11: found no file"},
        {"", "releases.txt: line 0: found the end of the manifest without an http-host line"},
    };
    int failures = 0;
    for (const Case& c : bad) {
        WriteFile(Manifest(), c.manifest);
        kill(m_pid, SIGHUP);
        EXPECT_TRUE(WaitForLog("reload failed, still offering version 349: ", ++failures)) << Log();
        EXPECT_NE(std::string::npos, Log().find(c.why)) << Log();
        // Heard where the service's journal is too, not only in the log file.
        EXPECT_NE(std::string::npos, ReadFile(m_dir + "/stderr").find(c.why)) << ReadFile(m_dir + "/stderr");
        EXPECT_EQ(349, CheckOnce(347).serverVersion);
    }
    std::remove(Manifest().c_str());
    kill(m_pid, SIGHUP);
    EXPECT_TRUE(WaitForLog("reload failed, still offering version 349: cannot read")) << Log();

    // The sizes are read again too.
    MakeFile("patch0349.cvf", 950);
    WriteFile(Manifest(), ManifestText(349));
    kill(m_pid, SIGHUP);
    ASSERT_TRUE(WaitForLog("reloaded: offering version 349 (was 349)")) << Log();
    EXPECT_EQ((Entries{"patch0349.cvf:950"}), CheckOnce(348).entries);
}

TEST_F(Program, CheckIsADryRun) {
    const pid_t good = Spawn({QUIV_UPDATE_SERVER, "--manifest", Manifest(), "--check", "--log", LogPath()});
    EXPECT_EQ(0, Wait(good));
    EXPECT_EQ("offers version 348, http host 127.0.0.1, port value 8080\n"
              "release 347\n  patch0347.cvf                            700\n"
              "release 348\n  patch0348.cvf                            800\n",
              ReadFile(m_dir + "/stdout"));
    EXPECT_FALSE(std::ifstream(LogPath()).good()) << "no log, no listening";

    WriteFile(Manifest(), ManifestText(348) + "release 349\n  file patch0349.cvf\n");
    const pid_t bad = Spawn({QUIV_UPDATE_SERVER, "--manifest", Manifest(), "--check"});
    EXPECT_EQ(3, Wait(bad));
    EXPECT_NE(std::string::npos, ReadFile(m_dir + "/stderr").find("releases.txt: line 9: found no file")) << ReadFile(m_dir + "/stderr");
}

TEST_F(Program, UserSignal1ReopensTheLogForRotation) {
    Start();
    ASSERT_EQ(348, CheckOnce(347).serverVersion);
    // The line for version 347 must be in the old file before the rename; written after the
    // reopening, it would land in the new one.
    ASSERT_TRUE(WaitForLog("closed by the launcher"));
    ASSERT_EQ(0, std::rename(LogPath().c_str(), (LogPath() + ".1").c_str()));
    kill(m_pid, SIGUSR1);
    ASSERT_TRUE(WaitForLog("log reopened")) << ReadFile(LogPath() + ".1");
    // A different version from the first check, so that the two files can be told apart by their
    // text.
    ASSERT_EQ(348, CheckOnce(346).serverVersion);
    EXPECT_TRUE(WaitForLog("version 346: update to 348")) << Log();
    const std::string rotated = ReadFile(LogPath() + ".1");
    EXPECT_NE(std::string::npos, rotated.find("version 347: update to 348")) << rotated;
    EXPECT_EQ(std::string::npos, rotated.find("version 346")) << rotated;
}

TEST_F(Program, SummaryLineCountsWhatHappened) {
    Start({"--summary-interval", "1", "--request-timeout", "2"});
    const int silent = Connect();
    ASSERT_EQ(348, CheckOnce(348).serverVersion);
    ASSERT_EQ(348, CheckOnce(347).serverVersion);
    ASSERT_EQ(348, CheckOnce(346).serverVersion);
    const int junk = Connect();
    const std::vector<std::uint8_t> bytes(8192, 0x33);
    send(junk, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Every count, added up over the summary lines, until the silent
    // connection has been timed out and the junk one closed.
    const std::regex summary(
        R"(summary of \d+ s: (\d+) checks \((\d+) current, (\d+) updates, (\d+) refused as too old\), (\d+) )"
        R"(conversations, \d+ health checks, (\d+) refusals at the caps \((\d+) per host, (\d+) in total\), (\d+) )"
        R"(timed out \((\d+) without a request, (\d+) idle\), (\d+) errors, (\d+) open, \d+ log lines left out)");
    std::vector<long> sums;
    bool sawOpen = false;
    for (int i = 0; i < 60; ++i) {
        usleep(100000);
        sums.assign(13, 0);
        std::istringstream lines(Log());
        std::string line;
        std::smatch m;
        while (std::getline(lines, line))
            if (std::regex_search(line, m, summary)) {
                for (std::size_t k = 0; k < 12; ++k) sums[k] += std::stol(m[k + 1]);
                sums[12] = std::stol(m[13]);
                sawOpen = sawOpen || sums[12] > 0;
            }
        if (sums[9] == 1 && sums[11] == 1) break;
    }
    // checks, current, updates, too old, conversations, refusals (per host, in
    // total), timed out (no request, idle), errors, open at the last line
    EXPECT_EQ((std::vector<long>{3, 1, 2, 0, 5, 0, 0, 0, 1, 1, 0, 1, 0}), sums) << Log();
    EXPECT_TRUE(sawOpen) << "a line while the silent connection was open";
    close(silent);
    close(junk);
}

TEST_F(Program, RaisesItsOpenFileLimitAndCapsConnectionsBelowIt) {
    // A process may raise its soft limit up to the hard one without privileges, so 2048 is as far
    // as the server can get.
    Start({}, 256, 2048);
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("open-file limit raised from 256 to 2048")) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(at most (\d+) connections)"))) << log;
    // The cap must leave descriptors for other uses than connections, but not waste many: 1901 to
    // 2047 passes.
    EXPECT_LT(std::stoi(m[1]), 2048);
    EXPECT_GT(std::stoi(m[1]), 1900);
}

TEST_F(Program, AWorkerACoreStaysOnItsCore) {
    cpu_set_t allowed;
    // The server inherits this affinity through fork and execv, so the cores allowed here are the
    // ones it can spread over.
    ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
    const int cores = CPU_COUNT(&allowed);
    if (cores < 2) GTEST_SKIP() << "one core: nothing to spread";
    // The default: no --threads.
    std::vector<std::string> args = {QUIV_UPDATE_SERVER, "--manifest", Manifest(), "--listen", "127.0.0.1:0",
                                     "--port-file", m_dir + "/port", "--log", LogPath()};
    m_pid = Spawn(args);
    for (int i = 0; i < 500 && ReadFile(m_dir + "/port").empty(); ++i) usleep(10000);
    m_port = std::atoi(ReadFile(m_dir + "/port").c_str());
    ASSERT_GT(m_port, 0) << ReadFile(m_dir + "/stderr");
    EXPECT_NE(std::string::npos, Log().find(std::to_string(cores) + " thread(s) (one a core)")) << Log();
    // Conversations from several threads (so from several cores) are all answered.
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&] {
            // The comparison adds 1 or 0. Four threads with 50 conversations give the 200 expected
            // below.
            for (int i = 0; i < 50; ++i) answered += CheckOnce(347).serverVersion == 348;
        });
    for (auto& client : clients) client.join();
    EXPECT_EQ(200, answered.load());
    // Every worker is held to one core, each to another.
    std::set<std::string> pinned;
    const std::string tasks = "/proc/" + std::to_string(m_pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
    ASSERT_TRUE(dir);
    // The listing includes "." and "..". The first has no status file and reads as ""; the second
    // leads to the process's own status, which repeats a thread already listed, and the set
    // absorbs it.
    while (dirent* task = readdir(dir.get())) {
        std::smatch m;
        const std::string status = ReadFile(tasks + "/" + task->d_name + "/status");
        // Matches a single core such as "3"; a list such as "0-7" or "0,2" fails at the character
        // after the first number, so threads that are not pinned are left out.
        if (std::regex_search(status, m, std::regex(R"(Cpus_allowed_list:\s*(\d+)\n)"))) pinned.insert(m[1]);
    }
    EXPECT_EQ(static_cast<std::size_t>(cores), pinned.size());
}


TEST_F(Program, VersionHelpAndUsageErrors) {
    pid_t pid = Spawn({QUIV_UPDATE_SERVER, "--version"});
    EXPECT_EQ(0, Wait(pid));
    EXPECT_TRUE(std::regex_match(ReadFile(m_dir + "/stdout"),
                                 std::regex(R"(quiv-update-server \d+\.\d+ \(build ([0-9a-f]{7,}(-dirty)?|unknown)\)\n)")))
        << ReadFile(m_dir + "/stdout");
    pid = Spawn({QUIV_UPDATE_SERVER, "--help"});
    EXPECT_EQ(0, Wait(pid));
    EXPECT_NE(std::string::npos, ReadFile(m_dir + "/stdout").find("docs/update-server-manifest.md"));
    EXPECT_NE(std::string::npos, ReadFile(m_dir + "/stdout").find("Exit status:"));

    // Every usage error ends with status 2, before anything is read or bound.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string m = Manifest();
    const Case cases[] = {
        {{}, "--manifest FILE is needed"},
        {{"--manifest", m, "--bogus"}, "unknown argument --bogus"},
        {{"--manifest", m, "--threads"}, "--threads needs a value"},
        {{"--manifest", m, "--threads", "0"}, "--threads wants a number of at least 1, not 0"},
        {{"--manifest", m, "--listen", "127.0.0.1"}, "--listen 127.0.0.1: found \"127.0.0.1\", expected HOST:PORT"},
        {{"--manifest", m, "--listen", "127.0.0.1:65536"}, "found port \"65536\", expected a number from 0 to 65535"},
        {{"--manifest", m, "--listen", "::1:3115"}, "expected an IPv6 address in brackets: [::1]:PORT"},
        {{"--manifest", m, "--listen", "[::1:3115"}, "expected [IPV6]:PORT with the closing bracket"},
        {{"--manifest", m, "--listen", "[::1]3115"}, "expected a port after the bracket"},
        {{"--manifest", m, "--listen", "[localhost]:3115"}, "found \"localhost\" in brackets, expected an IPv6 address"},
        {{"--manifest", m, "--listen", "no-such-host.invalid:3115"}, "cannot resolve no-such-host.invalid"},
        {{"--manifest", m, "--metrics", "localhost"}, "--metrics localhost: found \"localhost\", expected HOST:PORT"},
        {{"--manifest", m, "--balancer", "10.0.0"}, "--balancer 10.0.0: expected an IPv4 or IPv6 address"},
        {{"--manifest", m, "--check", "--reload", "1"}, "--check and --reload: one or the other"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {QUIV_UPDATE_SERVER};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(2, Wait(Spawn(args))) << c.message;
        EXPECT_NE(std::string::npos, ReadFile(m_dir + "/stderr").find(c.message)) << ReadFile(m_dir + "/stderr");
    }
    EXPECT_FALSE(std::ifstream(LogPath()).good()) << "nothing started";
}

TEST_F(Program, OneServerPerAddressAndARestartTakesItAtOnce) {
    Start();
    const std::string port = std::to_string(m_port), address = "127.0.0.1:" + port;
    // A second server on an address the first one holds, as written or
    // overlapping it, is refused and told who holds it.
    struct Case {
        std::string listen;
        std::string refused;
    };
    const Case cases[] = {
        {address, address},
        {"[::]:" + port, "[::]:" + port},
        {"localhost:" + port, address},
    };
    for (const Case& c : cases) {
        const pid_t second = Spawn({QUIV_UPDATE_SERVER, "--manifest", Manifest(), "--listen", c.listen, "--log",
                                    m_dir + "/second.log"}, 0, 0, ".second");
        EXPECT_EQ(4, Wait(second)) << c.listen;
        EXPECT_NE(std::string::npos, ReadFile(m_dir + "/stderr.second")
                                         .find(c.refused + " is already served by pid " + std::to_string(m_pid) +
                                               " (quiv-update-server)"))
            << ReadFile(m_dir + "/stderr.second");
    }
    EXPECT_EQ(348, CheckOnce(347).serverVersion) << "the first one serves on, all its workers";

    // A restart: the old server stops with a conversation open (its side of
    // it is left in TIME_WAIT) and one ended; the new one takes the address at once.
    const int open = Connect();
    ASSERT_EQ(348, Check(open, 347).serverVersion);
    ASSERT_EQ(348, CheckOnce(346).serverVersion);
    const int before = m_port;
    ASSERT_EQ(0, Stop());
    Start({"--listen", address});
    EXPECT_EQ(before, m_port);
    EXPECT_EQ(348, CheckOnce(347).serverVersion);
    close(open);
}

TEST_F(Program, ListensOnHostNamesIPv6AndBothFamilies) {
    struct Case {
        const char* listen;
        std::vector<const char*> reached;  // addresses answered from
        const char* shown;                 // in the start line
    };
    const Case cases[] = {
        {"localhost:0", {"127.0.0.1"}, "listening on 127.0.0.1:"},
        {"[::1]:0", {"::1"}, "listening on [::1]:"},
        {"[::]:0", {"::1", "127.0.0.1"}, " (IPv6 and IPv4), offering version 348"},
    };
    for (const Case& c : cases) {
        Start({"--listen", c.listen});
        for (const char* host : c.reached) EXPECT_EQ(348, CheckOnce(347, host).serverVersion) << c.listen << " " << host;
        EXPECT_NE(std::string::npos, Log().find(c.shown)) << Log();
        EXPECT_EQ(0, Stop());
    }
    EXPECT_NE(std::string::npos, Log().find("] [::1]:")) << "an IPv6 launcher logged by its address";
}

// The unit's ExecReload line with the built server, the test's manifest and a pid.
std::vector<std::string> UnitReloadCommand(const std::string& manifest, pid_t pid) {
    const std::string unit = ReadFile(QUIV_SOURCE_DIR "/deploy/quiv-update-server.service");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(unit, m, std::regex(R"(\nExecReload=([^\n]*)\n)"))) << unit;
    std::vector<std::string> args;
    std::istringstream words(m[1].str());
    for (std::string word; words >> word;) {
        if (word == "/usr/local/bin/quiv-update-server") word = QUIV_UPDATE_SERVER;
        else if (word == "${QUIV_MANIFEST}") word = manifest;
        else if (word == "$MAINPID") word = std::to_string(pid);
        args.push_back(word);
    }
    return args;
}

TEST_F(Program, UnitReloadChecksTheManifestAndFailsWhenItDoesNotLoad) {
    Start();
    struct Case {
        std::string manifest;
        int status;
        std::string output;  // on standard error for a failure, standard output otherwise
    };
    const std::string keeps = "not reloading pid " + std::to_string(m_pid) + ", it keeps its manifest: " + Manifest();
    const Case cases[] = {
        {ManifestText(349) + "colour blue\n", 3, keeps + ": line 10: found the key \"colour\""},
        {ManifestText(349) + "release 350\n  file patch0350.cvf\n", 3, keeps + ": line 11: found no file"},
        {"http-host 127.0.0.1\nrelease 347\n  file patch0347.cvf 700 12\n", 3, keeps + ": line 3: found \"file"},
        {ManifestText(349), 0, Manifest() + " loads (version 349, 3 release step(s)); pid " + std::to_string(m_pid) +
                                   " reloads it"},
    };
    MakeFile("patch0349.cvf", 900);
    for (const Case& c : cases) {
        WriteFile(Manifest(), c.manifest);
        EXPECT_EQ(c.status, Wait(Spawn(UnitReloadCommand(Manifest(), m_pid), 0, 0, ".reload"))) << c.output;
        const std::string output = ReadFile(m_dir + (c.status == 0 ? "/stdout.reload" : "/stderr.reload"));
        EXPECT_NE(std::string::npos, output.find(c.output)) << output;
    }
    ASSERT_TRUE(WaitForLog("reloaded: offering version 349 (was 348)")) << Log();
    EXPECT_EQ(std::string::npos, Log().find("reload failed")) << "the server was not asked while it would fail";
    EXPECT_EQ((Entries{"patch0348.cvf:800", "patch0349.cvf:900"}), CheckOnce(347).entries);
    // A server that is not there: the reload fails too.
    const pid_t gone = Spawn({"/bin/true"});
    ASSERT_EQ(0, Wait(gone));
    EXPECT_EQ(4, Wait(Spawn(UnitReloadCommand(Manifest(), gone), 0, 0, ".reload")));
    EXPECT_NE(std::string::npos, ReadFile(m_dir + "/stderr.reload").find("cannot signal pid")) << ReadFile(m_dir + "/stderr.reload");
}

TEST_F(Program, LogStaysBoundedUnderAbuse) {
    Start({"--summary-interval", "0"});
    // 1,000 requests pipelined on one connection make one line of a few hundred bytes.
    const int fd = Connect();
    std::vector<std::uint8_t> requests;
    std::size_t expected = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::int32_t version = i == 500 ? 348 : i == 700 ? 346 : 347;
        std::uint8_t request[quiv::kVersionCheckRequestSize];
        quiv::BuildVersionCheckRequest(version, request);
        requests.insert(requests.end(), request, request + sizeof request);
        expected += quiv::kVersionCheckReplySize + (version == 348 ? 0 : quiv::kFileListPacketSize);
    }
    ASSERT_EQ(static_cast<ssize_t>(requests.size()), send(fd, requests.data(), requests.size(), MSG_NOSIGNAL));
    EXPECT_EQ(expected, quiv::test::ReadBytes(fd, expected).size());
    close(fd);
    ASSERT_TRUE(WaitForLog("after 1000 request(s)")) << Log();
    std::istringstream lines(Log());
    int conversationLines = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("] 127.0.0.1:") == std::string::npos) continue;
        ++conversationLines;
        EXPECT_LT(line.size(), 400u) << line;
        EXPECT_NE(std::string::npos,
                  line.find(" version 347: update to 348, 1 entries: patch0348.cvf(800); then 999 more: 997 x version "
                            "347 (update), 1 x version 348 (current), 1 x version 346 (update); closed by the launcher "
                            "after 1000 request(s) in "))
            << line;
    }
    EXPECT_EQ(1, conversationLines);

    // A flood of connections closed before their request: 20 lines a second
    // at most, the rest counted in a line a second.
    constexpr int kFlood = 300;
    for (int i = 0; i < kFlood; ++i) close(Connect());
    const std::regex leftOut(R"(left out \d+ log line\(s\) of the last \d+ s: .* (\d+) closed before a request)");
    int logged = 0, left = 0;
    std::map<std::string, int> bySecond;
    for (int i = 0; i < 1000 && logged + left < kFlood; ++i) {
        usleep(10000);
        logged = left = 0;
        bySecond.clear();
        std::istringstream all(Log());
        std::smatch m;
        for (std::string line; std::getline(all, line);) {
            if (line.find("closed by the launcher after 0 request(s)") != std::string::npos) {
                ++logged;
                ++bySecond[line.substr(0, 19)];
            } else if (std::regex_search(line, m, leftOut)) {
                left += std::stoi(m[1]);
            }
        }
    }
    EXPECT_EQ(kFlood, logged + left) << Log();
    EXPECT_GT(left, 0);
    for (const auto& [second, count] : bySecond) EXPECT_LE(count, 20) << second;
}
}  // namespace
