#include "Manifest.h"
#include "UpdateServer.h"

#include "Conversation.h"

#include "update/Packets.h"
#include "update/UpdateMessages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quiv::server::Manifest;

// Owns the directory and removes it with all its content at the end of its scope. Pass it by
// reference: the destructor of a copy would delete the directory while the original is in use.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/quiv-server-test.XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    const std::string& Path() const { return m_path; }
    // Makes the parent directories too, so "update/sub/data.bin" works in a fresh directory. An
    // existing file is replaced.
    void Write(const std::string& name, std::size_t size) const {
        std::system(("mkdir -p \"$(dirname '" + m_path + "/" + name + "')\"").c_str());
        std::ofstream(m_path + "/" + name, std::ios::binary) << std::string(size, 'x');
    }

private:
    std::string m_path;
};

// Releases 346, 347 and 348 bring 2, 3 and 1 entries, six together. The text covers comments, a
// marker, a backslash path and a size given in the text instead of by a file. It ends with a line
// break so that tests can append settings.
const char kManifest[] = R"(# releases
http-host files.example   # where nginx runs
http-port 8080
files update
release 346
  file patch0346.cvf
  marker 346
release 347
  file patch0347.cvf
  file sub\data.bin
  file _____brask.exe 4321
release 348
  file patch0348.cvf
)";

// The files must exist before the parsing, which takes their sizes from disk. _____brask.exe is
// not written, as its line in the manifest gives 4321. Calling this again on the same directory
// just rewrites the same files.
Manifest Load(const TempDir& dir, const std::string& text = kManifest) {
    dir.Write("update/patch0346.cvf", 1000);
    dir.Write("update/patch0347.cvf", 2000);
    dir.Write("update/sub/data.bin", 30);
    dir.Write("update/patch0348.cvf", 4000);
    Manifest manifest;
    std::string error;
    EXPECT_TRUE(quiv::server::ParseManifest(text, dir.Path(), manifest, error)) << error;
    return manifest;
}

// Flattens the entries to "name:size" in the order they are served, so one comparison covers
// names, sizes and order.
std::vector<std::string> Names(const quiv::server::Answer& answer) {
    std::vector<std::string> names;
    for (const auto* entry : answer.entries) names.push_back(entry->name + ":" + std::to_string(entry->size));
    return names;
}

TEST(Manifest, ReadsReleasesWithSizesFromTheFiles) {
    TempDir dir;
    const Manifest manifest = Load(dir);
    EXPECT_EQ(348, manifest.offeredVersion);
    EXPECT_EQ("files.example", manifest.httpHost);
    EXPECT_EQ(8080, manifest.httpPort);
    ASSERT_EQ(3u, manifest.releases.size());
    EXPECT_TRUE(manifest.warnings.empty());

    struct Case {
        std::int32_t installed;
        std::int32_t count;
        std::vector<std::string> names;
    };
    // An answer joins the releases above the installed version: 346 gets the three entries of 347
    // and the one of 348, so 4. Versions at or above the offered one get none, and a negative
    // version gets everything. The marker shows up as an entry of size 0.
    const Case cases[] = {
        {345, 6, {"patch0346.cvf:1000", "346:0", "patch0347.cvf:2000", "sub\\data.bin:30", "_____brask.exe:4321",
                  "patch0348.cvf:4000"}},
        {346, 4, {"patch0347.cvf:2000", "sub\\data.bin:30", "_____brask.exe:4321", "patch0348.cvf:4000"}},
        {347, 1, {"patch0348.cvf:4000"}},
        {348, 0, {}},
        {900, 0, {}},
        {-5, 6, {"patch0346.cvf:1000", "346:0", "patch0347.cvf:2000", "sub\\data.bin:30", "_____brask.exe:4321",
                 "patch0348.cvf:4000"}},
    };
    for (const Case& c : cases) {
        const quiv::server::Answer answer = quiv::server::AnswerFor(manifest, c.installed);
        EXPECT_EQ(c.count, answer.fileCount) << c.installed;
        EXPECT_EQ(c.names, Names(answer)) << c.installed;
    }
}

TEST(Manifest, OfferedVersionAndRefusal) {
    TempDir dir;
    // Both settings come after the releases, so they must work for the manifest as a whole and not
    // depend on their place.
    const Manifest manifest = Load(dir, std::string(kManifest) + "version 347\nrefuse-below 300\n");
    EXPECT_EQ(347, manifest.offeredVersion);
    EXPECT_EQ(quiv::kFileCountRefused, quiv::server::AnswerFor(manifest, 299).fileCount);
    EXPECT_EQ(0, quiv::server::AnswerFor(manifest, 347).fileCount) << "release 348 is not offered yet";
    // From 346 the three entries of release 347 remain; with 348 included there would be 4.
    EXPECT_EQ(3, quiv::server::AnswerFor(manifest, 346).fileCount);
}

