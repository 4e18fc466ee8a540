#pragma once
// A whole update run without a window: a recording host, a link whose
// received packets the test queues, a fetcher that serves scripted responses,
// and a real game folder with a real "main.cvf". The worker runs on the test's
// own thread when the ready step asks for it, so every case is deterministic.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "TempDir.h"
#include "archive/ResourceArchive.h"
#include "update/UpdateMessages.h"
#include "update/UpdateRun.h"

namespace quiv::test {

// Message slots as the recorder knows them: a text that names the slot, and
// the formats the run fills in.
inline const char* SlotText(int slot) {
    static const std::map<int, std::string> texts = {
        {0, "slot0 game missing"},       {1, "slot1 patch unusable"},  {2, "slot2 merge failed"},
        {4, "slot4 internet error on %s"}, {5, "slot5 code %u"},        {6, "slot6 try later"},
        {7, "slot7 end"},                {8, "slot8 file not found"},  {9, "slot9 applying %s"},
        {10, "slot10 newer version"},    {11, "slot11 server unreachable"}, {12, "slot12 update failed"},
        {13, "slot13 ready"},            {14, "slot14 update failed box"}, {16, "slot16 downloading"},
        {17, "slot17 all applied"},      {18, "slot18 up to date"},
    };
    static const std::string empty;
    const auto it = texts.find(slot);
    return it == texts.end() ? empty.c_str() : it->second.c_str();
}

class RecordingHost : public UpdateHost {
public:
    // Everything the run did through the host, in order, as short lines:
    // "log: ...", "status: ...", "bar: N", "box: ...", "run enabled",
    // "bar shown", "worker", "game", "setting k=v", "winini: v", "reload",
    // "finished: 0|1". Progress messages are kept apart.
    std::vector<std::string> events;
    std::vector<ProgressReport> progress;  // fileName not kept: valid during the call only
    std::map<std::string, std::string> settings;
    std::function<void()> onWorker;    // runs the worker when the ready step asks
    std::function<void()> onProgress;  // called after each progress message
    std::function<void()> onEvent;     // called after each event is recorded
    // Guards events and settings while a worker thread runs (the threaded
    // cases); the one-thread cases read them freely.
    mutable std::mutex mutex;
    std::uint32_t now = 1000;          // the clock; the fetcher moves it on

    void EnableRunButton() override { Note("run enabled"); }
    void ShowProgressBar() override { Note("bar shown"); }
    bool StartWorker() override {
        Note("worker");
        m_workerPending = startWorker;
        return startWorker;
    }
    const char* Message(int slot) const override { return SlotText(slot); }
    void SetStatusText(const char* text) override { Note(std::string("status: ") + text); }
    void SetBarPosition(int percent) override { Note("bar: " + std::to_string(percent)); }
    void ShowMessageBox(const char* text) override { Note(std::string("box: ") + text); }
    void Log(const char* line) override { Note(std::string("log: ") + line); }
    void StartGame() override { Note("game"); }
    bool ReadSetting(const char* key, std::string& value) override {
        const std::lock_guard<std::mutex> guard(mutex);
        const auto it = settings.find(key);
        if (it == settings.end() || it->second.empty()) return false;
        value = it->second;
        return true;
    }
    bool WriteSetting(const char* key, const char* value) override {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            settings[key] = value;
        }
        Note(std::string("setting ") + key + "=" + value);
        return true;
    }
    void WriteWinIni(const char* text) override {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            winIni = text;
        }
        Note(std::string("winini: ") + text);
    }
    void ReloadSettingsFile() override { Note("reload"); }
    std::uint32_t TickCount() override { return now; }
    void ReportProgress(const ProgressReport& report) override {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            progress.push_back(report);
            progress.back().fileName = "";
        }
        if (onProgress) onProgress();
    }
    void ReportFinished(bool failed) override { Note(failed ? "finished: 1" : "finished: 0"); }

    bool TakeWorker() {
        const bool pending = m_workerPending;
        m_workerPending = false;
        return pending;
    }

    bool startWorker = true;
    std::string winIni;

    // The lines of one kind, prefix removed.
    std::vector<std::string> Lines(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& e : events)
            if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e.substr(prefix.size()));
        return out;
    }
    int Count(const std::string& event) const {
        int n = 0;
        for (const std::string& e : events) n += e == event;
        return n;
    }

    // The settings' version, "" when none.
    std::string SettingsVersion() const {
        const std::lock_guard<std::mutex> guard(mutex);
        const auto it = settings.find("version");
        return it == settings.end() ? std::string() : it->second;
    }

private:
    void Note(std::string event) {
        {
            const std::lock_guard<std::mutex> guard(mutex);
            events.push_back(std::move(event));
        }
        if (onEvent) onEvent();
    }

    bool m_workerPending = false;
};

