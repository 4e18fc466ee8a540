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

// Gives each test its own directory for manifest, files, log and output. m_pid is the switch for
// cleaning up: above 0, TearDown stops that process and checks its end, so a process that exits by
// itself must not be stored there.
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
        m_pid = Spawn(args, softFiles, hardFiles);
        // Waits at most about 5 s, 500 times 10 ms. If the port file stays empty, atoi gives 0 and
        // the assertion below shows the server's stderr.
        for (int i = 0; i < 500 && ReadFile(m_dir + "/port").empty(); ++i) usleep(10000);
        m_port = std::atoi(ReadFile(m_dir + "/port").c_str());
        ASSERT_GT(m_port, 0) << ReadFile(m_dir + "/stderr");
    }
    // Both output files are truncated at every spawn, so they hold the words of the latest
    // process. A caller that does not put the pid in m_pid must Wait for it itself.
    pid_t Spawn(const std::vector<std::string>& args, rlim_t softFiles = 0, rlim_t hardFiles = 0) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open((m_dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open((m_dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            // softFiles without hardFiles has no effect. Setting the limit between fork and execv
            // passes it to the server and leaves the test process as it was.
            if (hardFiles != 0) {
                const rlimit files{softFiles, hardFiles};
                setrlimit(RLIMIT_NOFILE, &files);
            }
            std::vector<char*> argv;
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached when execv failed. _exit skips the exit handlers and stdio buffers copied
            // from the test process, which exit would run and flush a second time.
            _exit(127);
        }
        return pid;
    }
    // The exit status, or -1 after 10 s.
    static int Wait(pid_t pid) {
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            // Death by a signal becomes 128, so a crash cannot pass for the 0 of a clean stop.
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
        // The pid is reaped and the system may reuse it; clearing it keeps TearDown from
        // signalling a stranger.
        m_pid = -1;
        return status;
    }
    // Waits until the log holds text (count times); false after 5 s.
    bool WaitForLog(const std::string& text, int count = 1) const {
        // Each try counts from the start of the log, so count is a total, not a number of new
        // lines: to see a third failed reload, ask for 3.
        for (int i = 0; i < 500; ++i) {
            const std::string log = Log();
            int found = 0;
            for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
            if (found >= count) return true;
            usleep(10000);
        }
        return false;
    }

    // The caller closes the descriptor. A failed connect is reported with EXPECT because ASSERT
    // needs a function that returns void.
    int Connect() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        return fd;
    }
    struct Reply {
        // Stays -1 until the whole answer has arrived, so a conversation cut short fails any
        // comparison with an expected version, even if some entries were already stored.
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
        // A packet holds five entries. With 7 files, left goes 7, 2, -3: five entries come from
        // the first packet, two from the second, and the rest is padding. A refusal is followed by
        // no lists, so the loop is skipped.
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
    Reply CheckOnce(std::int32_t version) const {
        const int fd = Connect();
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
    // The finished check proves that the server has accepted this connection under 348. connect
    // alone may succeed while it still waits in the kernel's queue, where the reload could
    // overtake it.
    ASSERT_EQ(348, Check(under, 348).serverVersion) << "a conversation under way";

    MakeFile("patch0349.cvf", 900);
    WriteFile(Manifest(), ManifestText(349));
    kill(m_pid, SIGHUP);
    // kill returns before the server has acted, so the log line is what tells that new connections
    // get 349.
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
        {ManifestText(349) + "colour blue\n", "releases.txt: line 10: unknown key \"colour\""},
        {ManifestText(349) + "release 350\n  file patch0350.cvf\n", "releases.txt: line 11: no file"},
        {"", "releases.txt: line 0: no http-host"},
    };
    // Grows with each case because WaitForLog counts the failures of earlier cases too; a fixed 1
    // would be met before the second reload had happened.
    int failures = 0;
    for (const Case& c : bad) {
        WriteFile(Manifest(), c.manifest);
        kill(m_pid, SIGHUP);
        EXPECT_TRUE(WaitForLog("reload failed, still offering version 349: ", ++failures)) << Log();
        EXPECT_NE(std::string::npos, Log().find(c.why)) << Log();
        EXPECT_EQ(349, CheckOnce(347).serverVersion);
    }
    std::remove(Manifest().c_str());
    kill(m_pid, SIGHUP);
    // The reason is part of the text here, so the three earlier failures do not match and a count
    // of 1 is enough.
    EXPECT_TRUE(WaitForLog("reload failed, still offering version 349: cannot read")) << Log();

    // The sizes are read again too.
    MakeFile("patch0349.cvf", 950);
    WriteFile(Manifest(), ManifestText(349));
    kill(m_pid, SIGHUP);
    // "was 349" sets this line apart from the first reload, which logged "was 348"; the version is
    // the same and just the size differs.
    ASSERT_TRUE(WaitForLog("reloaded: offering version 349 (was 349)")) << Log();
    EXPECT_EQ((Entries{"patch0349.cvf:950"}), CheckOnce(348).entries);
}

TEST_F(Program, CheckIsADryRun) {
    // The pid stays out of m_pid, since a dry run ends by itself. Waiting for the exit first makes
    // sure that stdout is complete when it is compared.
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
    EXPECT_NE(std::string::npos, ReadFile(m_dir + "/stderr").find("releases.txt: line 9: no file")) << ReadFile(m_dir + "/stderr");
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
    // The silent connection lasts 2 s and a summary comes every second, so at least one line
    // should show it open.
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
        R"(connections, (\d+) refusals at the caps \((\d+) per host, (\d+) in total\), (\d+) timed out \((\d+) )"
        R"(without a request, (\d+) idle\), (\d+) errors, (\d+) open)");
    // One slot for each group of the expression. The first twelve are counts per interval and are
    // added up; the last, the open connections, is a level, so the latest line replaces it.
    std::vector<long> sums;
    bool sawOpen = false;
    for (int i = 0; i < 60; ++i) {
        usleep(100000);
        // The whole log is read again on every pass, so the sums start from zero or earlier lines
        // would count twice.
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
        // Slot 9 is the time-out without a request, slot 11 the error from the junk bytes: the two
        // events that end last.
        if (sums[9] == 1 && sums[11] == 1) break;
    }
    // checks, current, updates, too old, connections, refusals (per host, in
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

}  // namespace
