#include "update/UpdateRun.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "archive/ArchivePatchCheck.h"
#include "core/Decimal.h"
#include "core/GameFiles.h"
#include "core/MessageSlots.h"
#include "core/TemplateFormat.h"
#include "update/ListedNames.h"

namespace quiv {
namespace {

// The most files a list may hold. A larger count is refused before anything
// is allocated, so a server cannot make the launcher reserve memory without
// bound (65535 entries are 5.5 MB).
constexpr std::int32_t kMaxListedFiles = 65535;
// The release from which the game draws its own cursor: the update that
// installs it turns the system cursor on once (the player may turn it off
// again in the options).
constexpr std::int32_t kSystemCursorRelease = 346;
// The settings reader takes at most 49 characters of the version.
constexpr std::size_t kVersionValueLength = 49;
// What one read of a response may bring.
constexpr std::size_t kTransferBlock = 256 * 1024;
// Room kept free on the game's disk beyond what a transfer or merge adds.
constexpr std::int64_t kDiskReserve = 1 << 20;
// Validators are short: a quoted hash or a date.
constexpr std::size_t kMaxValidatorLength = 200;

// A listed name for the log: control characters shown as '?', so that a
// hostile name cannot forge log lines.
std::string LogSafe(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        out += (c < 32 || c == 127) ? '?' : *p;
    }
    return out;
}

// Whether two names name one file, as Windows compares them.
bool SameFileName(const char* a, const char* b) { return release::FoldCase(a) == release::FoldCase(b); }

}  // namespace

UpdateRun::UpdateRun(UpdateHost& host, UpdateLink& link, Fetcher& fetcher, GameFolder& folder,
                     UpdateRunOptions options)
    : m_host(host), m_link(link), m_fetcher(fetcher), m_folder(folder), m_options(std::move(options)) {}

UpdateRun::Snapshot UpdateRun::GetSnapshot() const {
    Snapshot snapshot;
    // The flags first: a version published before a flag is then seen too.
    snapshot.updateDone = m_bUpdateDone.load();
    snapshot.downloading = m_bDownloading.load();
    snapshot.cancelled = m_bCancel.load();
    snapshot.gameStarted = m_bGameStarted.load();
    snapshot.installedVersion = m_nInstalledVersion.load();
    snapshot.currentVersion = m_nCurrentVersion.load();
    return snapshot;
}

void UpdateRun::OnSettingsLoaded(std::int32_t installedVersion) { m_nInstalledVersion = installedVersion; }

void UpdateRun::Fail(Failure kind, const FailureDetail& detail) {
    const FailureRow& row = FailureRowOf(kind);
    auto log = [&] {
        if (row.log) {
            char line[256];
            const std::string name = LogSafe(detail.name);
            switch (row.logArgs) {
                case LogArgs::None: std::snprintf(line, sizeof line, "%s", row.log); break;
                case LogArgs::Name: std::snprintf(line, sizeof line, row.log, name.c_str()); break;
                case LogArgs::Number: std::snprintf(line, sizeof line, row.log, detail.number); break;
                case LogArgs::NameNumbers:
                    std::snprintf(line, sizeof line, row.log, name.c_str(), detail.number, detail.other);
                    break;
            }
            m_host.Log(line);
        }
        if (row.reasonLog) LogLine(row.reasonLog, detail.reason);
    };
    if (row.logFirst) log();
    switch (row.status) {
        case Status::None: break;
        case Status::UpdateFailed: ShowUpdateFailure(); break;
        case Status::Slot: SetStatusSlot(row.statusSlot); break;
    }
    char text[kMessageTextSize];
    switch (row.box) {
        case Box::None: break;
        case Box::SlotText: ShowBox(m_host.Message(row.boxSlot)); break;
        case Box::SlotTemplate:
            FormatTemplate(text, sizeof text, m_host.Message(row.boxSlot));
            ShowBox(text);
            break;
        case Box::InternetError: {
            char joined[kMessageTextSize];
            JoinMessageLines(joined, m_host.Message(slot::kInternetError1), m_host.Message(slot::kInternetError2),
                             m_host.Message(slot::kInternetError3), m_host.Message(slot::kInternetError4));
            FormatTemplate(text, sizeof text, joined, detail.name, static_cast<std::uint32_t>(detail.number));
            ShowBox(text);
            break;
        }
        case Box::DiskSpace:
            std::snprintf(text, sizeof text, "Not enough disk space for %s: %lld MB more are needed.",
                          LogSafe(detail.name).c_str(), (detail.number - detail.other + (1 << 20) - 1) >> 20);
            ShowBox(text);
            break;
    }
    if (!row.logFirst) log();
}

void UpdateRun::LogLine(const char* format, const char* name) {
    char line[256];
    std::snprintf(line, sizeof line, format, LogSafe(name).c_str());
    m_host.Log(line);
}