TEST(Manifest, ErrorsNameTheLineWhatWasFoundAndWhatWasExpected) {
    TempDir dir;
    dir.Write("update/empty.bin", 0);
    dir.Write("update/sub/x", 1);
    const std::string files = dir.Path() + "/update";
    struct Case {
        const char* text;
        std::string error;  // the whole message
    };
    const Case cases[] = {
        {"http-host h\nrelease 1\n  file missing.cvf\n",
         "line 3: found no file " + files + "/missing.cvf (No such file or directory), expected the file there, or its "
         "size on the line (file NAME SIZE)"},
        {"http-host h\nrelease 1\n  file empty.bin\n",
         "line 3: found " + files + "/empty.bin empty, expected at least one byte (an entry of size 0 is a version "
         "marker: marker NAME)"},
        {"http-host h\nrelease 1\n  file sub\n", "line 3: found " + files + "/sub, which is not a file, expected a file"},
        {"http-host h\n  file a.cvf 10\n", "line 2: found \"file\" before any release, expected a \"release N\" line first"},
        {"http-host h\nrelease 2\nrelease 1\n",
         "line 3: found release 1 after release 2, expected releases in rising order"},
        {"http-host h\nversion x\n",
         "line 2: found version \"x\", expected a whole number from -2147483648 to 2147483647"},
        {"http-host h\nhttp-port 80a\n",
         "line 2: found http-port \"80a\", expected a whole number from -2147483648 to 2147483647 (a port: 1 to 65535)"},
        {"http-host h\nrefuse-below 3.5\n",
         "line 2: found refuse-below \"3.5\", expected a whole number from -2147483648 to 2147483647"},
        {"http-host h\nrelease seven\n",
         "line 2: found release \"seven\", expected a whole number from -2147483648 to 2147483647"},
        {"http-host h\nrelease 1\n  file a.cvf 99999999999\n",
         "line 3: found the size \"99999999999\", expected a size in bytes from 1 to 2147483647"},
        {"http-host h\nrelease 1\n  file a.cvf 0\n",
         "line 3: found the size \"0\", expected a size in bytes from 1 to 2147483647"},
        {"http-host 0123456789012345678901234567890123456789\n",
         "line 1: found an http-host of 40 characters, expected at most 39"},
        {"http-host h\nrelease 1\n  marker 0123456789012345678901234567890123456789012345678901234567890123456789"
         "0123456789\n",
         "line 3: found a name of 80 characters, expected at most 79"},
        {"http-host h\nhttp-port\n", "line 2: found \"http-port\" without a value, expected http-port VALUE"},
        {"http-host h\ncolour blue\n",
         "line 2: found the key \"colour\", expected one of version, http-host, http-port, files, refuse-below, "
         "release, file, marker"},
        {"# no host\nrelease 1\n", "line 2: found the end of the manifest without an http-host line, expected one "
                                    "(http-host NAME-OR-ADDRESS)"},
        {"http-host h\nrelease 1\n  file a.cvf 1 2\n",
         "line 3: found \"file a.cvf 1 2\" (too many values), expected file NAME [SIZE]"},
        {"http-host h\nversion 3 4 # a comment\n",
         "line 2: found \"version 3 4\" (too many values), expected version VALUE"},
        {"http-host h\nrelease 1\n  marker m 5 6 7\n",
         "line 3: found \"marker m 5 6 7\" (too many values), expected marker NAME"},
    };
    for (const Case& c : cases) {
        Manifest manifest;
        std::string error;
        EXPECT_FALSE(quiv::server::ParseManifest(c.text, files, manifest, error)) << c.text;
        EXPECT_EQ(c.error, error) << c.text;
    }
}

TEST(Manifest, WarnsAboutNamesLaunchersRefuse) {
    TempDir dir;
    Manifest manifest;
    std::string error;
    // Both sizes are in the text, so no file is needed on disk. The name with ".." gives a
    // warning, not a failure, and the other name gives none.
    ASSERT_TRUE(quiv::server::ParseManifest("http-host h\nrelease 1\n  file ..\\evil.exe 5\n  file ok.dat 5\n",
                                            dir.Path(), manifest, error));
    ASSERT_EQ(1u, manifest.warnings.size());
    EXPECT_NE(std::string::npos, manifest.warnings[0].find("evil.exe"));
    EXPECT_EQ(2, quiv::server::AnswerFor(manifest, 0).fileCount) << "served all the same, for tests of launchers";
}

// --- the server on loopback --------------------------------------------------

