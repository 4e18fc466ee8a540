// The internet session classes, the launcher's WinInet fetcher and CFile on
// the real WinInet and file API, against a real nginx (started around this
// program by with-nginx).
#include "framework/File.h"
#include "framework/Internet.h"
#include "update/WinInetFetcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// An unset variable gives an empty string, since a std::string must not be built from a null
// pointer.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The served directory as the Windows side sees it (drive Z: is the host's root).
std::string ServedPath(const std::string& name) {
    // The root is an absolute host path, so "/srv/www" and "a.bin" give "Z:\srv\www\a.bin".
    std::string path = "Z:" + Env("QUIV_TEST_HTTP_ROOT") + "/" + name;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The first bytes for seed 0 are 0, 131 and 6. The product alone repeats every 256 bytes; i /
    // 251 shifts it, so a 1024-byte block that is lost or doubled changes the values by 4 or 5 and
    // cannot go unnoticed.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xFF);
    return bytes;
}

void Serve(const std::string& name, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before a request asks for it. Binary mode keeps line feeds as they are.
    std::ofstream(ServedPath(name), std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

INTERNET_PORT Port() { return static_cast<INTERNET_PORT>(std::atoi(Env("QUIV_TEST_HTTP_PORT").c_str())); }

class Internet : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, which would otherwise use a null
        // connection.
        ASSERT_FALSE(Env("QUIV_TEST_HTTP_ROOT").empty()) << "run through with-nginx";
        m_connection.reset(m_session.GetHttpConnection("127.0.0.1", Port(), "", ""));
    }
    // The request has already been sent when this returns, so the status and the body can be read
    // at once.
    std::unique_ptr<CHttpFile> Get(const std::string& object) {
        // The flags keep the WinInet cache out of it. Files are rewritten under the same names
        // from run to run, and a cached copy would hide what the server sends.
        std::unique_ptr<CHttpFile> file(m_connection->OpenRequest(
            "GET", object.c_str(), nullptr, 1, nullptr, nullptr,
            INTERNET_FLAG_EXISTING_CONNECT | INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE));
        file->SendRequest();
        return file;
    }
    // A read shorter than the chunk counts as the end. This relies on Read filling the whole chunk
    // until the body runs out.
    static std::string ReadBody(CHttpFile& file, UINT chunk, int* reads = nullptr) {
        std::string body;
        std::vector<char> buffer(chunk);
        for (;;) {
            const UINT n = file.Read(buffer.data(), chunk);
            if (reads) ++*reads;
            body.append(buffer.data(), n);
            if (n < chunk) return body;
        }
    }
    // Declared before the connection so that it is destroyed after it and outlives its use.
    CInternetSession m_session;
    std::unique_ptr<CHttpConnection> m_connection;
};

TEST_F(Internet, GetReturnsTheExactBytes) {
    struct Case {
        std::size_t size;
        int reads;  // of 1024 bytes, the last one short
    };
    // The count is size / 1024 + 1. A body of exactly 1024 bytes takes 2 reads, the second
    // returning 0, because a full read cannot tell that it was the last; 100000 bytes take 97 full
    // reads and a short one.
    const Case cases[] = {{0, 1}, {1, 1}, {1023, 1}, {1024, 2}, {2048, 3}, {100000, 98}, {200000, 196}};
    for (const Case& c : cases) {
        const std::string name = "f" + std::to_string(c.size) + ".bin";
        const std::string bytes = Pattern(c.size, static_cast<unsigned>(c.size));
        Serve(name, bytes);
        std::unique_ptr<CHttpFile> file = Get("/" + name);
        DWORD status = 0;
        ASSERT_TRUE(file->QueryInfoStatusCode(status));
        EXPECT_EQ(200u, status) << name;
        int reads = 0;
        // Compared inside EXPECT_TRUE so that a failure does not print up to 200000 binary bytes.
        EXPECT_TRUE(bytes == ReadBody(*file, 1024, &reads)) << name;
        EXPECT_EQ(c.reads, reads) << name;
    }
}

TEST_F(Internet, RequestsGoOutAsHttp10) {
    Serve("proto.txt", "x");
    std::unique_ptr<CHttpFile> file = Get("/proto.txt");
    // nginx logs a request when it is finished, so the body is read to its end and the file closed
    // before the log is searched.
    ReadBody(*file, 1024);
    file->Close();
    const std::string log = ReadAll("Z:" + Env("QUIV_TEST_HTTP_LOG"));
    EXPECT_NE(std::string::npos, log.find("\"GET /proto.txt HTTP/1.0\" 200")) << log;
}

TEST_F(Internet, MissingFileGivesItsStatus) {
    // A 404 is still a completed request: SendRequest returns normally and the status code alone
    // tells that the file is missing.
    std::unique_ptr<CHttpFile> file = Get("/update/none.cvf");
    DWORD status = 0;
    ASSERT_TRUE(file->QueryInfoStatusCode(status));
    EXPECT_EQ(404u, status);
}

TEST_F(Internet, SeekSkipsForwardFromTheCurrentPosition) {
    const std::string bytes = Pattern(70000, 7);
    Serve("resume.bin", bytes);
    // Each skip uses a new request, so it starts at position 0 and the returned position equals
    // the skip. The last two leave one byte and none.
    for (LONGLONG skip : {1LL, 1000LL, 16384LL, 16385LL, 69999LL, 70000LL}) {
        std::unique_ptr<CHttpFile> file = Get("/resume.bin");
        EXPECT_EQ(static_cast<ULONGLONG>(skip), file->Seek(skip, CHttpFile::current));
        EXPECT_TRUE(bytes.substr(static_cast<std::size_t>(skip)) == ReadBody(*file, 1024)) << skip;
    }
    std::unique_ptr<CHttpFile> file = Get("/resume.bin");
    EXPECT_EQ(70000u, file->Seek(90000, CHttpFile::current)) << "a skip past the end stops there";
    // The body is a stream that has already gone by, so moving backwards throws.
    EXPECT_THROW(file->Seek(-1, CHttpFile::current), CInternetException);
}