void UpdateRun::SetStatusSlot(int slot) {
    char text[kStatusTextSize];
    FormatTemplate(text, sizeof text, m_host.Message(slot));
    m_host.SetStatusText(text);
}

void UpdateRun::ShowBox(const char* text) {
    if (m_bClosing) return;
    {
        const std::lock_guard<std::mutex> guard(m_boxLock);
        if (std::find(m_shownBoxes.begin(), m_shownBoxes.end(), text) != m_shownBoxes.end()) return;
        m_shownBoxes.emplace_back(text);
    }
    m_host.ShowMessageBox(text);
}

void UpdateRun::ShowUpdateFailure() {
    m_host.SetStatusText(m_host.Message(slot::kUpdateFailed));
    m_host.SetBarPosition(0);
}

// ---- the conversation with the update server (user-interface thread) -------

bool UpdateRun::OnLinkConnected() {
    m_host.Log("Connect to UpdaterServer");
    ++m_nLinkUpCount;
    m_host.SetStatusText(m_host.Message(slot::kNewerVersion));
    std::string value;
    if (!m_host.ReadSetting("version", value)) value.clear();
    if (value.size() > kVersionValueLength) value.resize(kVersionValueLength);
    if (value.empty()) {
        Fail(Failure::NoInstalledVersion);
        return false;
    }
    m_nInstalledVersion = ParseDecimal(value.c_str());
    std::uint8_t request[kVersionCheckRequestSize];
    BuildVersionCheckRequest(m_nInstalledVersion.load(), request);
    m_link.QueueSend(request, sizeof request);
    return true;
}

bool UpdateRun::OnLinkClosed() {
    if (m_nLinkUpCount > 0) return false;
    Fail(Failure::ServerNeverReached);
    return true;
}

void UpdateRun::DrainReceived() {
    PacketSlot slot;
    while (m_link.TakeReceived(slot)) {
        const std::uint16_t id = ReadU16(slot.data);
        if (id == PKT_VERSION_CHECK && slot.length >= kVersionCheckReplySize) {
            if (!OnVersionCheckReply(slot.data)) return;
        } else if (id == PKT_FILE_LIST && slot.length >= kFileListPacketSize) {
            OnFileListPacket(slot.data);
        }
    }
}

// The first reply decides the conversation. A later one (a server that
// repeats itself, or changes its mind once the list is allocated or being
// walked) is dropped, logged once, so it can neither change the list behind
// the worker's back nor flood the log or the screen.
bool UpdateRun::OnVersionCheckReply(const std::uint8_t* packet) {
    if (m_conversation != Conversation::AwaitingReply) {
        if (!m_bRepeatLogged) m_host.Log("Repeated Reply Ignored");
        m_bRepeatLogged = true;
        return true;
    }
    m_host.Log("Version Check1");
    const VersionCheckReply reply = ReadVersionCheckReply(packet);
    m_nCurrentVersion = reply.serverVersion;
    std::memcpy(m_szHttpHost, reply.httpHost, sizeof m_szHttpHost);
    std::memcpy(m_anReplyExtra, reply.extra, sizeof m_anReplyExtra);
    m_nHttpPortValue = reply.httpPortValue;
    m_nFileCount = reply.fileCount;

    if (m_nFileCount == kFileCountRefused) {
        m_conversation = Conversation::Refused;
        Fail(Failure::ServerRefused);
        return false;
    }
    if (m_nFileCount == kFileCountCurrent) {
        m_conversation = Conversation::UpToDate;
        m_link.Stop();
        m_host.EnableRunButton();
        m_host.SetStatusText(m_host.Message(slot::kUpToDate));
        m_nCurrentVersion = m_nInstalledVersion.load();
        m_host.ShowProgressBar();
        m_host.SetBarPosition(100);
        m_bUpdateDone = true;
        StartGameIfAsked();
        return false;
    }
    if (m_nFileCount < 0 || m_nFileCount > kMaxListedFiles) {
        m_conversation = Conversation::Failed;
        m_link.Stop();
        FailureDetail detail;
        detail.number = m_nFileCount;
        Fail(Failure::BadFileCount, detail);
        return false;
    }
    if (m_nCurrentVersion.load() != m_nInstalledVersion.load()) {
        m_host.Log("Version Check2");
        m_host.SetStatusText(m_host.Message(slot::kNewerVersion));
    }
    try {
        m_fileList.assign(static_cast<std::size_t>(m_nFileCount), UpdateFileEntry{});
    } catch (const std::bad_alloc&) {
        m_conversation = Conversation::Failed;
        m_link.Stop();
        Fail(Failure::NoMemoryForList);
        return false;
    }
    m_nEntryCount = 0;
    m_nTotalBytes = 0;
    m_conversation = Conversation::ReceivingList;
    return true;
}