class Running : public ::testing::Test {
protected:
    void Start(const Manifest& manifest, int idleTimeout = 30) {
        quiv::server::ServerOptions options;
        options.idleTimeoutSeconds = idleTimeout;
        Start(manifest, options);
    }
    // The test's manifest in a directory of the fixture, served by n threads.
    void StartThreads(int threads, quiv::server::ServerOptions options = {}) {
        options.threads = threads;
        Start(Load(m_dir), options);
    }
    // The other ways to start end here. Listen comes before the thread, so a test can connect as
    // soon as this returns: the kernel queues connections even if Run has not begun. A failed
    // assertion leaves the thread unstarted, and TearDown then skips the stop.
    void Start(const Manifest& manifest, quiv::server::ServerOptions options) {
        m_manifest = manifest;
        // The system picks a free port; ConnectClient asks the server which one it was.
        options.port = 0;
        m_log = std::tmpfile();
        m_server = std::make_unique<quiv::server::UpdateServer>(m_manifest, options, m_log);
        std::string error;
        ASSERT_TRUE(m_server->Listen(error)) << error;
        ASSERT_EQ(0, pipe(m_stop));
        // Run gets the reading end of the pipe, and TearDown writes to the other end to make it
        // return.
        m_thread = std::thread([this] { m_server->Run(m_stop[0]); });
    }
    void TearDown() override {
        if (m_thread.joinable()) {
            const char byte = 1;
            EXPECT_EQ(1, write(m_stop[1], &byte, 1));
            // The join comes before the pipe and the log are closed, because the server's threads
            // may use both until Run returns.
            m_thread.join();
            close(m_stop[0]);
            close(m_stop[1]);
        }
        if (m_log) std::fclose(m_log);
    }
    // from: the client's address (127.0.0.x), so that the server sees several hosts.
    int ConnectClient(const char* from = nullptr) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (from != nullptr) {
            // The port stays 0, so bind fixes the address and leaves the choice of port to the
            // system. On Linux the whole 127 block is loopback, so such addresses need no setup.
            sockaddr_in local = {};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local)) << from;
        }
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_server->Port()));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        return fd;
    }
    // A failed assertion leaves this helper but not the test, which then fails on the missing
    // answer.
    static void SendRequest(int fd, std::int32_t version) {
        std::uint8_t request[quiv::kVersionCheckRequestSize];
        quiv::BuildVersionCheckRequest(version, request);
        ASSERT_EQ(12, send(fd, request, sizeof request, 0));
    }
    static std::vector<std::uint8_t> ReadBytes(int fd, std::size_t n) { return quiv::test::ReadBytes(fd, n); }
    // True just for an orderly close with nothing left to read. A time-out, a reset or a waiting
    // byte gives false, and that byte is consumed, so read the expected answers before calling
    // this.
    static bool PeerClosed(int fd, int waitMs = 5000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return false;
        char c;
        return recv(fd, &c, 1, 0) == 0;
    }
    // Waits until the server has accepted n connections in all.
    void WaitAccepted(std::uint64_t n) {
        // connect succeeds once the kernel has finished the handshake, perhaps before the server
        // has accepted. Tests that depend on the order or age of connections wait here.
        for (int i = 0; i < 500 && m_server->Conversations() < n; ++i) usleep(10000);
        ASSERT_EQ(n, m_server->Conversations());
    }
    // A whole version check on an open connection: the server version answered, or -1.
    static std::int32_t Check(int fd, std::int32_t version, std::size_t lists) {
        // The reply takes 84 bytes and each list packet 428. lists must be the number of files
        // divided by 5, rounded up: too many costs a 5 s wait and gives -1, too few leaves bytes
        // that the next check on this connection would take for its reply.
        SendRequest(fd, version);
        const auto bytes = ReadBytes(fd, 84 + lists * 428);
        if (bytes.size() != 84 + lists * 428) return -1;
        return quiv::ReadVersionCheckReply(bytes.data()).serverVersion;
    }
    // Reads through the same stream the server logs to, which moves the shared position. Reading
    // to the end brings it back to where the next line belongs.
    std::string LogText() {
        std::fflush(m_log);
        std::rewind(m_log);
        std::string text;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, m_log)) text.append(buffer, n);
        return text;
    }

    TempDir m_dir;
    Manifest m_manifest;
    std::FILE* m_log = nullptr;
    std::unique_ptr<quiv::server::UpdateServer> m_server;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

TEST_F(Running, AnswersWithReplyAndFileLists) {
    TempDir dir;
    Start(Load(dir));
    const int fd = ConnectClient();
    SendRequest(fd, 345);
    // Six entries at five a packet make two list packets after the reply.
    const auto bytes = ReadBytes(fd, 84 + 2 * 428);
    ASSERT_EQ(84u + 2 * 428, bytes.size());
    const quiv::VersionCheckReply reply = quiv::ReadVersionCheckReply(bytes.data());
    EXPECT_EQ(95, quiv::ReadU16(bytes.data()));
    EXPECT_EQ(348, reply.serverVersion);
    EXPECT_STREQ("files.example", reply.httpHost);
    EXPECT_EQ(8080, reply.httpPortValue);
    EXPECT_EQ(6, reply.fileCount);
    UpdateFileEntry first[5], second[5];
    quiv::ReadFileListPacket(bytes.data() + 84, first);
    quiv::ReadFileListPacket(bytes.data() + 84 + 428, second);
    EXPECT_EQ(151, quiv::ReadU16(bytes.data() + 84));
    EXPECT_STREQ("patch0346.cvf", first[0].szName);
    EXPECT_EQ(1000, first[0].nSize);
    // The fourth entry: release 346 has put its file and its marker before the two files of 347.
    // The sixth, patch0348.cvf, opens the second packet, and the unused places after it are empty.
    EXPECT_STREQ("sub\\data.bin", first[3].szName);
    EXPECT_STREQ("patch0348.cvf", second[0].szName);
    EXPECT_EQ(4000, second[0].nSize);
    EXPECT_STREQ("", second[1].szName);
    EXPECT_EQ(0u, quiv::ReadPacketHeader(bytes.data()).sequence);
    // The sequence numbers run over the whole answer: 0 for the reply, 1 and 2 for the lists.
    EXPECT_EQ(2u, quiv::ReadPacketHeader(bytes.data() + 84 + 428).sequence);
    close(fd);
}

