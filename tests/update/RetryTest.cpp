// Transfers tried again within the run: what is tried again and what is not,
// the waits between tries (a server's Retry-After within its bound), the
// count of tries that a try bringing bytes starts again, the resume of each
// try where the last one stopped, and Cancel during a wait.

#include <deque>
#include <functional>
#include <memory>

#include "UpdateRunHarness.h"
#include "update/TransferRetry.h"

namespace quiv::test {
namespace {

bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const std::string& line : lines) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

std::string Bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return bytes;
}

const char kInternetBox[] = "slot4 internet error on f.dat \r\n slot5 code %u \r\n slot6 try later \r\n slot7 end ";

std::string InternetBox(std::uint32_t code) {
    char text[256];
    std::snprintf(text, sizeof text, kInternetBox, code);
    return text;
}

class RetryTest : public UpdateRunTest {
protected:
    // f.dat, fetched afresh: the replies before the one the path keeps giving.
    void Offer(const std::string& body, const std::vector<std::function<void(Script&)>>& before,
               const std::function<void(Script&)>& last) {
        Script& final = Serve("f.dat", body);
        ServeRanges(final, "\"e\"");
        last(final);
        std::deque<Script>& turns = fetcher.queued["/update/f.dat"];
        for (const auto& shape : before) {
            Script turn = final;
            shape(turn);
            turns.push_back(turn);
        }
        QueueReply(1);
        QueueList({Entry("f.dat", static_cast<std::int32_t>(body.size()))});
    }
};

void Nothing(Script&) {}