class QueueLink : public UpdateLink {
public:
    std::deque<std::vector<std::uint8_t>> received;
    std::vector<std::vector<std::uint8_t>> sent;
    int stops = 0;

    bool QueueSend(std::uint8_t* packet, std::uint32_t length) override {
        sent.emplace_back(packet, packet + length);
        return true;
    }
    bool TakeReceived(PacketSlot& slot) override {
        if (received.empty()) return false;
        const std::vector<std::uint8_t>& packet = received.front();
        slot.length = static_cast<std::uint32_t>(packet.size());
        std::copy(packet.begin(), packet.end(), slot.data);
        received.pop_front();
        return true;
    }
    bool Stop() override {
        ++stops;
        return true;
    }
};

// One scripted response: a status, a body handed out in chunks, and what
// happens along the way.
struct Script {
    int status = 200;
    std::string body;
    std::size_t chunk = 1000;        // bytes per read
    std::size_t errorAt = std::string::npos;   // an internet error once this many bytes are out
    std::uint32_t errorCode = 12031;
    std::size_t stallAt = std::string::npos;   // nothing more once this many bytes are out
    std::function<void(std::size_t)> beforeRead;  // called with the bytes out so far
    std::map<std::string, std::string> headers;
    bool getFails = false;           // the request itself fails
    std::uint32_t getError = 12029;
    // Shapes the reply to one request from its header lines (a server that
    // honours ranges, say).
    std::function<void(const std::string& headers, Script& reply)> onRequest;
};

// A server that honours "Range" when "If-Range" matches its ETag (or, with
// header "Last-Modified", that date, sent with a Date a day later).
void ServeRanges(Script& script, const std::string& validator, const std::string& header = "ETag");

class ScriptedFetcher : public Fetcher {
public:
    explicit ScriptedFetcher(RecordingHost& host) : m_host(host) {}

    std::map<std::string, Script> scripts;   // by request path
    // Replies taken in turn, one a request, before the path's script.
    std::map<std::string, std::deque<Script>> queued;
    std::vector<std::string> requests;       // paths asked for, in order
    std::vector<std::string> requestHeaders; // the header lines of each
    std::vector<std::string> requestHosts;   // the host connected to for each
    bool connects = true;
    bool aborted = false;
    std::string connectedHost;
    std::int32_t connectedPort = 0;

    bool Connect(const char* host, std::int32_t portValue) override {
        connectedHost = host;
        connectedPort = portValue;
        return connects;
    }
    FetchResult Get(const char* path, const std::string& headers) override;
    void Abort() override { aborted = true; }
    // A wait between tries: recorded, and the clock moved on by it.
    bool Pause(std::uint32_t ms) override {
        pauses.push_back(ms);
        m_pausedSinceGet += ms;
        m_host.now += ms;
        if (onPause) onPause(ms);
        return !aborted;
    }
    std::vector<std::uint32_t> pauses;     // every wait, in milliseconds
    std::vector<std::uint32_t> waits;      // the time waited before each request after the first
    std::function<void(std::uint32_t)> onPause;

private:
    RecordingHost& m_host;
    std::uint32_t m_pausedSinceGet = 0;
};

// The harness around one run.
class UpdateRunTest : public ::testing::Test {
public:
    UpdateRunTest();

    // A patch archive's bytes with these files ("dir/name" paths).
    std::string PatchBytes(const std::vector<std::pair<std::string, std::string>>& files);
    // Serves a file under /update/ with status 200, whole.
    Script& Serve(const std::string& listedName, const std::string& body);

    void QueueReply(std::int32_t fileCount, std::int32_t serverVersion = 347, std::int32_t port = 8080,
                    const char* httpHost = "files.example");
    // Five entries a packet; a short last packet is padded with empty entries.
    void QueueList(const std::vector<UpdateFileEntry>& entries);
    static UpdateFileEntry Entry(const std::string& name, std::int32_t size);
    UpdateFileEntry Listed(const std::string& name);  // the served body's size

    // Link up, then every queued packet drained (one tick), then the worker
    // if the ready step started it.
    void Run();

    // The text of an entry of main.cvf, or "<missing>".
    std::string ArchiveText(const std::string& path);
    std::string FileText(const std::string& name) const;
    bool FileExists(const std::string& name) const;
    void WriteFile(const std::string& name, const std::string& content) const;

    // Lines expected in this order among the log lines (others may come between).
    void ExpectLogInOrder(const std::vector<std::string>& expected) const;

    TempDir dir;
    RecordingHost host;
    QueueLink link;
    ScriptedFetcher fetcher{host};
    std::unique_ptr<GameFolder> folder;
    ResourceArchive archive;
    UpdateRunOptions options;
    std::unique_ptr<UpdateRun> run;
    void MakeRun();
};

}  // namespace quiv::test