TEST_F(Running, CurrentLauncherGetsFileCountZeroAndRequestMayArriveInPieces) {
    TempDir dir;
    Start(Load(dir));
    const int fd = ConnectClient();
    std::uint8_t request[quiv::kVersionCheckRequestSize];
    quiv::BuildVersionCheckRequest(348, request);
    ASSERT_EQ(5, send(fd, request, 5, 0));
    // The pause makes it likely that the server reads the 5 bytes alone and has to keep them until
    // the other 7 complete the request.
    usleep(50000);
    ASSERT_EQ(7, send(fd, request + 5, 7, 0));
    const auto bytes = ReadBytes(fd, 84);
    ASSERT_EQ(84u, bytes.size());
    EXPECT_EQ(0, quiv::ReadVersionCheckReply(bytes.data()).fileCount);
    close(fd);
}

TEST_F(Running, ManyLaunchersAtOnce) {
    TempDir dir;
    Start(Load(dir));
    constexpr int kClients = 200;
    std::vector<int> fds;
    // All connections are open before the first request goes out, so the server holds 200 at a
    // time.
    for (int i = 0; i < kClients; ++i) fds.push_back(ConnectClient());
    // Versions 345 to 348 take turns, which match the counts 6, 4, 1 and 0 below.
    for (int i = 0; i < kClients; ++i) SendRequest(fds[i], 345 + i % 4);
    int complete = 0;
    for (int i = 0; i < kClients; ++i) {
        const std::int32_t expectedCount[] = {6, 4, 1, 0};
        // Division rounded up: 6 entries need (6 + 4) / 5 = 2 packets, 4 and 1 need one, and 0
        // needs none.
        const std::size_t lists = (expectedCount[i % 4] + 4) / 5;
        const auto bytes = ReadBytes(fds[i], 84 + lists * 428);
        if (bytes.size() == 84 + lists * 428 && quiv::ReadVersionCheckReply(bytes.data()).fileCount == expectedCount[i % 4])
            ++complete;
        close(fds[i]);
    }
    EXPECT_EQ(kClients, complete);
}

TEST_F(Running, ClosesOnUnknownPacketsAndIdleConnectionsAndLogsEach) {
    TempDir dir;
    Start(Load(dir), 1);
    const int junk = ConnectClient();
    std::vector<std::uint8_t> bytes(4096, 0x33);  // id 0x3333: no known size
    // The server may close after the first block, so the second could meet a closed socket;
    // MSG_NOSIGNAL keeps SIGPIPE from ending the test process.
    for (int i = 0; i < 2; ++i) send(junk, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(PeerClosed(junk));
    close(junk);
    const int idle = ConnectClient();
    // The time-out of 1 s lies well inside the 5 s that PeerClosed waits.
    EXPECT_TRUE(PeerClosed(idle)) << "closed after the idle time-out";
    close(idle);
    const int normal = ConnectClient();
    SendRequest(normal, 347);
    EXPECT_EQ(84u + 428, ReadBytes(normal, 84 + 428).size());
    close(normal);
    // The last line is written after the server has noticed the close, which the client cannot
    // observe.
    usleep(200000);
    const std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("unknown packet, closed")) << log;
    EXPECT_NE(std::string::npos, log.find("idle, closed")) << log;
    EXPECT_NE(std::string::npos, log.find("version 347: update to 348, 1 entries: patch0348.cvf(4000)")) << log;
    EXPECT_NE(std::string::npos, log.find("closed by the launcher after 1 request(s)")) << log;
    EXPECT_EQ(3u, m_server->Conversations());
}