void UpdateRun::OnFileListPacket(const std::uint8_t* packet) {
    if (m_conversation != Conversation::ReceivingList) return;
    UpdateFileEntry entries[kEntriesPerFileList];
    ReadFileListPacket(packet, entries);
    for (const UpdateFileEntry& entry : entries) {
        if (m_nEntryCount >= m_fileList.size()) return;
        m_fileList[m_nEntryCount] = entry;
        m_nTotalBytes += entry.nSize;
        ++m_nEntryCount;
        LogLine("Update File Name : %s", entry.szName);
        if (m_nEntryCount == m_fileList.size()) {
            m_conversation = Conversation::ListComplete;
            RunReadyStep();
            return;
        }
    }
}

void UpdateRun::RunReadyStep() {
    m_host.Log("Ready Update");
    m_host.SetStatusText(m_host.Message(slot::kDownloading));
    m_bDownloading = true;
    m_link.Stop();
    m_host.ShowProgressBar();
    if (!m_host.StartWorker()) {
        m_bDownloading = false;
        Fail(Failure::WorkerNotStarted);
    }
}

bool UpdateRun::Cancel() {
    if (m_bDownloading) {
        m_bCancel = true;
        m_host.Log("Cancel Update");
        m_fetcher.Abort();
        return true;
    }
    m_host.Log("Cancel Launcher");
    return false;
}

void UpdateRun::BeginClose() {
    m_bClosing = true;
    if (m_bDownloading) {
        m_bCancel = true;
        m_fetcher.Abort();
    }
}

bool UpdateRun::ClaimGameStart() {
    if (!m_bUpdateDone.load() || m_bDownloading.load()) return false;
    bool expected = false;
    return m_bGameStarted.compare_exchange_strong(expected, true);
}

void UpdateRun::ReleaseGameStart() { m_bGameStarted = false; }

void UpdateRun::StartGameIfAsked() {
    if (m_options.gameArgument == -1) return;
    bool expected = false;
    if (m_bGameStarted.compare_exchange_strong(expected, true)) m_host.StartGame();
}

void UpdateRun::OnFinished(bool failed) {
    if (m_bDownloading.load()) return;
    if (failed) {
        if (!m_bUpdateDone.load()) ShowUpdateFailure();
    } else if (m_bUpdateDone.load()) {
        m_host.EnableRunButton();
    }
}

// ---- the worker ---------------------------------------------------------------

void UpdateRun::RunWorker() {
    bool succeeded = false;
    try {
        OpenHttpConnection();
        m_host.Log("Connect To UpdaterServer");
        if (m_bCancel) {
            m_bDownloading = false;
            return;
        }
        succeeded = DownloadAndApplyAll();
    } catch (const std::exception&) {
        // Out of memory or a library's failure: the run failed, and the
        // window must still learn that it is over.
        m_host.Log("Update Worker Failed");
        succeeded = false;
    }
    if (!succeeded) {
        Fail(Failure::RunFailed);
        m_bDownloading = false;
        if (!m_bClosing) m_host.ReportFinished(true);
    } else {
        m_bDownloading = false;
        if (!m_bCancel && !m_bClosing) m_host.ReportFinished(false);
    }
}

void UpdateRun::OpenHttpConnection() {
    m_bConnected = m_fetcher.Connect(m_szHttpHost, m_nHttpPortValue);
    if (!m_bConnected) Fail(Failure::HttpUnreachable);
}

// Names from the server are outside input. The whole list is checked before
// anything is fetched, so a refused name changes no file.
bool UpdateRun::CheckListedNames() {
    for (const UpdateFileEntry& entry : m_fileList) {
        NameVerdict verdict = NameVerdict::Accepted;
        if (entry.nSize == 0) {
            // A version marker is no path, only a value for "win.ini": it just
            // must not break the line it is written on.
            for (const char* p = entry.szName; *p; ++p)
                if (static_cast<unsigned char>(*p) < 32 || *p == 127) verdict = NameVerdict::ControlCharacter;
        } else if (entry.nSize < 0) {
            verdict = NameVerdict::NegativeSize;
        } else {
            verdict = CheckListedName(entry.szName);
            if (verdict == NameVerdict::Accepted && IsLauncherFile(entry.szName, m_options.launcherExecutable.c_str()))
                verdict = NameVerdict::LauncherFile;
        }
        if (verdict != NameVerdict::Accepted) {
            char line[256];
            std::snprintf(line, sizeof line, "Refused File Name : %s (%s)", LogSafe(entry.szName).c_str(),
                          DescribeNameVerdict(verdict));
            m_host.Log(line);
            return false;
        }
    }
    return true;
}

