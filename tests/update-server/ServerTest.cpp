#include "Manifest.h"
#include "UpdateServer.h"

#include "update/Packets.h"
#include "update/UpdateMessages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quiv::server::Manifest;

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/quiv-server-test.XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    const std::string& Path() const { return m_path; }
    void Write(const std::string& name, std::size_t size) const {
        std::system(("mkdir -p \"$(dirname '" + m_path + "/" + name + "')\"").c_str());
        std::ofstream(m_path + "/" + name, std::ios::binary) << std::string(size, 'x');
    }

private:
    std::string m_path;
};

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
    const Manifest manifest = Load(dir, std::string(kManifest) + "version 347\nrefuse-below 300\n");
    EXPECT_EQ(347, manifest.offeredVersion);
    EXPECT_EQ(quiv::kFileCountRefused, quiv::server::AnswerFor(manifest, 299).fileCount);
    EXPECT_EQ(0, quiv::server::AnswerFor(manifest, 347).fileCount) << "release 348 is not offered yet";
    EXPECT_EQ(3, quiv::server::AnswerFor(manifest, 346).fileCount);
}

TEST(Manifest, ErrorsNameTheLine) {
    TempDir dir;
    dir.Write("update/empty.bin", 0);
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"http-host h\nrelease 1\n  file missing.cvf\n", "line 3: no file"},
        {"http-host h\nrelease 1\n  file empty.bin\n", "line 3:"},
        {"http-host h\n  file a.cvf 10\n", "line 2: \"file\" before the first release"},
        {"http-host h\nrelease 2\nrelease 1\n", "line 3: releases must come in rising order"},
        {"http-host h\nversion x\n", "line 2: version is not a number"},
        {"http-host h\nrelease 1\n  file a.cvf 99999999999\n", "line 3: size is not a number"},
        {"http-host 0123456789012345678901234567890123456789\n", "line 1: http-host is longer than 39"},
        {"http-host h\nhttp-port\n", "line 2: \"http-port\" needs a value"},
        {"http-host h\ncolour blue\n", "line 2: unknown key"},
        {"release 1\n", "line 0: no http-host"},
        {"http-host h\nrelease 1\n  file a.cvf 1 2\n", "line 3: too many values"},
    };
    for (const Case& c : cases) {
        Manifest manifest;
        std::string error;
        EXPECT_FALSE(quiv::server::ParseManifest(c.text, dir.Path() + "/update", manifest, error)) << c.text;
        EXPECT_EQ(0u, error.find(c.error)) << error;
    }
}

TEST(Manifest, WarnsAboutNamesLaunchersRefuse) {
    TempDir dir;
    Manifest manifest;
    std::string error;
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
        m_manifest = manifest;
        quiv::server::ServerOptions options;
        options.port = 0;
        options.idleTimeoutSeconds = idleTimeout;
        m_log = std::tmpfile();
        m_server = std::make_unique<quiv::server::UpdateServer>(m_manifest, options, m_log);
        std::string error;
        ASSERT_TRUE(m_server->Listen(error)) << error;
        ASSERT_EQ(0, pipe(m_stop));
        m_thread = std::thread([this] { m_server->Run(m_stop[0]); });
    }
    void TearDown() override {
        if (m_thread.joinable()) {
            const char byte = 1;
            EXPECT_EQ(1, write(m_stop[1], &byte, 1));
            m_thread.join();
            close(m_stop[0]);
            close(m_stop[1]);
        }
        if (m_log) std::fclose(m_log);
    }
    int ConnectClient() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_server->Port()));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        return fd;
    }
    static void SendRequest(int fd, std::int32_t version) {
        std::uint8_t request[quiv::kVersionCheckRequestSize];
        quiv::BuildVersionCheckRequest(version, request);
        ASSERT_EQ(12, send(fd, request, sizeof request, 0));
    }
    // Reads until n bytes arrived or the peer closed (then fewer).
    static std::vector<std::uint8_t> ReadBytes(int fd, std::size_t n) {
        std::vector<std::uint8_t> bytes(n);
        std::size_t got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            const ssize_t r = recv(fd, bytes.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        bytes.resize(got);
        return bytes;
    }
    static bool PeerClosed(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        char c;
        return recv(fd, &c, 1, 0) == 0;
    }
    std::string LogText() {
        std::fflush(m_log);
        std::rewind(m_log);
        std::string text;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, m_log)) text.append(buffer, n);
        return text;
    }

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
    EXPECT_STREQ("sub\\data.bin", first[3].szName);
    EXPECT_STREQ("patch0348.cvf", second[0].szName);
    EXPECT_EQ(4000, second[0].nSize);
    EXPECT_STREQ("", second[1].szName);
    EXPECT_EQ(0u, quiv::ReadPacketHeader(bytes.data()).sequence);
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
    for (int i = 0; i < kClients; ++i) fds.push_back(ConnectClient());
    for (int i = 0; i < kClients; ++i) SendRequest(fds[i], 345 + i % 4);
    int complete = 0;
    for (int i = 0; i < kClients; ++i) {
        const std::int32_t expectedCount[] = {6, 4, 1, 0};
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
    for (int i = 0; i < 2; ++i) send(junk, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(PeerClosed(junk));
    close(junk);
    const int idle = ConnectClient();
    EXPECT_TRUE(PeerClosed(idle)) << "closed after the idle time-out";
    close(idle);
    const int normal = ConnectClient();
    SendRequest(normal, 347);
    EXPECT_EQ(84u + 428, ReadBytes(normal, 84 + 428).size());
    close(normal);
    usleep(200000);
    const std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("unknown packet, closed")) << log;
    EXPECT_NE(std::string::npos, log.find("idle, closed")) << log;
    EXPECT_NE(std::string::npos, log.find("version 347: update to 348, 1 entries: patch0348.cvf(4000)")) << log;
    EXPECT_NE(std::string::npos, log.find("closed by the launcher after 1 request(s)")) << log;
    EXPECT_EQ(3u, m_server->Conversations());
}

}  // namespace