TEST_F(Running, PublishedManifestGoesToNewConnectionsWhileOpenOnesKeepTheirs) {
    StartThreads(2);
    const int before = ConnectClient();
    // Without this the connection might still be queued when the new manifest is published, and
    // would then get 347.
    WaitAccepted(1);
    auto next = std::make_shared<Manifest>(Load(m_dir, std::string(kManifest) + "version 347\n"));
    m_server->Publish(next);
    EXPECT_EQ(347, m_server->Current()->offeredVersion);
    const int after = ConnectClient();
    EXPECT_EQ(347, Check(after, 346, 1)) << "a connection accepted after the publication";
    // All six entries need two lists. The next check also tells the manifests apart: from 347 the
    // old one still has an update to 348, while the new one would send no list at all.
    EXPECT_EQ(348, Check(before, 345, 2)) << "a connection accepted before it keeps its release";
    EXPECT_EQ(348, Check(before, 347, 1)) << "for all its requests";
    close(before);
    close(after);
    usleep(200000);
    EXPECT_NE(std::string::npos, LogText().find("reloaded: offering version 347 (was 348)")) << LogText();
}

TEST_F(Running, LogLinesFromManyThreadsStayWhole) {
    StartThreads(4);
    constexpr int kClients = 8, kEach = 60;
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                const int fd = ConnectClient();
                // One request per connection, so every conversation should leave one line with
                // "after 1 request(s)".
                if (Check(fd, 345, 2) == 348) ++answered;
                close(fd);
            }
        });
    for (auto& client : clients) client.join();
    EXPECT_EQ(kClients * kEach, answered.load());
    usleep(300000);
    const std::string log = LogText();
    // regex_match has to cover the whole line, so text mixed in from another thread fails, as does
    // a line cut in two. The first alternative is the server's opening line.
    const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (listening on .*|\[\d+\] 127\.0\.0\.1:\d+ version 345: update to 348, 6 )"
        R"(entries: patch0346\.cvf\(1000\) 346\(0\) patch0347\.cvf\(2000\) sub\\data\.bin\(30\) _____brask\.exe\(4321\) )"
        R"(patch0348\.cvf\(4000\); closed by the launcher after 1 request\(s\) in \d+ ms))");
    std::istringstream lines(log);
    std::string text;
    int conversations = 0, bad = 0;
    while (std::getline(lines, text)) {
        if (!std::regex_match(text, line)) {
            // Reports the first four bad lines and just counts the others, so that a broken log
            // does not flood the output.
            if (++bad < 5) ADD_FAILURE() << "not a whole line: " << text;
        } else if (text.find("] 127.0.0.1:") != std::string::npos) {
            ++conversations;
        }
    }
    EXPECT_EQ(0, bad);
    EXPECT_EQ(kClients * kEach, conversations) << "one line per conversation";
}

// Builds a PROXY protocol version 2 header naming 198.51.100.20:1234.
std::vector<std::uint8_t> BalancerHeader() {
    // 28 bytes, with nothing after them, so a request can follow directly. Port 1234 is stored
    // high byte first, as 0x04 0xD2.
    return {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0x00, 0x0C,
            198,  51,   100,  20,   127,  0,    0,    1,    0x04, 0xD2, 0x0C, 0x2B};
}

TEST_F(Running, BalancerHeaderNamesTheLauncher) {
    quiv::server::ServerOptions options;
    // With one connection a host, a second one from the same launcher is enough to reach the cap.
    options.maxPerHost = 1;
    quiv::server::PeerAddress balancer;
    ASSERT_TRUE(quiv::server::PeerAddress::ParseIPv4("127.0.0.1", balancer));
    // Loopback itself counts as the balancer, so every connection in this test has to begin with a
    // header.
    options.balancers.push_back(balancer);
    StartThreads(1, options);

    // The header and the first bytes of the request in one segment, the rest after.
    const int fd = ConnectClient();
    std::vector<std::uint8_t> bytes = BalancerHeader();
    std::uint8_t request[quiv::kVersionCheckRequestSize];
    quiv::BuildVersionCheckRequest(347, request);
    // 28 bytes of header and 5 of the request make 33. The server has to take off the header and
    // keep the 5 until the remaining 7 arrive.
    bytes.insert(bytes.end(), request, request + 5);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), 0));
    usleep(50000);
    ASSERT_EQ(7, send(fd, request + 5, 7, 0));
    EXPECT_EQ(84u + 428, ReadBytes(fd, 84 + 428).size());

    // The cap goes by the launcher's host: a second connection naming the
    // same launcher displaces the first, silent since its answer.
    const int same = ConnectClient();
    bytes = BalancerHeader();
    // Here the header travels alone and Check sends the request after it, the opposite of the
    // first connection.
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(same, bytes.data(), bytes.size(), 0));
    EXPECT_EQ(348, Check(same, 347, 1));
    // The whole answer was read above, so what is left to see on this socket is the close.
    EXPECT_TRUE(PeerClosed(fd));
    close(fd);
    close(same);

    // From the balancer, bytes that are no header end the connection.
    const int plain = ConnectClient();
    SendRequest(plain, 347);
    EXPECT_TRUE(PeerClosed(plain));
    close(plain);
    usleep(200000);
    const std::string log = LogText();
    EXPECT_NE(std::string::npos,
              log.find("198.51.100.20:1234 (via 127.0.0.1:")) << log;
    EXPECT_NE(std::string::npos, log.find("version 347: update to 348, 1 entries: patch0348.cvf(4000); displaced "
                                          "(its host is at its connection cap)")) << log;
    EXPECT_NE(std::string::npos, log.find("no valid PROXY header from the balancer, closed")) << log;
}