TEST_F(RetryTest, WhatIsTriedAgainAndTheWaits) {
    const std::string body = Bytes(200000);
    auto status = [](int code, const char* retryAfter = nullptr) {
        return [code, retryAfter](Script& s) {
            s.status = code;
            s.body = "busy";
            s.onRequest = nullptr;
            if (retryAfter) s.headers["Retry-After"] = retryAfter;
        };
    };
    auto getFails = [](std::uint32_t code) {
        return [code](Script& s) {
            s.getFails = true;
            s.getError = code;
        };
    };
    auto resetAt = [](std::size_t at) {
        return [at](Script& s) {
            s.errorAt = at;
            s.errorCode = kFetchConnectionReset;
        };
    };
    struct Case {
        const char* what;
        std::vector<std::function<void(Script&)>> before;  // the replies of the first tries
        std::function<void(Script&)> last;                 // then every reply
        bool done;
        std::vector<std::uint32_t> pauses;                 // the waits, in ms
        std::vector<std::string> boxes;
    };
    const std::string slot8 = "slot8 file not found";
    const std::string slot14 = "slot14 update failed box";
    const Case cases[] = {
        // Tried again, and then whole.
        {"connection reset in the body", {resetAt(120000)}, Nothing, true, {1000}, {}},
        {"connection refused twice", {getFails(kFetchCannotConnect), getFails(kFetchCannotConnect)}, Nothing, true,
         {1000, 2000}, {}},
        {"a time-out on the request", {getFails(kFetchTimeout)}, Nothing, true, {1000}, {}},
        {"a name that cannot be looked up now", {getFails(kFetchNameNotResolved)}, Nothing, true, {1000}, {}},
        {"nothing received for the receive time-out", {[](Script& s) { s.stallAt = 50000; }}, Nothing, true, {1000},
         {}},
        {"the body cut short", {[](Script& s) { s.body.resize(70000); }}, Nothing, true, {1000}, {}},
        {"no status line: the connection closed first", {status(0)}, Nothing, true, {1000}, {}},
        {"408", {status(408)}, Nothing, true, {1000}, {}},
        {"429 with Retry-After 7", {status(429, "7")}, Nothing, true, {7000}, {}},
        {"500", {status(500)}, Nothing, true, {1000}, {}},
        {"502", {status(502)}, Nothing, true, {1000}, {}},
        {"503 with a Retry-After date 12 s ahead",
         {[&](Script& s) {
             status(503, "Fri, 02 Jan 2026 00:00:12 GMT")(s);
             s.headers["Date"] = "Fri, 02 Jan 2026 00:00:00 GMT";
         }},
         Nothing, true, {12000}, {}},
        {"503 with Retry-After an hour: bounded", {status(503, "3600")}, Nothing, true, {kMaxRetryAfterMs}, {}},
        {"504 with Retry-After 0: the wait as it would be", {status(504, "0")}, Nothing, true, {1000}, {}},
        // Tried five times, then given up.
        {"a server that is down", {}, getFails(kFetchCannotConnect), false, {1000, 2000, 4000, 8000},
         {InternetBox(kFetchCannotConnect), slot14}},
        {"busy for ever", {}, status(503), false, {1000, 2000, 4000, 8000}, {slot8, slot14}},
        // Not tried again.
        {"404", {}, status(404), false, {}, {slot8, slot14}},
        {"416 to a request without a range", {}, status(416), false, {}, {slot8, slot14}},
        {"a redirect", {}, status(302), false, {}, {slot8, slot14}},
        {"an error no try gets past", {}, getFails(12005), false, {}, {InternetBox(12005), slot14}},
        {"a Content-Length that is not the listed size", {},
         [](Script& s) { s.headers["Content-Length"] = "199999"; }, false, {}, {slot14}},
        {"more bytes than listed", {}, [](Script& s) { s.body += "tail"; }, false, {}, {slot14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.events.clear();
        link = QueueLink{};
        fetcher.requests.clear();
        fetcher.queued.clear();
        fetcher.pauses.clear();
        fetcher.waits.clear();
        MakeRun();
        std::remove(dir.Path("f.dat").c_str());
        Offer(body, c.before, c.last);
        Run();
        EXPECT_EQ(host.events.back(), c.done ? "finished: 0" : "finished: 1");
        EXPECT_EQ(FileText("f.dat"), c.done ? body : "<missing>");
        EXPECT_FALSE(FileExists("f.dat.part")) << "a side file stays for the tries of the run only";
        EXPECT_EQ(fetcher.waits, c.pauses);
        const std::size_t tries = c.done ? c.before.size() + 1 : c.pauses.size() + 1;
        EXPECT_EQ(fetcher.requests.size(), tries);
        const std::vector<std::string> log = host.Lines("log: ");
        EXPECT_EQ(CountPrefix(log, "Retry DownLoad : f.dat ("), static_cast<int>(c.pauses.size())) << "every try logged";
        EXPECT_EQ(Has(log, "DownLoad Given Up : f.dat"), !c.done && !c.pauses.empty());
        EXPECT_EQ(host.Lines("box: "), c.boxes);
        if (!c.pauses.empty()) {
            const std::string status = "status: retrying in " + std::to_string((c.pauses[0] + 999) / 1000) +
                                       " s (try 2 of 5)";
            EXPECT_EQ(host.Count(status), 1) << status;
        }
    }
}

// Each try goes on where the last one stopped, with the validator and an
// overlap; a try that brought bytes starts the count again, so a link that
// drops every connection after a while still finishes in one run.
TEST_F(RetryTest, ATryThatBringsBytesStartsTheCountAgain) {
    const std::string body = Bytes(1000000);
    std::vector<std::function<void(Script&)>> cuts;
    for (int i = 0; i < 9; ++i) {
        cuts.push_back([i](Script& s) {
            // The first reply is the whole file; each later one starts an
            // overlap before the cut: every try brings 100000 new bytes.
            s.errorAt = i == 0 ? 100000 : static_cast<std::size_t>(kResumeOverlap) + 100000;
            s.errorCode = kFetchConnectionReset;
        });
    }
    Offer(body, cuts, Nothing);
    Run();
    EXPECT_EQ(host.events.back(), "finished: 0");
    EXPECT_EQ(FileText("f.dat"), body);
    ASSERT_EQ(fetcher.requests.size(), 10u);
    for (std::size_t i = 1; i < fetcher.requestHeaders.size(); ++i) {
        const std::size_t from = i * 100000 - static_cast<std::size_t>(kResumeOverlap);
        EXPECT_EQ(fetcher.requestHeaders[i], "Range: bytes=" + std::to_string(from) + "-\r\nIf-Range: \"e\"\r\n") << i;
    }
    EXPECT_EQ(host.Count("status: retrying in 1 s (try 2 of 5)"), 9) << "the count started again after each";
    EXPECT_EQ(CountPrefix(host.Lines("log: "), "Resume DownLoad : f.dat at "), 9);
}

// A patch that breaks off and meets another file under the same validator on
// the next try is fetched afresh, not spliced; the partial copy a run that
// gives up leaves stays for the next run, with its validator.
TEST_F(RetryTest, ATryThatMeetsAnotherFileStartsAfresh) {
    const std::string one = PatchBytes({{"data/a.txt", "release one\n"}, {"pad.bin", Noise(300000, 1)}});
    const std::string two = PatchBytes({{"data/a.txt", "release two\n"}, {"pad.bin", Noise(300000, 2)}});
    ASSERT_EQ(one.size(), two.size());
    Script& final = Serve("patch0346.cvf", two);
    ServeRanges(final, "\"same\"");
    Script first = final;
    first.body = one;
    first.errorAt = one.size() * 3 / 4;
    fetcher.queued["/update/patch0346.cvf"].push_back(first);
    QueueReply(1, 346);
    QueueList({Entry("patch0346.cvf", static_cast<std::int32_t>(one.size()))});
    Run();
    EXPECT_EQ(host.events.back(), "finished: 0");
    EXPECT_EQ(ArchiveText("data/a.txt"), "release two\n");
    EXPECT_EQ(ArchiveText("pad.bin"), Noise(300000, 2));
    ExpectLogInOrder({"Down Loading patch0346.cvf",
                      "Retry DownLoad : patch0346.cvf (connection lost, error 12031; try 2 of 5 in 1 s)",
                      "Resume DownLoad : patch0346.cvf at " + std::to_string(first.errorAt),
                      "Resume Mismatch : patch0346.cvf"});
    ASSERT_EQ(fetcher.requestHeaders.size(), 3u);
    EXPECT_EQ(fetcher.requestHeaders[2], "") << "afresh: the whole file";

    // A run that gives up keeps what it got, and its validator.
    host.events.clear();
    link = QueueLink{};
    fetcher.requests.clear();
    fetcher.queued.clear();
    MakeRun();
    Script& down = Serve("patch0347.cvf", one);
    ServeRanges(down, "\"k\"");
    Script cut = down;
    cut.errorAt = 123456;
    fetcher.queued["/update/patch0347.cvf"].push_back(cut);
    down.getFails = true;
    down.getError = kFetchCannotConnect;
    QueueReply(1, 347);
    QueueList({Entry("patch0347.cvf", static_cast<std::int32_t>(one.size()))});
    Run();
    EXPECT_EQ(host.events.back(), "finished: 1");
    EXPECT_EQ(FileText("patch0347.cvf"), one.substr(0, 123456));
    EXPECT_EQ(FileText("patch0347.cvf.resume"), "\"k\"\n");
}

// Cancel, or the window closing, during a wait ends the wait and the run at
// once: nothing more is asked for.
TEST_F(RetryTest, CancelDuringAWaitEndsIt) {
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "the window closes" : "Cancel");
        host.events.clear();
        link = QueueLink{};
        fetcher.requests.clear();
        fetcher.queued.clear();
        fetcher.pauses.clear();
        fetcher.aborted = false;
        MakeRun();
        Script& s = Serve("f.dat", Bytes(5000));
        s.status = 503;
        fetcher.onPause = [&](std::uint32_t) {
            if (fetcher.pauses.size() == 1) {
                if (closing) run->BeginClose();
                else EXPECT_TRUE(run->Cancel());
            }
        };
        QueueReply(1);
        QueueList({Entry("f.dat", 5000)});
        Run();
        fetcher.onPause = nullptr;
        EXPECT_EQ(fetcher.requests.size(), 1u);
        EXPECT_EQ(fetcher.pauses.size(), 1u) << "the wait ended at the Cancel";
        EXPECT_FALSE(run->GetSnapshot().downloading);
        EXPECT_FALSE(FileExists("f.dat.part"));
        if (closing) {
            EXPECT_TRUE(host.Lines("box: ").empty());
        } else {
            ExpectLogInOrder({"Retry DownLoad : f.dat (server busy, status 503; try 2 of 5 in 1 s)", "Cancel Update",
                              "Updater Cancel!!!!", "DownLoad Failed : f.dat"});
            EXPECT_EQ(host.Lines("box: "), std::vector<std::string>{"slot14 update failed box"});
        }
    }
}