bool UpdateRun::DownloadAndApplyAll() {
    m_rate.windowStart = m_host.TickCount();
    const std::int32_t savedServerVersion = m_nCurrentVersion.load();
    m_host.Log("DownLoad");
    if (!CheckListedNames()) return false;
    if (!CheckReleaseManifest(savedServerVersion)) return false;
    for (std::size_t i = 0; i < m_fileList.size(); ++i) {
        const UpdateFileEntry& entry = m_fileList[i];
        if (entry.nSize == 0) {
            m_host.Log("VerSion Up1");
            m_host.WriteWinIni(entry.szName);
        } else {
            LogLine("Down Loading %s", entry.szName);
            const bool patch = IsPatchArchive(entry.szName);
            const Transfer transfer = DownloadFile(entry.szName, static_cast<int>(i), entry.nSize, !patch);
            if (transfer.kind != Transfer::Kind::Done) {
                FailureDetail detail;
                detail.name = entry.szName;
                detail.number = transfer.internetError;
                Fail(transfer.kind == Transfer::Kind::InternetError ? Failure::InternetError : Failure::DownloadFailed,
                     detail);
                return false;
            }
            if (patch) {
                if (!ApplyPatchArchive(entry.szName)) return false;
                m_nCurrentVersion = PatchArchiveNumber(entry.szName);
                WriteSettingsVersion(m_nCurrentVersion.load() - 1);
            } else {
                ApplyDownloadedFile(entry.szName);
            }
        }
        if (m_bCancel) return false;
    }

    m_fileList.clear();
    m_fileList.shrink_to_fit();
    char number[16];
    std::snprintf(number, sizeof number, "%d", m_nCurrentVersion.load());
    m_host.WriteWinIni(number);
    SetStatusSlot(slot::kAllApplied);
    m_host.SetBarPosition(100);
    if (m_nCurrentVersion.load() == kSystemCursorRelease) m_host.WriteSetting("sysmouse", "1");
    WriteSettingsVersion(savedServerVersion);
    m_host.Log("Save VerSion2");
    // Published in this order: whoever sees the update done (the options
    // dialog opens only then) sees the version that was saved.
    m_nInstalledVersion = savedServerVersion;
    m_bUpdateDone = true;
    RecordCheckedRelease();
    StartGameIfAsked();
    return true;
}

UpdateRun::Transfer UpdateRun::DownloadFile(const char* name, int index, std::int32_t size, bool freshStart) {
    // The listed name's directory, made with one call (directories further
    // up are not made).
    if (const char* slash = std::strrchr(name, '\\'))
        m_folder.MakeDirectory(std::string(name, static_cast<std::size_t>(slash - name)));

    // A file fetched afresh goes to a side file and replaces its target only
    // once whole: a transfer that stops must not leave a cut settings file or
    // game executable where the old one was.
    const std::string target = name;
    const std::string local = freshStart ? target + kSideFileSuffix : target;
    const std::string resumeFile = target + kResumeFileSuffix;
    // What the transfer still adds to the disk must fit, or it would fail
    // half-way through and leave the disk full; nothing is made before that
    // is known.
    const std::int64_t present = freshStart ? 0 : m_folder.Length(local);
    if (!HasRoomFor(name, present >= 0 && present <= size ? size - present : size)) return Transfer::Failed();
    std::unique_ptr<LocalFile> file;
    std::int64_t resumeOffset = 0;
    if (freshStart) {
        file = m_folder.Create(local);
    } else {
        file = m_folder.OpenForAppend(local, resumeOffset);
        if (file && resumeOffset == size) {
            file.reset();
            return VerifyDownloaded(local, name, index) ? Transfer::Done() : Transfer::Failed();
        }
        // A partial copy longer than the file can only be a wrong one; resuming
        // it would fail on every run, so it is fetched afresh.
        if (file && resumeOffset > size) {
            LogLine("Restart DownLoad : %s", name);
            file.reset();
            file = m_folder.Create(local);
            m_folder.Remove(resumeFile);
            resumeOffset = 0;
        }
    }
    if (!file) return Transfer::Failed();
    auto dropSideFile = [&] {
        file.reset();
        if (freshStart) m_folder.Remove(local);
    };
    if (!m_bConnected) {
        dropSideFile();
        return Transfer::Failed();
    }

    char object[512];
    if (!BuildRequestPath(name, object, sizeof object)) {
        dropSideFile();
        return Transfer::Failed();
    }
    // A partial patch is resumed with a range request that holds only while
    // the server's file is the one the partial copy came from: the validator
    // of the first response, kept beside the copy.
    const std::string validator = resumeOffset > 0 ? ReadResumeValidator(resumeFile) : std::string();
    std::string headers;
    if (!validator.empty())
        headers = "Range: bytes=" + std::to_string(resumeOffset) + "-\r\nIf-Range: " + validator + "\r\n";
    FetchResult result = m_fetcher.Get(object, headers);
    if (!result.response) {
        dropSideFile();
        if (m_bCancel) {
            m_host.Log("Cancel!!!");
            return Transfer::Failed();
        }
        return Transfer::Internet(result.error);
    }
    FetchResponse& response = *result.response;
    const int status = response.Status();
    std::int64_t toSkip = 0;
    if (status == 206 && !validator.empty()) {
        // Exactly the missing part, or this is not the file being resumed.
        if (!IsContentRange(response.Header("Content-Range"), resumeOffset, size)) {
            LogLine("Bad Range : %s", name);
            // The next run does not trust this server's ranges.
            m_folder.Remove(resumeFile);
            return Transfer::Failed();
        }
    } else if (status != 200) {
        Fail(Failure::FileNotServed);
        dropSideFile();
        return Transfer::Failed();
    } else if (!freshStart) {
        const std::string current = ValidatorOf(response);
        if (resumeOffset > 0 && (validator.empty() || current == validator)) {
            // The same file sent whole, or a partial copy from before
            // validators were kept: the part already here is skipped.
            toSkip = resumeOffset;
        } else if (resumeOffset > 0) {
            // The file changed since the partial copy was made: fetched afresh.
            LogLine("Restart DownLoad : %s", name);
            file.reset();
            file = m_folder.Create(local);
            if (!file) return Transfer::Failed();
            resumeOffset = 0;
        }
        if (resumeOffset == 0) WriteResumeValidator(resumeFile, current);
    }
    if (m_bCancel) {
        m_host.Log("Cancel!!!");
        dropSideFile();
        return Transfer::Failed();
    }
    const Transfer transfer = TransferResponse(response, file, local, resumeOffset, toSkip, index, name, size);
    if (transfer.kind != Transfer::Kind::Done) {
        dropSideFile();
        return transfer;
    }
    const bool flushed = file->Flush();
    file.reset();
    if (flushed && !VerifyDownloaded(local, name, index)) return Transfer::Failed();
    if (!flushed || (freshStart && !m_folder.Replace(local, target))) {
        if (freshStart) m_folder.Remove(local);
        return Transfer::Failed();
    }
    return Transfer::Done();
}