TEST_F(Running, ConnectionAtACapDisplacesTheLongestSilent) {
    quiv::server::ServerOptions options;
    // Three in all and two a host, so each cap can be reached without the other.
    options.maxConnections = 3;
    options.maxPerHost = 2;
    StartThreads(1, options);
    // Two silent connections fill the cap of host .1; an honest launcher from
    // that host displaces the older.
    const int first = ConnectClient("127.0.0.1");
    // Waiting after each connect fixes their order, which decides who has been silent longest.
    WaitAccepted(1);
    const int second = ConnectClient("127.0.0.1");
    WaitAccepted(2);
    usleep(50000);  // past the grace time of new connections
    const int honest = ConnectClient("127.0.0.1");
    EXPECT_EQ(348, Check(honest, 347, 1));
    EXPECT_TRUE(PeerClosed(first));
    close(honest);
    // Now .2 fills the total cap with second; a launcher of a third host
    // displaces the longest-silent of all, which is second.
    const int third = ConnectClient("127.0.0.2");
    const int fourth = ConnectClient("127.0.0.2");
    // Five accepted in all: first, second, honest, third and fourth. The first was displaced and
    // honest closed, so three remain and the total cap is full.
    WaitAccepted(5);
    usleep(50000);  // past the grace time
    const int other = ConnectClient("127.0.0.3");
    EXPECT_EQ(348, Check(other, 347, 1));
    EXPECT_TRUE(PeerClosed(second));
    // Here the wait has to run out, so it is cut to 200 ms.
    EXPECT_FALSE(PeerClosed(third, 200)) << "still open";
    EXPECT_FALSE(PeerClosed(fourth, 200)) << "still open";
    const quiv::server::ServerCounts counts = m_server->Counts();
    // One displacement at each cap: first for its host, second for the total. That leaves third,
    // fourth and other open.
    EXPECT_EQ(1u, counts.capRefusalsPerHost);
    EXPECT_EQ(1u, counts.capRefusalsTotal);
    EXPECT_EQ(3u, counts.open);
    for (int fd : {first, second, third, fourth, other}) close(fd);
    usleep(200000);
    const std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("displaced (its host is at its connection cap) after 0 request(s)")) << log;
    EXPECT_NE(std::string::npos, log.find("displaced (the server is at its connection cap) after 0 request(s)"))
        << log;
}

TEST_F(Running, RequestMustBeWholeWithinItsTime) {
    quiv::server::ServerOptions options;
    options.requestTimeoutSeconds = 1;
    // Far above the 5 s PeerClosed waits, so a close seen here cannot come from the idle time-out.
    options.idleTimeoutSeconds = 30;
    StartThreads(1, options);
    const auto start = std::chrono::steady_clock::now();
    const int silent = ConnectClient();
    const int trickle = ConnectClient();
    const int talker = ConnectClient();
    EXPECT_EQ(348, Check(talker, 347, 1));
    // A byte now and then buys no time: the request is never whole.
    std::uint8_t request[quiv::kVersionCheckRequestSize];
    quiv::BuildVersionCheckRequest(347, request);
    // Three of the 12 bytes, spread over the second the request is allowed.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(1, send(trickle, request + i, 1, MSG_NOSIGNAL));
        usleep(250000);
    }
    EXPECT_TRUE(PeerClosed(trickle));
    EXPECT_TRUE(PeerClosed(silent));
    // Also guards against closing too early; 900 instead of 1000 ms leaves room for coarse timers.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // The talker is older than the request time by now, so if that limit still applied after an
    // answered request, it would be closed.
    EXPECT_FALSE(PeerClosed(talker, 500)) << "after its request the idle time-out applies";
    EXPECT_EQ(348, Check(talker, 346, 1)) << "and it may ask again";
    for (int fd : {silent, trickle, talker}) close(fd);
    EXPECT_EQ(2u, m_server->Counts().noRequest);
    usleep(200000);
    EXPECT_NE(std::string::npos, LogText().find("idle, closed: no request within 1 s after 0 request(s)")) << LogText();
}

