#include "UpdateRunHarness.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "update/ListedNames.h"

namespace quiv::test {
namespace {

// Keeps the script by value but the fetcher and host by reference, so an abort made while the
// response is open shows on its next read.
class ScriptedResponse : public FetchResponse {
public:
    ScriptedResponse(Script script, ScriptedFetcher& fetcher, RecordingHost& host)
        : m_script(std::move(script)), m_fetcher(fetcher), m_host(host) {}

    int Status() const override { return m_script.status; }
    std::string Header(const char* name) const override {
        const auto it = m_script.headers.find(name);
        return it == m_script.headers.end() ? std::string() : it->second;
    }
    FetchRead Read(void* buffer, std::size_t capacity) override {
        FetchRead result;
        // The hook runs before the abort flag is looked at, so a hook that leads to Abort makes
        // this same read fail, not the one after it.
        if (m_script.beforeRead) m_script.beforeRead(m_position);
        if (m_fetcher.aborted) {
            result.kind = FetchRead::Kind::Error;
            result.error = kFetchAborted;
            return result;
        }
        // Error and stall are tested before the end of the body: an errorAt equal to the body's
        // length gives an error instead of a normal end. The default npos matches no position,
        // which turns both off.
        if (m_position == m_script.errorAt) {
            result.kind = FetchRead::Kind::Error;
            result.error = m_script.errorCode;
            return result;
        }
        // The position stays where it is, so later reads are Pending too, and each adds a slice to
        // the clock until the reader's own time-out runs out.
        if (m_position == m_script.stallAt) {
            m_host.now += kReadSliceMs;
            result.kind = FetchRead::Kind::Pending;
            return result;
        }
        if (m_position >= m_script.body.size()) {
            result.kind = FetchRead::Kind::End;
            return result;
        }
        // Reads are cut so that the position lands exactly on errorAt or stallAt, which are
        // compared for equality. With chunk 1000 and stallAt 2500, a large enough buffer gets
        // 1000, 1000 and 500 bytes, then Pending.
        std::size_t n = std::min({m_script.chunk, capacity, m_script.body.size() - m_position});
        if (m_script.errorAt > m_position) n = std::min(n, m_script.errorAt - m_position);
        if (m_script.stallAt > m_position) n = std::min(n, m_script.stallAt - m_position);
        std::memcpy(buffer, m_script.body.data() + m_position, n);
        m_position += n;
        m_host.now += 1;
        result.kind = FetchRead::Kind::Data;
        result.count = n;
        return result;
    }

private:
    Script m_script;
    ScriptedFetcher& m_fetcher;
    RecordingHost& m_host;
    std::size_t m_position = 0;
};

}  // namespace

FetchResult ScriptedFetcher::Get(const char* path, const std::string& headers) {
    if (!requests.empty()) waits.push_back(m_pausedSinceGet);
    m_pausedSinceGet = 0;
    requests.emplace_back(path);
    requestHeaders.push_back(headers);
    requestHosts.push_back(connectedHost);
    FetchResult result;
    if (aborted) {
        result.error = kFetchAborted;
        return result;
    }
    const auto turn = queued.find(path);
    if (turn != queued.end() && !turn->second.empty()) {
        Script reply = turn->second.front();
        turn->second.pop_front();
        if (reply.getFails) {
            result.error = reply.getError;
            return result;
        }
        if (reply.onRequest) reply.onRequest(headers, reply);
        result.response = std::make_unique<ScriptedResponse>(reply, *this, m_host);
        return result;
    }
    const auto it = scripts.find(path);
    if (it == scripts.end()) {
        Script missing;
        missing.status = 404;
        missing.body = "not found";
        result.response = std::make_unique<ScriptedResponse>(missing, *this, m_host);
        return result;
    }
    if (it->second.getFails) {
        result.error = it->second.getError;
        return result;
    }
    Script reply = it->second;
    if (reply.onRequest) reply.onRequest(headers, reply);
    result.response = std::make_unique<ScriptedResponse>(reply, *this, m_host);
    return result;
}

void ServeRanges(Script& script, const std::string& validator, const std::string& header) {
    script.headers[header] = validator;
    if (header == "Last-Modified") script.headers["Date"] = "Fri, 02 Jan 2026 00:00:00 GMT";
    script.onRequest = [validator](const std::string& headers, Script& reply) {
        const std::size_t range = headers.find("Range: bytes=");
        if (range == std::string::npos || headers.find("If-Range: " + validator + "\r\n") == std::string::npos)
            return;
        const std::size_t from = std::stoul(headers.substr(range + 13));
        const std::size_t total = reply.body.size();
        reply.status = 206;
        reply.headers["Content-Range"] =
            "bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" + std::to_string(total);
        reply.body = reply.body.substr(from);
    };
}

UpdateRunTest::UpdateRunTest() {
    const std::string main = dir.Path("main.cvf");
    EXPECT_TRUE(ResourceArchive::Create(main.c_str()));
    {
        ResourceArchive a;
        EXPECT_TRUE(a.Open(main.c_str()));
        EXPECT_TRUE(a.MakeDirectory("data"));
        EXPECT_TRUE(AddText(a, "b.txt", "old b\n"));
        EXPECT_TRUE(a.ChangeDirectory("data"));
        EXPECT_TRUE(AddText(a, "a.txt", "old a\n"));
    }
    host.settings["version"] = "345";
    folder = OpenPosixGameFolder(dir.Root().string());
    // The lambda looks up run when it is called, so it also serves runs made later by MakeRun.
    host.onWorker = [this] { run->RunWorker(); };
    MakeRun();
}

void UpdateRunTest::MakeRun() {
    run = std::make_unique<UpdateRun>(host, link, fetcher, *folder, options);
}

std::string UpdateRunTest::PatchBytes(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string path = dir.Path("patch-under-construction");
    std::remove(path.c_str());
    EXPECT_TRUE(ResourceArchive::Create(path.c_str()));
    {
        ResourceArchive patch;
        EXPECT_TRUE(patch.Open(path.c_str()));
        for (const auto& [name, text] : files) {
            // A file without a folder leaves this empty, and the path built below is then "/", the
            // archive's root.
            std::string dirPart = ResourceArchive::DirName(name.c_str());
            if (!dirPart.empty()) dirPart.pop_back();
            // The folder is made only when entering it fails, so several files can share one.
            if (!patch.ChangeDirectory(("/" + dirPart).c_str())) {
                EXPECT_TRUE(patch.ChangeDirectory("/"));
                EXPECT_TRUE(patch.MakeDirectory(dirPart.c_str()));
                EXPECT_TRUE(patch.ChangeDirectory(("/" + dirPart).c_str()));
            }
            EXPECT_TRUE(AddText(patch, ResourceArchive::BaseName(name.c_str()).c_str(), text));
        }
    }
    const Bytes bytes = ReadBytes(path);
    std::remove(path.c_str());
    return std::string(bytes.begin(), bytes.end());
}

Script& UpdateRunTest::Serve(const std::string& listedName, const std::string& body) {
    char path[512];
    EXPECT_TRUE(BuildRequestPath(listedName.c_str(), path, sizeof path));
    Script& script = fetcher.scripts[path];
    // Settings left from an earlier case are wiped. The reference stays valid while other files
    // are served, since std::map does not move its elements.
    script = Script{};
    script.body = body;
    return script;
}

void UpdateRunTest::QueueReply(std::int32_t fileCount, std::int32_t serverVersion, std::int32_t port,
                               const char* httpHost) {
    VersionCheckReply reply;
    reply.serverVersion = serverVersion;
    std::snprintf(reply.httpHost, sizeof reply.httpHost, "%s", httpHost);
    reply.httpPortValue = port;
    reply.fileCount = fileCount;
    std::uint8_t packet[kVersionCheckReplySize];
    BuildVersionCheckReply(reply, packet);
    link.received.emplace_back(packet, packet + sizeof packet);
}

void UpdateRunTest::QueueList(const std::vector<UpdateFileEntry>& entries) {
    // Seven entries go out as a packet of five and a packet of two; an empty list queues nothing.
    for (std::size_t i = 0; i < entries.size(); i += kEntriesPerFileList) {
        std::uint8_t packet[kFileListPacketSize];
        const int count = static_cast<int>(std::min<std::size_t>(kEntriesPerFileList, entries.size() - i));
        BuildFileListPacket(entries.data() + i, count, packet);
        link.received.emplace_back(packet, packet + sizeof packet);
    }
}

UpdateFileEntry UpdateRunTest::Entry(const std::string& name, std::int32_t size) {
    UpdateFileEntry entry{};
    std::strncpy(entry.szName, name.c_str(), sizeof entry.szName - 1);
    entry.nSize = size;
    return entry;
}

UpdateFileEntry UpdateRunTest::Listed(const std::string& name) {
    char path[512];
    EXPECT_TRUE(BuildRequestPath(name.c_str(), path, sizeof path));
    // A name not served before gets a default script here: its size is 0, and later requests for
    // it are answered 200 with an empty body.
    return Entry(name, static_cast<std::int32_t>(fetcher.scripts[path].body.size()));
}

void UpdateRunTest::Run() {
    if (run->OnLinkConnected()) run->DrainReceived();
    // TakeWorker clears the request as it reads it, so one ready step leads to one worker call at
    // most.
    if (host.TakeWorker()) host.onWorker();
}

std::string UpdateRunTest::ArchiveText(const std::string& path) {
    ResourceArchive a;
    if (!a.Open(dir.Path("main.cvf").c_str())) return "<no archive>";
    const std::string dirPart = ResourceArchive::DirName(path.c_str());
    if (!dirPart.empty() && !a.ChangeDirectory(dirPart.c_str())) return "<missing>";
    return EntryText(a, ResourceArchive::BaseName(path.c_str()).c_str()).value_or("<missing>");
}

std::string UpdateRunTest::FileText(const std::string& name) const {
    std::ifstream in(dir.Path(name), std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool UpdateRunTest::FileExists(const std::string& name) const { return std::ifstream(dir.Path(name)).good(); }

void UpdateRunTest::WriteFile(const std::string& name, const std::string& content) const {
    std::ofstream(dir.Path(name), std::ios::binary) << content;
}

void UpdateRunTest::ExpectLogInOrder(const std::vector<std::string>& expected) const {
    const std::vector<std::string> lines = host.Lines("log: ");
    std::size_t at = 0;
    // The position moves past each match, so a line expected twice must be logged twice.
    for (const std::string& wanted : expected) {
        while (at < lines.size() && lines[at] != wanted) ++at;
        if (at == lines.size()) {
            std::string all;
            for (const std::string& l : lines) all += "  " + l + "\n";
            ADD_FAILURE() << "log line \"" << wanted << "\" missing or out of order; log:\n" << all;
            return;
        }
        ++at;
    }
}

}  // namespace quiv::test