// The validator a response carries for a later range request: a strong ETag,
// else Last-Modified. A value that could break the header line it would be
// sent on, or an absurdly long one, counts as none.
std::string UpdateRun::ValidatorOf(const FetchResponse& response) {
    std::string value = response.Header("ETag");
    if (value.empty() || value.compare(0, 2, "W/") == 0) value = response.Header("Last-Modified");
    if (value.size() > kMaxValidatorLength) return std::string();
    for (char c : value)
        if (static_cast<unsigned char>(c) < 32 || c == 127) return std::string();
    return value;
}

std::string UpdateRun::ReadResumeValidator(const std::string& resumeFile) const {
    std::string content;
    const bool read = m_folder.Read(resumeFile, [&](const void* bytes, std::size_t count) {
        if (content.size() + count > kMaxValidatorLength + 1) return false;
        content.append(static_cast<const char*>(bytes), count);
        return true;
    });
    if (!read || content.empty() || content.back() != '\n') return std::string();
    content.pop_back();
    for (char c : content)
        if (static_cast<unsigned char>(c) < 32 || c == 127) return std::string();
    return content;
}

void UpdateRun::WriteResumeValidator(const std::string& resumeFile, const std::string& validator) {
    if (validator.empty()) {
        m_folder.Remove(resumeFile);
        return;
    }
    std::unique_ptr<LocalFile> file = m_folder.Create(resumeFile);
    const std::string line = validator + "\n";
    if (!file || !file->Write(line.data(), line.size()) || !file->Flush()) {
        file.reset();
        m_folder.Remove(resumeFile);
    }
}

// "bytes first-last/total" naming exactly the bytes from first to the end of
// a file of the listed size.
bool UpdateRun::IsContentRange(const std::string& value, std::int64_t first, std::int32_t size) {
    long long from = -1, to = -1, total = -1;
    char unit[8] = {};
    if (std::sscanf(value.c_str(), "%7s %lld-%lld/%lld", unit, &from, &to, &total) != 4) return false;
    return std::strcmp(unit, "bytes") == 0 && from == first && to == static_cast<long long>(size) - 1 &&
           total == size;
}