TEST_F(Running, RepliesThatAreNotReadStopTheReadingOfRequests) {
    StartThreads(1);
    // A peer that asks and asks and never reads: 42 bytes of answer for every
    // byte it sends. The server stops taking its requests instead of keeping
    // every answer in memory.
    const int fd = ConnectClient();
    // A small receive buffer fills soon, so fewer answers disappear into the client's kernel
    // before the server is held up.
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<std::uint8_t> requests(12 * 4096);
    std::uint8_t request[quiv::kVersionCheckRequestSize];
    quiv::BuildVersionCheckRequest(347, request);
    // Packs 4096 copies of the 12-byte request into one block, so that a single send carries many
    // requests.
    for (std::size_t i = 0; i < requests.size(); i += 12) std::memcpy(&requests[i], request, sizeof request);
    std::uint64_t sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    // Ends when no byte could be sent for 500 ms, the sign that the buffers on the way are full
    // and the server has stopped reading.
    while (std::chrono::steady_clock::now() - lastProgress < std::chrono::milliseconds(500)) {
        // MSG_DONTWAIT returns at once on a full buffer; a blocking send would hang here, as the
        // server is not expected to read on.
        const ssize_t n = send(fd, requests.data(), requests.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::uint64_t>(n) / 12;
            lastProgress = std::chrono::steady_clock::now();
        } else {
            usleep(10000);
        }
        // Bounds the loop for a server that keeps reading, which would let it run without end.
        ASSERT_LT(sent, 50000000u) << "the server never stopped reading";
    }
    const std::uint64_t answers = m_server->Answers();
    EXPECT_LT(answers, 100000u) << sent << " requests sent";
    // Fewer than a quarter of the requests may have been answered; the rest must still be waiting.
    EXPECT_LT(answers * 4, sent) << "most requests wait unread in the socket";
    const int other = ConnectClient();
    // The server has a single thread, so this answer shows that the stalled peer does not block
    // it.
    EXPECT_EQ(348, Check(other, 347, 1)) << "the others are served meanwhile";
    close(other);
    close(fd);
}


// --- the output stream of one connection, whole and in order -----------------

// The server's own socket of a client connection (the server runs in this
// process): the descriptor whose peer is the client's end. Waits until the
// server has accepted it; -1 after 5 s.
int ServerSocketOf(int client) {
    sockaddr_storage local = {};
    socklen_t localLength = sizeof local;
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &localLength);
    for (int attempt = 0; attempt < 500; ++attempt) {
        for (int fd = 3; fd < 4096; ++fd) {
            if (fd == client) continue;
            sockaddr_storage peer = {};
            socklen_t length = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && length == localLength &&
                std::memcmp(&peer, &local, length) == 0)
                return fd;
        }
        usleep(10000);
    }
    return -1;
}

// Waits until the server has read every byte that came in on its socket fd.
bool ServerHasRead(int fd) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued == 0) return true;
        usleep(10000);
    }
    return false;
}

// Checks a stream of answers: each a reply and its file lists, with sequence
// numbers counting up from 0 without a gap.
void ExpectWholeAnswers(const std::vector<std::uint8_t>& bytes, int answers, int listsEach) {
    const std::size_t each = quiv::kVersionCheckReplySize + listsEach * quiv::kFileListPacketSize;
    ASSERT_EQ(answers * each, bytes.size()) << "every byte, none twice";
    std::uint32_t sequence = 0;
    for (std::size_t at = 0; at < bytes.size(); ++sequence) {
        const quiv::PacketHeader header = quiv::ReadPacketHeader(bytes.data() + at);
        const bool reply = (at % each) == 0;
        ASSERT_EQ(reply ? quiv::PKT_VERSION_CHECK : quiv::PKT_FILE_LIST, header.id) << "at byte " << at;
        ASSERT_EQ(sequence, header.sequence) << "at byte " << at;
        at += reply ? quiv::kVersionCheckReplySize : quiv::kFileListPacketSize;
    }
}

TEST_F(Running, ASlowReaderGetsEveryByteOnceAndInOrder) {
    // A release of 465 markers: an answer of a reply and 93 file lists (39,888
    // bytes), more than the connection's buffers hold, less than the 64 KiB
    // of answers after which the server stops reading requests.
    std::string text = "http-host files.example\nrelease 1\n";
    for (int i = 0; i < 465; ++i) text += "  marker m" + std::to_string(i) + "\n";
    Manifest manifest;
    std::string error;
    ASSERT_TRUE(quiv::server::ParseManifest(text, m_dir.Path(), manifest, error)) << error;
    quiv::server::ServerOptions options;
    options.threads = 1;
    Start(manifest, options);

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(m_server->Port()));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // A slow link: the server's side takes a few KiB at a time, not the
    // megabytes loopback would.
    const int server = ServerSocketOf(fd);
    ASSERT_GE(server, 0);
    ASSERT_EQ(0, setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));

    SendRequest(fd, 0);
    // The first answer has begun to arrive: the server sent part of it and
    // holds the rest. The second request comes while it does.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    SendRequest(fd, 0);
    ASSERT_TRUE(ServerHasRead(server));
    // Read at last: the rest of the first answer follows only when the server
    // is told the link has room again, and nothing is sent twice.
    ExpectWholeAnswers(ReadBytes(fd, 2 * (quiv::kVersionCheckReplySize + 93 * quiv::kFileListPacketSize)), 2, 93);
    close(fd);
}

