// The WinInet fetcher on the real WinInet under Wine against a lying HTTP
// server (hostile_http.py, started around this program): every Read returns
// (data, Pending, End or Error) whatever the server does, Abort from another
// thread ends a Get or a Read under way, a silent server fails the call as a
// lost connection, and redirects come back as their status. The times are
// printed ("timing:" lines) for the record; the checks are on what the calls
// return.
#include "update/WinInetFetcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quiv::FetchRead;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

int Port(const char* variable) { return std::atoi(Env(variable).c_str()); }

// The server's body pattern: byte i is (i * 7 + 3) & 0xFF.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return bytes;
}

double Milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Every request line the server has received so far.
std::vector<std::string> ServerRequests() {
    std::ifstream in("Z:" + Env("QUIV_HOSTILE_HTTP_LOG"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What the server saw of a connection it answered on path: its body bytes
// sent and when it closed. Waits up to ms for the server to see the close;
// false when it did not.
struct ServerClose {
    unsigned long long bodyBytes = 0;
    double waitedMs = 0;  // from `since` to the moment the close was seen
};

bool WaitForServerClose(const std::string& path, DWORD ms, std::chrono::steady_clock::time_point since,
                        ServerClose& close) {
    const auto started = since;
    for (;;) {
        std::ifstream in("Z:" + Env("QUIV_HOSTILE_HTTP_LOG") + ".closed");
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string seen;
            unsigned long long bytes = 0;
            if (fields >> seen >> bytes && seen == path) {
                close.bodyBytes = bytes;
                close.waitedMs = Milliseconds(std::chrono::steady_clock::now() - started);
                return true;
            }
        }
        if (Milliseconds(std::chrono::steady_clock::now() - started) > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Body {
    std::string bytes;
    FetchRead last;        // the read that ended the loop (End or Error)
    int pending = 0;       // reads that returned Pending
    double longestMs = 0;  // the longest single read
};

Body ReadAll(quiv::FetchResponse& response, std::size_t capacity = 256 * 1024) {
    Body body;
    std::vector<char> buffer(capacity);
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        const FetchRead read = response.Read(buffer.data(), buffer.size());
        body.longestMs = std::max(body.longestMs, Milliseconds(std::chrono::steady_clock::now() - started));
        if (read.kind == FetchRead::Kind::Data) {
            EXPECT_GT(read.count, 0u);
            EXPECT_LE(read.count, capacity);
            body.bytes.append(buffer.data(), read.count);
        } else if (read.kind == FetchRead::Kind::Pending) {
            ++body.pending;
        } else {
            body.last = read;
            return body;
        }
    }
}

class Fetcher : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(0, Port("QUIV_HOSTILE_HTTP_PORT")) << "run through hostile_http.py"; }

    // Short time-outs, so that the stall rules are seen in seconds.
    static WinInetFetcher::TimeOuts Short() {
        WinInetFetcher::TimeOuts timeOuts;
        timeOuts.connectMs = 2000;
        timeOuts.receiveMs = 2000;
        return timeOuts;
    }

    static void Connect(WinInetFetcher& fetcher, int port) {
        ASSERT_TRUE(fetcher.Connect("127.0.0.1", port));
    }
};

TEST_F(Fetcher, HonestBodiesComeWhole) {
    WinInetFetcher fetcher;
    Connect(fetcher, Port("QUIV_HOSTILE_HTTP_PORT"));
    for (std::size_t size : {0u, 1u, 1023u, 70000u, 3000000u}) {
        quiv::FetchResult result = fetcher.Get(("/body/" + std::to_string(size)).c_str(), "");
        ASSERT_TRUE(result.response) << size << ": error " << result.error;
        EXPECT_EQ(200, result.response->Status());
        EXPECT_EQ(std::to_string(size), result.response->Header("Content-Length"));
        const Body body = ReadAll(*result.response);
        EXPECT_EQ(FetchRead::Kind::End, body.last.kind) << size;
        EXPECT_TRUE(body.bytes == Pattern(size)) << size << ": " << body.bytes.size() << " bytes";
        // A small capacity takes the body in that many pieces.
        if (size == 70000) {
            quiv::FetchResult again = fetcher.Get("/body/70000", "");
            ASSERT_TRUE(again.response);
            const Body small = ReadAll(*again.response, 1000);
            EXPECT_TRUE(small.bytes == Pattern(size));
        }
    }
}

// Statuses other than 200, redirects among them, come back as they are: no
// redirect is followed, to the same host or another.
TEST_F(Fetcher, StatusesComeBackAndRedirectsAreNotFollowed) {
    WinInetFetcher fetcher;
    Connect(fetcher, Port("QUIV_HOSTILE_HTTP_PORT"));
    struct Case {
        const char* path;
        int status;
    };
    for (const Case& c : {Case{"/status/500", 500}, Case{"/status/503", 503}, Case{"/status/404", 404},
                          Case{"/redirect", 302}, Case{"/redirect-away", 302}}) {
        const std::size_t before = ServerRequests().size();
        quiv::FetchResult result = fetcher.Get(c.path, "");
        ASSERT_TRUE(result.response) << c.path << ": error " << result.error;
        EXPECT_EQ(c.status, result.response->Status()) << c.path;
        const std::vector<std::string> requests = ServerRequests();
        ASSERT_EQ(before + 1, requests.size()) << c.path << ": one request, no redirect followed";
        EXPECT_EQ(std::string("GET ") + c.path + " HTTP/1.0", requests.back());
    }
}

// A body that comes a byte at a time: every read returns, most with Pending,
// and the bytes are all there in the end.
TEST_F(Fetcher, ReadsReturnWhileTheBodyTrickles) {
    WinInetFetcher fetcher;
    Connect(fetcher, Port("QUIV_HOSTILE_HTTP_PORT"));
    quiv::FetchResult result = fetcher.Get("/trickle/4/1200", "");
    ASSERT_TRUE(result.response) << result.error;
    const Body body = ReadAll(*result.response);
    EXPECT_EQ(FetchRead::Kind::End, body.last.kind);
    EXPECT_TRUE(body.bytes == Pattern(4));
    EXPECT_GE(body.pending, 4) << "reads waited for the bytes instead of returning Pending";
    std::printf("timing: trickle (1 byte / 1.2 s): longest read %.0f ms over %d pending reads\n", body.longestMs,
                body.pending);
}

// A fast link turning slow: the read after the fast part returns what came,
// not the whole capacity, and the next ones return Pending.
TEST_F(Fetcher, AFastLinkTurningSlowDoesNotHoldARead) {
    WinInetFetcher fetcher;
    Connect(fetcher, Port("QUIV_HOSTILE_HTTP_PORT"));
    quiv::FetchResult result = fetcher.Get("/fast-then-slow/200003/200000/1500", "");
    ASSERT_TRUE(result.response) << result.error;
    std::vector<char> buffer(1 << 20);
    std::size_t got = 0;
    int pendingBeforeTail = 0;
    double longest = 0;
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        const FetchRead read = result.response->Read(buffer.data(), buffer.size());
        longest = std::max(longest, Milliseconds(std::chrono::steady_clock::now() - started));
        if (read.kind == FetchRead::Kind::Data) got += read.count;
        else if (read.kind == FetchRead::Kind::Pending && got <= 200000) ++pendingBeforeTail;
        else if (read.kind != FetchRead::Kind::Pending) {
            EXPECT_EQ(FetchRead::Kind::End, read.kind);
            break;
        }
    }
    EXPECT_EQ(200003u, got);
    EXPECT_GE(pendingBeforeTail, 1);
    std::printf("timing: fast then slow: longest read %.0f ms\n", longest);
}

// Nothing for the receive time-out fails the call as a lost connection:
// before the status line and in the body.
TEST_F(Fetcher, SilenceFailsAsALostConnection) {
    WinInetFetcher fetcher(Short());
    Connect(fetcher, Port("QUIV_HOSTILE_HTTP_PORT"));
    quiv::FetchResult silent = fetcher.Get("/silent", "");
    EXPECT_FALSE(silent.response);
    EXPECT_EQ(quiv::kFetchTimeout, silent.error);

    quiv::FetchResult stalled = fetcher.Get("/headers-then-silent/100", "");
    ASSERT_TRUE(stalled.response) << stalled.error;
    EXPECT_EQ(200, stalled.response->Status());
    const Body body = ReadAll(*stalled.response);
    EXPECT_EQ(FetchRead::Kind::Error, body.last.kind);
    EXPECT_EQ(quiv::kFetchTimeout, body.last.error);
    EXPECT_GE(body.pending, 4);
    std::printf("timing: stalled body: longest read %.0f ms\n", body.longestMs);
}

// A connection that is never made fails after the connect time-out, as a
// server that cannot be reached.
TEST_F(Fetcher, AServerThatNeverAcceptsFailsTheGet) {
    ASSERT_NE(0, Port("QUIV_NEVER_ACCEPT_PORT"));
    WinInetFetcher fetcher(Short());
    Connect(fetcher, Port("QUIV_NEVER_ACCEPT_PORT"));
    const auto started = std::chrono::steady_clock::now();
    quiv::FetchResult result = fetcher.Get("/update/x.cvf", "");
    EXPECT_FALSE(result.response);
    EXPECT_EQ(quiv::kFetchCannotConnect, result.error);
    std::printf("timing: never-accepting server: Get failed with %u after %.0f ms (connect time-out 2000 ms)\n",
                result.error, Milliseconds(std::chrono::steady_clock::now() - started));
}

// Bodies that end wrong: short (the connection ends), long (more than the
// Content-Length), without a length, and cut by a reset.
TEST_F(Fetcher, BodiesThatEndWrongEndOrFail) {
    WinInetFetcher fetcher(Short());
    Connect(fetcher, Port("QUIV_HOSTILE_HTTP_PORT"));
    struct Case {
        const char* path;
        FetchRead::Kind end;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"/short/10000/3000", FetchRead::Kind::End, 3000},
        {"/long/1000/5000", FetchRead::Kind::End, 1000},
        {"/no-length/4000", FetchRead::Kind::End, 4000},
        {"/reset/100000/3000", FetchRead::Kind::Error, 3000},
    };
    for (const Case& c : cases) {
        quiv::FetchResult result = fetcher.Get(c.path, "");
        ASSERT_TRUE(result.response) << c.path << ": " << result.error;
        const Body body = ReadAll(*result.response);
        EXPECT_EQ(c.end, body.last.kind) << c.path << " (error " << body.last.error << ")";
        EXPECT_EQ(c.bytes, body.bytes.size()) << c.path;
        EXPECT_TRUE(body.bytes == Pattern(body.bytes.size())) << c.path;
        if (body.last.kind == FetchRead::Kind::Error)
            std::printf("timing: %s failed with %u\n", c.path, body.last.error);
    }
}