// Reads the response into the file from position on. The first toSkip bytes
// of the response are the part already here: they are compared with it, and
// where they differ the copy here is cut there and the response written from
// that point, so a partial copy that is not the server's file (a lying server
// wrote it) cannot be completed with the server's rest. Cancel is looked at
// before every read, and a read returns at least every slice, so a stop is
// seen at that pace whatever the link does.
UpdateRun::Transfer UpdateRun::TransferResponse(FetchResponse& response, std::unique_ptr<LocalFile>& file,
                                                const std::string& local, std::int64_t position, std::int64_t toSkip,
                                                int index, const char* name, std::int32_t size) {
    std::vector<std::uint8_t>& buffer = m_transferBuffer;
    if (buffer.size() < kTransferBlock) buffer.resize(kTransferBlock);
    std::unique_ptr<LocalReader> here;
    if (toSkip > 0) {
        here = m_folder.OpenForRead(local);
        if (!here) return Transfer::Failed();
        m_compareBuffer.resize(kTransferBlock);
    }
    std::int64_t skipped = 0;
    std::uint32_t lastByte = m_host.TickCount();
    for (;;) {
        if (m_bCancel) {
            m_host.Log("Updater Cancel!!!!");
            return Transfer::Failed();
        }
        const std::size_t capacity =
            toSkip > 0 ? static_cast<std::size_t>(std::min<std::int64_t>(toSkip, kTransferBlock)) : kTransferBlock;
        const FetchRead read = response.Read(buffer.data(), capacity);
        const std::uint32_t now = m_host.TickCount();
        if (read.kind == FetchRead::Kind::Error) {
            if (m_bCancel) {
                m_host.Log("Updater Cancel!!!!");
                return Transfer::Failed();
            }
            return Transfer::Internet(read.error);
        }
        if (read.kind == FetchRead::Kind::Pending) {
            if (now - lastByte >= m_options.receiveTimeoutMs) {
                return Transfer::Internet(kFetchTimeout);
            }
            continue;
        }
        if (read.kind == FetchRead::Kind::End) {
            // A response that stops short, or one that did not even reach the
            // part already here, is not the file.
            if (toSkip > 0 || position != size) return Transfer::Failed();
            return Transfer::Done();
        }
        lastByte = now;
        const std::uint8_t* data = buffer.data();
        std::size_t count = read.count;
        if (toSkip > 0) {
            const std::size_t mine = here->Read(m_compareBuffer.data(), count);
            std::size_t same = 0;
            while (same < mine && m_compareBuffer[same] == data[same]) ++same;
            if (same == count) {
                toSkip -= static_cast<std::int64_t>(count);
                skipped += static_cast<std::int64_t>(count);
                if (toSkip == 0) here.reset();
                continue;
            }
            const std::int64_t matched = skipped + static_cast<std::int64_t>(same);
            here.reset();
            file.reset();
            std::int64_t length = -1;
            if (!m_folder.Truncate(local, matched) || !(file = m_folder.OpenForAppend(local, length)) ||
                length != matched)
                return Transfer::Failed();
            LogLine("Resume Mismatch : %s", local.c_str());
            m_folder.Remove(local + kResumeFileSuffix);
            position = matched;
            toSkip = 0;
            data += same;
            count -= same;
        }
        // A response that runs past the listed size is not this file: nothing
        // of it beyond the size reaches the disk.
        if (position + static_cast<std::int64_t>(count) > size) return Transfer::Failed();
        if (!file->Write(data, count)) return Transfer::Failed();
        position += static_cast<std::int64_t>(count);
        m_nDoneBytes += static_cast<std::int64_t>(count);
        CountReceived(m_rate, static_cast<std::uint32_t>(count), now);
        if (!m_bClosing) {
            ProgressReport report = MeasureProgress(m_nDoneBytes, m_nTotalBytes, position, size, m_rate.rateBytes);
            report.fileIndex = index;
            report.fileName = name;
            m_host.ReportProgress(report);
        }
    }
}

bool UpdateRun::ApplyPatchArchive(const char* name) {
    char text[kStatusTextSize];
    FormatTemplate(text, sizeof text, m_host.Message(slot::kApplying), name);
    m_host.SetStatusText(text);
    // The archive module opens the files itself, at the paths the folder
    // gives; the journal is made beside main.cvf under its own spelling.
    const std::string patchPath = m_folder.PathOf(name);
    const std::string mainPath = m_folder.PathOf(files::kArchive);
    if (patchPath.empty() || mainPath.empty()) return false;
    if (!m_archive.Open(patchPath.c_str())) {
        Fail(Failure::PatchUnusable);
        return false;
    }
    // A patch the merge cannot take whole would leave "main.cvf" half merged
    // and, kept, be merged again on every run: it is deleted so that the next
    // run fetches it again. What the merge merely skips or trims is no harm.
    const archive::PatchVerdict verdict = archive::CheckPatch(m_archive);
    if (!verdict.mergeable) {
        m_archive.Close();
        const std::string why = archive::Describe(verdict.harm);
        m_folder.Remove(name);
        m_folder.Remove(std::string(name) + kResumeFileSuffix);
        FailureDetail detail;
        detail.name = name;
        detail.reason = why.c_str();
        Fail(Failure::PatchDamaged, detail);
        return false;
    }
    if (verdict.unusualCount > 0) {
        char line[256];
        std::snprintf(line, sizeof line, "Unusual Patch : %s (%u things the merge skips; first %s)",
                      LogSafe(name).c_str(), verdict.unusualCount,
                      LogSafe(archive::Describe(verdict.unusual.front()).c_str()).c_str());
        m_host.Log(line);
    }
    // The merge appends the patch's records and stored bytes to "main.cvf",
    // and keeps a journal beside it while it runs.
    if (!HasRoomFor(name, static_cast<std::int64_t>(verdict.growth.Total()))) {
        m_archive.Close();
        return false;
    }
    if (!m_archive.MergeInto(mainPath.c_str())) {
        Fail(Failure::MergeFailed);
        m_archive.Close();
        return false;
    }
    m_archive.Close();
    m_folder.Remove(name);
    m_folder.Remove(std::string(name) + kResumeFileSuffix);
    return true;
}