TEST_F(Running, BalancerHeaderSplitAcrossReads) {
    quiv::server::ServerOptions options;
    quiv::server::PeerAddress balancer;
    ASSERT_TRUE(quiv::server::PeerAddress::ParseIPv4("127.0.0.1", balancer));
    options.balancers.push_back(balancer);
    StartThreads(1, options);
    std::vector<std::uint8_t> stream = BalancerHeader();  // 28 bytes
    std::uint8_t request[quiv::kVersionCheckRequestSize];
    quiv::BuildVersionCheckRequest(347, request);
    stream.insert(stream.end(), request, request + sizeof request);
    // Where the stream is cut, each piece read by the server before the next is sent.
    const std::vector<std::vector<std::size_t>> cuts = {
        {1}, {11, 12}, {13, 14, 15}, {16}, {20}, {27}, {28}, {30}, {5, 16, 27, 33},
    };
    for (const auto& cut : cuts) {
        const int fd = ConnectClient();
        const int server = ServerSocketOf(fd);
        ASSERT_GE(server, 0);
        std::size_t at = 0;
        for (std::size_t end : cut) {
            ASSERT_EQ(static_cast<ssize_t>(end - at), send(fd, stream.data() + at, end - at, 0));
            ASSERT_TRUE(ServerHasRead(server));
            at = end;
        }
        ASSERT_EQ(static_cast<ssize_t>(stream.size() - at), send(fd, stream.data() + at, stream.size() - at, 0));
        const auto bytes = ReadBytes(fd, quiv::kVersionCheckReplySize + quiv::kFileListPacketSize);
        ASSERT_EQ(quiv::kVersionCheckReplySize + quiv::kFileListPacketSize, bytes.size()) << "cut at " << cut[0];
        EXPECT_EQ(1, quiv::ReadVersionCheckReply(bytes.data()).fileCount) << "cut at " << cut[0];
        close(fd);
    }
    usleep(200000);
    const std::string log = LogText();
    std::size_t named = 0;
    for (std::size_t at = log.find("] 198.51.100.20:1234 (via 127.0.0.1:"); at != std::string::npos;
         at = log.find("] 198.51.100.20:1234 (via 127.0.0.1:", at + 1))
        ++named;
    EXPECT_EQ(cuts.size(), named) << log;
}

TEST_F(Running, IdleConnectionsExpireBehindATalkingOne) {
    quiv::server::ServerOptions options;
    options.idleTimeoutSeconds = 2;
    StartThreads(1, options);
    // The talker asks first, the silent one after it; the talker then goes on
    // asking, more often than the idle time-out.
    const int talker = ConnectClient();
    ASSERT_EQ(348, Check(talker, 348, 0));
    const int silent = ConnectClient();
    ASSERT_EQ(348, Check(silent, 348, 0));
    std::atomic<bool> done{false};
    std::thread talking([&] {
        while (!done) {
            Check(talker, 348, 0);
            usleep(100000);
        }
    });
    EXPECT_TRUE(PeerClosed(silent, 8000)) << "the silent one's idle time-out holds";
    done = true;
    talking.join();
    close(talker);
    close(silent);
}

// One HTTP request to 127.0.0.1:port; the status code (0: no answer).
int HttpStatus(int port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    int status = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        const auto bytes = quiv::test::ReadBytes(fd, 12);
        const std::string head(bytes.begin(), bytes.end());
        if (head.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(head.c_str() + 9);
    }
    close(fd);
    return status;
}

TEST(Health, HealthyOnlyWhileServing) {
    TempDir dir;
    quiv::server::ServerOptions options;
    options.port = 0;
    options.threads = 2;
    std::string error;
    ASSERT_TRUE(quiv::server::ParseListen("127.0.0.1:0", options.metrics, error)) << error;
    quiv::server::UpdateServer server(Load(dir), options, nullptr);
    ASSERT_TRUE(server.Listen(error)) << error;
    ASSERT_GT(server.MetricsPort(), 0);
    EXPECT_EQ(503, HttpStatus(server.MetricsPort(), "/healthz")) << "listening, not serving yet";
    int stop[2];
    ASSERT_EQ(0, pipe(stop));
    std::thread running([&] { server.Run(stop[0]); });
    int status = 0;
    for (int i = 0; i < 500 && (status = HttpStatus(server.MetricsPort(), "/healthz")) != 200; ++i) usleep(10000);
    EXPECT_EQ(200, status) << "serving";
    EXPECT_EQ(200, HttpStatus(server.MetricsPort(), "/metrics"));
    EXPECT_EQ(404, HttpStatus(server.MetricsPort(), "/"));
    const char byte = 1;
    ASSERT_EQ(1, write(stop[1], &byte, 1));
    running.join();
    EXPECT_EQ(503, HttpStatus(server.MetricsPort(), "/healthz")) << "stopped";
    close(stop[0]);
    close(stop[1]);
}
}  // namespace