// The fetcher's asynchronous session against a real server: whole bodies of
// every size, a missing file's status, requests as HTTP/1.0.
TEST(InternetFetcher, GetsFromNginxWhole) {
    WinInetFetcher fetcher;
    ASSERT_TRUE(fetcher.Connect("127.0.0.1", Port()));
    // The largest body needs at least 20 reads of the 256 KiB buffer used below, so it has to be
    // put together from many pieces.
    for (std::size_t size : {0u, 1u, 1024u, 16385u, 1000000u, 5000000u}) {
        const std::string name = "fetch" + std::to_string(size) + ".bin";
        const std::string bytes = Pattern(size, 3);
        Serve(name, bytes);
        quiv::FetchResult result = fetcher.Get(("/" + name).c_str(), "");
        ASSERT_TRUE(result.response) << name << ": " << result.error;
        EXPECT_EQ(200, result.response->Status());
        std::string body;
        std::vector<char> buffer(256 * 1024);
        // Unlike ReadBody, a short count does not end this loop. Pending means no data yet and
        // goes round again; any kind but Data and Pending stops it, and that kind must be End.
        for (;;) {
            const quiv::FetchRead read = result.response->Read(buffer.data(), buffer.size());
            if (read.kind == quiv::FetchRead::Kind::Data) body.append(buffer.data(), read.count);
            else if (read.kind != quiv::FetchRead::Kind::Pending) {
                EXPECT_EQ(quiv::FetchRead::Kind::End, read.kind) << name << ": " << read.error;
                break;
            }
        }
        EXPECT_TRUE(bytes == body) << name << ": " << body.size() << " bytes";
    }
    quiv::FetchResult missing = fetcher.Get("/update/none.cvf", "");
    // A missing file still yields a response object carrying the status; it is not reported as a
    // failed fetch.
    ASSERT_TRUE(missing.response);
    EXPECT_EQ(404, missing.response->Status());
    const std::string log = ReadAll("Z:" + Env("QUIV_TEST_HTTP_LOG"));
    EXPECT_NE(std::string::npos, log.find("\"GET /fetch5000000.bin HTTP/1.0\" 200")) << log;
}

TEST(InternetFailures, NoServerThrowsWithTheWinInetError) {
    CInternetSession session;
    // The timeout and the single retry bound how long the test waits for a server that is not
    // there.
    session.SetOption(INTERNET_OPTION_CONNECT_TIMEOUT, 2000);
    session.SetOption(INTERNET_OPTION_CONNECT_RETRIES, 1);
    std::unique_ptr<CHttpConnection> connection(session.GetHttpConnection("127.0.0.1", 1, "", ""));
    // Neither the connection object nor the request contacts the server yet. The failure is
    // expected from SendRequest, so that call alone stands inside the try block.
    std::unique_ptr<CHttpFile> file(connection->OpenRequest("GET", "/update/x.cvf"));
    try {
        file->SendRequest();
        FAIL() << "no exception";
    } catch (const CInternetException& e) {
        EXPECT_EQ(static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT), e.m_dwError);
    }
}

// Needs no connection, but its files lie in the served directory, so the root variable must be set
// here as well.
class LocalFile : public ::testing::Test {
protected:
    std::string Path(const char* name) { return ServedPath(name); }
};

TEST_F(LocalFile, CreateEmptiesAndNoTruncateKeeps) {
    const std::string path = Path("local.bin");
    Serve("local.bin", "previous content");
    {
        CFile file;
        // modeCreate opens an existing file too, and modeNoTruncate keeps its 16 bytes. The block
        // destroys the CFile before ReadAll opens the same path.
        ASSERT_TRUE(file.Open(path.c_str(), CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite));
        EXPECT_EQ(16, file.GetLength());
        // Moves the position behind the old content, so the 5 bytes are appended rather than
        // written over it.
        EXPECT_EQ(16, file.SeekToEnd());
        EXPECT_TRUE(file.Write("+more", 5));
    }
    EXPECT_EQ("previous content+more", ReadAll(path));
    {
        CFile file;
        ASSERT_TRUE(file.Open(path.c_str(), CFile::modeCreate | CFile::modeReadWrite));
        EXPECT_EQ(0, file.GetLength());
        EXPECT_TRUE(file.Write("new", 3));
    }
    EXPECT_EQ("new", ReadAll(path));
}

TEST_F(LocalFile, FailuresAreResultsNotExceptions) {
    CFile file;
    // Creating a file does not create its missing directory. The same object is used for the later
    // opens, so a failed Open must leave it closed and ready for another try.
    EXPECT_FALSE(file.Open(Path("missing\\none.bin").c_str(), CFile::modeCreate | CFile::modeReadWrite));
    EXPECT_FALSE(file.Open(Path("never-made.bin").c_str(), CFile::modeRead));
    EXPECT_FALSE(file.IsOpen());
    Serve("readonly.bin", "abc");
    ASSERT_TRUE(file.Open(Path("readonly.bin").c_str(), CFile::modeRead));
    EXPECT_FALSE(file.Write("x", 1));
    char buffer[8] = {};
    // Asking for 8 bytes gives the 3 there are, from the start, so the refused write did not move
    // the position. The zeroed rest of the buffer ends the string.
    EXPECT_EQ(3u, file.Read(buffer, sizeof buffer));
    EXPECT_STREQ("abc", buffer);
}

}  // namespace