// The special names, by the first rule that matches. The moves replace the
// target in one step: a crash between a delete and a rename would leave no
// game executable at all.
void UpdateRun::ApplyDownloadedFile(const char* name) {
    switch (RuleForFile(name)) {
        case FileRule::GameExecutable:
            if (!SameFileName(name, files::kGameExecutable)) m_folder.Replace(name, files::kGameExecutable);
            break;
        case FileRule::DataFile:
            if (!SameFileName(name, files::kDataFile)) m_folder.Replace(name, files::kDataFile);
            break;
        case FileRule::SettingsFile:
            m_host.ReloadSettingsFile();
            break;
        case FileRule::Plain:
            break;
    }
}

// ---- the signed release --------------------------------------------------------------

bool UpdateRun::FetchSmallFile(const std::string& name, std::size_t limit, std::string& content,
                               std::string& reason) {
    char object[512];
    if (!BuildRequestPath(name.c_str(), object, sizeof object)) {
        reason = "no request path for " + name;
        return false;
    }
    if (!m_bConnected) {
        reason = "no connection to the update files' host";
        return false;
    }
    FetchResult result = m_fetcher.Get(object, std::string());
    if (!result.response) {
        reason = m_bCancel ? "cancelled" : "internet error " + std::to_string(result.error) + " on " + name;
        return false;
    }
    if (result.response->Status() != 200) {
        reason = name + " not served (status " + std::to_string(result.response->Status()) + ")";
        return false;
    }
    char buffer[16384];
    std::uint32_t lastByte = m_host.TickCount();
    for (;;) {
        if (m_bCancel) {
            reason = "cancelled";
            return false;
        }
        const FetchRead read = result.response->Read(buffer, sizeof buffer);
        const std::uint32_t now = m_host.TickCount();
        if (read.kind == FetchRead::Kind::End) return true;
        if (read.kind == FetchRead::Kind::Error ||
            (read.kind == FetchRead::Kind::Pending && now - lastByte >= m_options.receiveTimeoutMs)) {
            reason = "internet error " + std::to_string(read.kind == FetchRead::Kind::Error ? read.error : kFetchTimeout) +
                     " on " + name;
            return false;
        }
        if (read.kind == FetchRead::Kind::Pending) continue;
        lastByte = now;
        if (content.size() + read.count > limit) {
            reason = name + " is larger than " + std::to_string(limit) + " bytes";
            return false;
        }
        content.append(buffer, read.count);
    }
}

bool UpdateRun::CheckReleaseManifest(std::int32_t replyVersion) {
    m_bReleaseChecked = false;
    if (m_options.releasePublicKey.empty()) return true;
    std::string reason;
    release::PublicKey key{};
    std::unique_ptr<release::ReleaseCrypto> crypto = m_options.makeCrypto ? m_options.makeCrypto() : nullptr;
    std::string manifest;
    if (!release::ParsePublicKey(m_options.releasePublicKey.c_str(), key, reason)) {
        reason = "the launcher's public key: " + reason;
    } else if (!crypto) {
        reason = "no cryptography on this system";
    } else if (FetchSmallFile(release::ManifestFileName(replyVersion), release::kMaxManifestSize, manifest, reason) &&
               release::CheckRelease(*crypto, key, reinterpret_cast<const std::uint8_t*>(manifest.data()),
                                     manifest.size(), m_nInstalledVersion, replyVersion, m_fileList.data(),
                                     m_fileList.size(), m_verified, reason)) {
        m_crypto = std::move(crypto);
        m_bReleaseChecked = true;
        char line[96];
        std::snprintf(line, sizeof line, "Release Checked : %d", m_verified.version);
        m_host.Log(line);
        return true;
    }
    LogLine("Release Check Failed : %s", reason.c_str());
    return false;
}