// A response let go before its end ends its connection at once, as the
// server sees it, and the letting go does not wait for the rest: a body that
// never ends let go at its headers (a refusal by Content-Length) and after a
// part of it, a stalled body with a read pending inside WinInet (a Cancel),
// and a Get given up while the server says nothing. WinInet itself would read
// the first two for as long as the server sends, and keep the others open
// until the server sends again.
TEST_F(Fetcher, AResponseLetGoEndsItsConnection) {
    struct Case {
        const char* path;
        std::size_t readFirst;  // body bytes read before letting go
        bool pendingRead;       // a read left waiting inside WinInet first
        bool abortGet;          // Abort during the Get, no response at all
    };
    const Case cases[] = {
        {"/huge/10000000000?at-headers", 0, false, false},
        {"/huge/10000000000?after-3-MiB", 3u << 20, false, false},
        {"/headers-then-silent/100000?read-pending", 0, true, false},
        {"/trickle/100/10000?read-pending", 1, true, false},
        {"/silent?get-aborted", 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        WinInetFetcher fetcher;
        Connect(fetcher, Port("QUIV_HOSTILE_HTTP_PORT"));
        std::chrono::steady_clock::time_point letGo;
        if (c.abortGet) {
            std::thread canceller([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                fetcher.Abort();
            });
            const quiv::FetchResult result = fetcher.Get(c.path, "");
            letGo = std::chrono::steady_clock::now();
            canceller.join();
            EXPECT_FALSE(result.response);
        } else {
            quiv::FetchResult result = fetcher.Get(c.path, "");
            ASSERT_TRUE(result.response) << result.error;
            std::vector<char> buffer(1 << 16);
            std::size_t got = 0;
            while (got < c.readFirst) {
                const FetchRead read = result.response->Read(buffer.data(), buffer.size());
                ASSERT_NE(FetchRead::Kind::Error, read.kind);
                ASSERT_NE(FetchRead::Kind::End, read.kind);
                got += read.count;
            }
            if (c.pendingRead) {
                const FetchRead read = result.response->Read(buffer.data(), buffer.size());
                EXPECT_EQ(FetchRead::Kind::Pending, read.kind);
            }
            const auto before = std::chrono::steady_clock::now();
            result.response.reset();
            letGo = std::chrono::steady_clock::now();
            std::printf("timing: %s: letting go took %.0f ms\n", c.path, Milliseconds(letGo - before));
        }
        ServerClose close;
        ASSERT_TRUE(WaitForServerClose(c.path, 5000, letGo, close)) << "the server never saw the connection close";
        const double afterMs = close.waitedMs;
        EXPECT_LT(afterMs, 1000) << "the connection stayed open";
        // What the server got out past the bytes read: its small send buffer
        // and the client's receive buffer, no more.
        EXPECT_LT(close.bodyBytes, c.readFirst + (2u << 20)) << close.bodyBytes << " body bytes sent";
        std::printf("timing: %s: the server saw the close %.0f ms after letting go, %llu body bytes sent\n", c.path,
                    afterMs, close.bodyBytes);
    }
}

// Abort from another thread ends the call under way, whatever it waits for,
// and every later call; the time-outs here are the launcher's own (100 s), so
// only Abort can have ended them.
TEST_F(Fetcher, AbortEndsTheCallUnderWay) {
    struct Case {
        const char* what;
        bool neverAccepts;
        const char* path;
        bool inRead;  // Abort comes while reading the body, else during the Get
    };
    const Case cases[] = {
        {"accepts, never answers", false, "/silent", false},
        {"never accepts", true, "/update/x.cvf", false},
        {"status line, then nothing", false, "/headers-then-silent/100", true},
        {"one byte every ten seconds", false, "/trickle/20/10000", true},
    };
    for (const Case& c : cases) {
        WinInetFetcher fetcher;
        Connect(fetcher, Port(c.neverAccepts ? "QUIV_NEVER_ACCEPT_PORT" : "QUIV_HOSTILE_HTTP_PORT"));
        std::chrono::steady_clock::time_point aborted;
        std::thread canceller;
        auto abortSoon = [&] {
            canceller = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                aborted = std::chrono::steady_clock::now();
                fetcher.Abort();
            });
        };
        if (!c.inRead) abortSoon();
        quiv::FetchResult result = fetcher.Get(c.path, "");
        std::uint32_t error = result.error;
        if (c.inRead) {
            ASSERT_TRUE(result.response) << c.what << ": " << result.error;
            abortSoon();
            const Body body = ReadAll(*result.response);
            EXPECT_EQ(FetchRead::Kind::Error, body.last.kind) << c.what;
            error = body.last.error;
        } else {
            EXPECT_FALSE(result.response) << c.what;
        }
        const auto ended = std::chrono::steady_clock::now();
        canceller.join();
        EXPECT_EQ(quiv::kFetchAborted, error) << c.what;
        std::printf("timing: abort, %s: the call ended %.0f ms after Abort\n", c.what, Milliseconds(ended - aborted));

        quiv::FetchResult later = fetcher.Get("/body/10", "");
        EXPECT_FALSE(later.response) << c.what;
        EXPECT_EQ(quiv::kFetchAborted, later.error) << c.what;
    }
}

}  // namespace