TEST(RetryPolicy, WaitsGrowAndRetryAfterIsBounded) {
    struct Case {
        int tries;
        std::int64_t retryAfterMs;
        std::uint32_t wait;
    };
    const Case cases[] = {{1, -1, 1000}, {2, -1, 2000},      {3, -1, 4000},    {4, -1, 8000},
                          {4, 500, 8000}, {1, 20000, 20000}, {1, 999999999, kMaxRetryAfterMs}};
    for (const Case& c : cases) EXPECT_EQ(RetryWaitMs(c.tries, c.retryAfterMs), c.wait) << c.tries;
}

TEST(RetryPolicy, HttpDatesAndStrongLastModified) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t seconds;
    };
    const Case dates[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
        {"Sun Nov  6 08:49:37 1994", true, 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT junk", false, 0},
        {"", false, 0},
        {"\"an-etag\"", false, 0},
    };
    for (const Case& c : dates) {
        std::int64_t seconds = -1;
        EXPECT_EQ(ParseHttpDate(c.text, seconds), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(seconds, c.seconds) << c.text;
    }
    // At least a minute before the response's Date, or no validator.
    EXPECT_TRUE(IsStrongLastModified("Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:50:37 GMT"));
    EXPECT_FALSE(IsStrongLastModified("Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:50:36 GMT"));
    EXPECT_FALSE(IsStrongLastModified("Sun, 06 Nov 1994 08:49:37 GMT", ""));
    EXPECT_FALSE(IsStrongLastModified("Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:48:00 GMT"));
    EXPECT_EQ(ParseRetryAfterMs("120", ""), 120000);
    EXPECT_EQ(ParseRetryAfterMs("Sun, 06 Nov 1994 08:50:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"), 60000);
    EXPECT_EQ(ParseRetryAfterMs("soon", ""), -1);
}

}  // namespace
}  // namespace quiv::test
