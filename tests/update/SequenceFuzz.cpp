// libFuzzer target: whatever a server sends, in whatever order and pieces,
// the update run's reply and list handling writes only inside its list, acts
// on one reply, shows no box twice and keeps the log bounded; the worker then
// checks the names and gets no further than its (failing) first transfer.
//
// The input is a sequence of steps, each a kind byte and its operands:
//   0 reply        count selector (1 byte), server version (4), port (4)
//   1 list         five names of up to 79 bytes (length byte, bytes) and sizes (4 each)
//   2 raw packet   id selector (1), length (2), bytes
//   3 drain tick
//   4 link closed
//   5 cancel
// Built by tests/update/run-fuzz.sh.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/ResourceArchive.h"
#include "update/UpdateMessages.h"
#include "update/UpdateRun.h"

namespace {

using namespace quiv;

// Hands out the fuzz data front to back. Past the end every read yields 0 and m_at stays put, so a
// step cut off in the middle still gets all its operands and the input is never read out of
// bounds.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // The first byte is the lowest: 01 02 00 00 gives 513.
    std::uint32_t U32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{Byte()} << (8 * i);
        return v;
    }
    // Fills all count bytes, with zeros once the data has run out, so the caller's buffer is left
    // with no unset part.
    void Bytes(void* out, std::size_t count) {
        auto* p = static_cast<std::uint8_t*>(out);
        for (std::size_t i = 0; i < count; ++i) p[i] = Byte();
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

class Host : public UpdateHost {
public:
    std::set<std::string> boxes;
    // Compared at the end with the number of entries sent, so that a server cannot make the log
    // grow without limit.
    std::size_t logLines = 0;
    int replies = 0;
    bool workerPending = false;

    void EnableRunButton() override {}
    void ShowProgressBar() override {}
    bool StartWorker() override {
        workerPending = true;
        return true;
    }
    const char* Message(int slot) const override {
        static const char* const texts[] = {"game missing", "patch %s", "merge", "", "inet %s", "code %u", "later",
                                            "end", "not found", "applying %s", "newer", "unreachable", "failed"};
        return slot >= 0 && slot < 13 ? texts[slot] : "other";
    }
    void SetStatusText(const char*) override {}
    void SetBarPosition(int) override {}
    void ShowMessageBox(const char* text) override {
        if (!boxes.insert(text).second) std::abort();  // the same box twice
    }
    void Log(const char* line) override {
        ++logLines;
        if (std::strcmp(line, "Version Check1") == 0 && ++replies > 1) std::abort();
    }
    void StartGame() override {}
    bool ReadSetting(const char*, std::string& value) override {
        value = "345";
        return true;
    }
    bool WriteSetting(const char*, const char*) override { return true; }
    void WriteWinIni(const char*) override {}
    void ReloadSettingsFile() override {}
    std::uint32_t TickCount() override { return 0; }
    void ReportProgress(const ProgressReport&) override {}
    void ReportFinished(bool) override {}
};

// Replaces the network with a queue of whole packets, filled by the steps and emptied by
// DrainReceived in the order of arrival.
class Link : public UpdateLink {
public:
    std::vector<std::vector<std::uint8_t>> queue;
    bool QueueSend(std::uint8_t*, std::uint32_t) override { return true; }
    bool TakeReceived(PacketSlot& slot) override {
        if (queue.empty()) return false;
        slot.length = static_cast<std::uint32_t>(queue.front().size());
        // The size is not checked here. It is the steps that keep it in bounds: raw packets are at
        // most kMaxPacketSize long, and the others have their fixed sizes.
        std::memcpy(slot.data, queue.front().data(), queue.front().size());
        queue.erase(queue.begin());
        return true;
    }
    bool Stop() override { return true; }
};

class NoFetcher : public Fetcher {
public:
    bool Connect(const char*, std::int32_t) override { return true; }
    FetchResult Get(const char*, const std::string&) override {
        FetchResult result;
        result.error = kFetchCannotConnect;
        return result;
    }
    void Abort() override {}
    bool Pause(std::uint32_t) override { return true; }
};

// Refuses to make or open anything: no fuzzed name touches the disk.
class NoFolder : public GameFolder {
public:
    std::string PathOf(const std::string&) const override { return std::string(); }
    bool MakeDirectory(const std::string&) override { return false; }
    std::unique_ptr<LocalFile> Create(const std::string&) override { return nullptr; }
    std::unique_ptr<LocalFile> OpenForAppend(const std::string&, std::int64_t&) override { return nullptr; }
    std::int64_t Length(const std::string&) const override { return -1; }
    std::unique_ptr<LocalReader> OpenForRead(const std::string&) const override { return nullptr; }
    bool Truncate(const std::string&, std::int64_t) override { return false; }
    bool Read(const std::string&, const std::function<bool(const void*, std::size_t)>&) const override { return false; }
    bool Replace(const std::string&, const std::string&) override { return false; }
    // Reports success, unlike the calls above that would create or change a file, but deletes
    // nothing.
    bool Remove(const std::string&) override { return true; }
    std::int64_t FreeBytes() const override { return -1; }
};

// Counts at the edges: none, one full list of five, more than one list, both sides of 16 bits,
// negative values and the limits of 32 bits. Random bytes would seldom hit these. The selector
// below takes the remainder by 13, so a new value here means changing that number too.
constexpr std::int32_t kCounts[] = {0, 1, 2, 3, 5, 7, 1000000, -1, 65535, 65536, INT32_MIN, INT32_MAX, 999999};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Host host;
    Link link;
    NoFetcher fetcher;
    NoFolder folder;
    UpdateRun run(host, link, fetcher, folder);
    if (!run.OnLinkConnected()) return 0;

    std::size_t listSize = 0;
    bool listMade = false;
    std::size_t entriesSent = 0;
    bool cancelled = false;
    for (int steps = 0; steps < 512 && !in.Empty(); ++steps) {
        switch (in.Byte() % 6) {
            case 0: {
                VersionCheckReply reply;
                const std::uint8_t selector = in.Byte();
                reply.fileCount = selector < 13 * 16 ? kCounts[selector % 13] : static_cast<std::int32_t>(in.U32());
                reply.serverVersion = static_cast<std::int32_t>(in.U32());
                reply.httpPortValue = static_cast<std::int32_t>(in.U32());
                std::strcpy(reply.httpHost, "h");
                std::uint8_t packet[kVersionCheckReplySize];
                BuildVersionCheckReply(reply, packet);
                link.queue.emplace_back(packet, packet + sizeof packet);
                break;
            }
            case 1: {
                UpdateFileEntry entries[kEntriesPerFileList] = {};
                for (UpdateFileEntry& e : entries) {
                    const std::size_t length = in.Byte() % kFileNameSize;
                    in.Bytes(e.szName, length);
                    e.szName[length] = '\0';
                    e.nSize = static_cast<std::int32_t>(in.U32());
                }
                std::uint8_t packet[kFileListPacketSize];
                BuildFileListPacket(entries, kEntriesPerFileList, packet);
                link.queue.emplace_back(packet, packet + sizeof packet);
                entriesSent += kEntriesPerFileList;
                break;
            }
            case 2: {
                const std::uint16_t id = in.Byte() & 1 ? PKT_FILE_LIST : PKT_VERSION_CHECK;
                std::size_t length = (in.Byte() | (std::size_t{in.Byte()} << 8)) % (kMaxPacketSize + 1);
                if (length < 2) length = 2;
                std::vector<std::uint8_t> packet(length);
                in.Bytes(packet.data(), length);
                packet[0] = static_cast<std::uint8_t>(id);
                packet[1] = static_cast<std::uint8_t>(id >> 8);
                link.queue.push_back(packet);
                entriesSent += kEntriesPerFileList;
                break;
            }
            case 3:
                run.DrainReceived();
                if (!listMade && !run.FileList().empty()) {
                    listMade = true;
                    listSize = run.FileList().size();
                }
                // The list is made once and never resized behind the worker's back.
                if (listMade && !host.workerPending && run.FileList().size() != listSize) std::abort();
                if (run.ReceivedEntryCount() > run.FileList().size()) std::abort();
                break;
            case 4:
                run.OnLinkClosed();
                break;
            case 5:
                if (!cancelled) run.Cancel();
                cancelled = true;
                break;
        }
    }
    run.DrainReceived();
    if (run.ReceivedEntryCount() > run.FileList().size()) std::abort();
    // One line a list entry and a few for the rest, however the server behaves.
    if (host.logLines > 64 + entriesSent) std::abort();
    if (host.workerPending) run.RunWorker();
    return 0;
}