bool UpdateRun::VerifyDownloaded(const std::string& local, const char* name, int index) {
    if (!m_bReleaseChecked) return true;
    const release::ExpectedFile& expected = m_verified.files.at(static_cast<std::size_t>(index));
    std::string reason;
    if (CheckGameFile(*m_crypto, local, name, expected.size, expected.sha256, reason)) {
        LogLine("Release File Checked : %s", name);
        return true;
    }
    LogLine("Release Check Failed : %s", reason.c_str());
    // Not the publisher's: the next run fetches it again.
    m_folder.Remove(local);
    m_folder.Remove(std::string(name) + kResumeFileSuffix);
    return false;
}

bool UpdateRun::CheckGameFile(release::ReleaseCrypto& crypto, const std::string& local, const char* shownName,
                              std::int64_t expectedSize, const release::Sha256Digest& expected,
                              std::string& reason) const {
    release::Sha256Digest digest{};
    std::int64_t size = 0;
    std::unique_ptr<release::Sha256Hasher> hasher = crypto.NewSha256();
    const char* why = nullptr;
    if (!hasher) {
        why = "SHA-256 not available";
    } else if (m_folder.Length(local) < 0) {
        why = "missing";
    } else {
        bool hashed = true;
        const bool read = m_folder.Read(local, [&](const void* bytes, std::size_t count) {
            size += static_cast<std::int64_t>(count);
            return hashed = hasher->Update(bytes, count);
        });
        if (!hashed) why = "SHA-256 failed";
        else if (!read) why = "cannot be read";
        else if (!hasher->Finish(digest)) why = "SHA-256 failed";
    }
    return release::CheckDigest(shownName, why, size, expectedSize, digest, expected, reason);
}

// The game executable's digest, kept for the check before every start. It is
// replaced in one step, so a crash leaves the old record or the new one.
void UpdateRun::RecordCheckedRelease() {
    if (!m_bReleaseChecked) return;
    const std::string record = "version " + std::to_string(m_verified.version) + "\ngame " +
                               release::DigestHex(m_verified.gameExecutable) + "\n";
    const std::string side = std::string(kReleaseRecordName) + kSideFileSuffix;
    std::unique_ptr<LocalFile> file = m_folder.Create(side);
    const bool written = file && file->Write(record.data(), record.size()) && file->Flush();
    file.reset();
    if (!written || !m_folder.Replace(side, kReleaseRecordName)) {
        m_folder.Remove(side);
        m_host.Log("Release Record Not Saved");
        return;
    }
    m_host.Log("Release Record Saved");
}

UpdateRun::GameCheck UpdateRun::CheckGameExecutable() {
    if (m_options.releasePublicKey.empty()) return GameCheck::NotChecked;
    std::string record;
    const bool read = m_folder.Read(kReleaseRecordName, [&](const void* bytes, std::size_t count) {
        if (record.size() + count > 4096) return false;
        record.append(static_cast<const char*>(bytes), count);
        return true;
    });
    if (!read && m_folder.Length(kReleaseRecordName) < 0) {
        m_host.Log("Unverified Game Executable : no checked release yet");
        return GameCheck::NotChecked;
    }
    std::string reason;
    release::Sha256Digest expected{};
    static const char kGameLine[] = "\ngame ";
    const std::size_t found = record.find(kGameLine);
    const std::size_t at = found == std::string::npos ? found : found + sizeof kGameLine - 1;
    std::unique_ptr<release::ReleaseCrypto> crypto = m_options.makeCrypto ? m_options.makeCrypto() : nullptr;
    if (!read || at == std::string::npos || record.size() < at + 64 ||
        !release::ParseDigestHex(record.substr(at, 64).c_str(), expected)) {
        reason = std::string("the record ") + kReleaseRecordName + " is damaged";
    } else if (!crypto) {
        reason = "no cryptography on this system";
    } else if (CheckGameFile(*crypto, files::kGameExecutable, files::kGameExecutable, -1, expected, reason)) {
        return GameCheck::Matches;
    }
    LogLine("Release Check Failed : %s", reason.c_str());
    return GameCheck::Refused;
}

bool UpdateRun::HasRoomFor(const char* name, std::int64_t bytes) {
    const std::int64_t free = m_folder.FreeBytes();
    if (free < 0 || bytes <= 0 || free - kDiskReserve >= bytes) return true;
    FailureDetail detail;
    detail.name = name;
    detail.number = bytes + kDiskReserve;
    detail.other = free;
    Fail(Failure::NoRoom, detail);
    return false;
}

void UpdateRun::WriteSettingsVersion(std::int32_t version) {
    char value[16];
    std::snprintf(value, sizeof value, "%d", version);
    m_host.WriteSetting("version", value);
}


}  // namespace quiv
