#include "update/UpdateRun.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
        // With a key, Run and the game wait for the worker's check.
        const bool check = !m_options.releasePublicKey.empty();
        if (!check) m_host.EnableRunButton();
        m_host.SetStatusText(m_host.Message(slot::kUpToDate));
        m_nCurrentVersion = m_nInstalledVersion.load();
        m_host.ShowProgressBar();
        m_host.SetBarPosition(100);
        m_bUpdateDone = true;
        if (check && StartCurrentCheck()) return false;
        if (check) m_host.EnableRunButton();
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
    if (m_bCheckOnly) {
        RunCurrentCheck();
        return;
    }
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
    if (!ConnectTo(m_szHttpHost, m_nHttpPortValue)) Fail(Failure::HttpUnreachable);
}

bool UpdateRun::ConnectTo(const std::string& host, std::int32_t portValue) {
    if (m_bConnected && host == m_connectedHost && portValue == m_nConnectedPort) return true;
    m_bConnected = m_fetcher.Connect(host.c_str(), portValue);
    m_connectedHost = host;
    m_nConnectedPort = portValue;
    return m_bConnected;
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
            } else if (!ApplyDownloadedFile(entry.szName)) {
                // The release is not in place: nothing records it, and the
                // next run fetches the file again.
                FailureDetail detail;
                detail.name = entry.szName;
                Fail(Failure::NotPutInPlace, detail);
                return false;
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
    if (!m_statementFinding.empty()) m_host.SetStatusText(m_statementFinding.c_str());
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
    ResumePoint point;
    if (freshStart) {
        file = m_folder.Create(local);
    } else {
        file = m_folder.OpenForAppend(local, point.offset);
        if (file && point.offset == size) {
            file.reset();
            return VerifyDownloaded(local, name, index) ? Transfer::Done() : Transfer::Failed();
        }
        // A partial copy longer than the file can only be a wrong one; resuming
        // it would fail on every run, so it is fetched afresh.
        if (file && point.offset > size) {
            LogLine("Restart DownLoad : %s", name);
            if (!StartAfresh(file, local, name, freshStart, point)) file.reset();
        }
        // A partial patch is resumed with a range request that holds only
        // while the server's file is the one the partial copy came from: the
        // validator of its first response, kept beside it.
        if (point.offset > 0) point.validator = ReadResumeValidator(resumeFile);
    }
    if (!file) return Transfer::Failed();
    auto dropSideFile = [&] {
        file.reset();
        if (freshStart) m_folder.Remove(local);
    };
    char object[512];
    if (!m_bConnected || !BuildRequestPath(name, object, sizeof object)) {
        dropSideFile();
        return Transfer::Failed();
    }

    // Tried until whole, or until a try meets what another cannot change, or
    // kMaxTriesWithoutProgress tries in a row brought no byte; each try goes
    // on where the last one stopped. A side file stays for the tries of this
    // run only.
    int tries = 0;
    for (;;) {
        ++tries;
        const std::int64_t before = point.offset;
        const TryResult result = TryTransfer(object, name, index, size, freshStart, file, local, point);
        if (result.end == TryEnd::Done) break;
        // A copy that turned out to be another file is fetched afresh at
        // once; that try counts, so a server cannot keep the run going so.
        if (result.end == TryEnd::Restart && tries < kMaxTriesWithoutProgress) continue;
        if (point.offset > before) tries = 1;
        if (!IsRetried(result.end, result.error) || m_bCancel) {
            dropSideFile();
            return GiveUp(result);
        }
        if (tries >= kMaxTriesWithoutProgress) {
            char line[256];
            std::snprintf(line, sizeof line, "DownLoad Given Up : %s (%d tries in a row brought nothing)",
                          LogSafe(name).c_str(), tries);
            m_host.Log(line);
            dropSideFile();
            return GiveUp(result);
        }
        if (!WaitToRetry(name, tries + 1, result)) {
            m_host.Log("Updater Cancel!!!!");
            dropSideFile();
            return Transfer::Failed();
        }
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

UpdateRun::Transfer UpdateRun::GiveUp(const TryResult& failed) {
    const Failure shown = TryEndRowOf(failed.end).shown;
    if (shown == Failure::InternetError)
        return Transfer::Internet(failed.end == TryEnd::Stalled ? kFetchTimeout : failed.error);
    if (shown == Failure::FileNotServed) Fail(Failure::FileNotServed);
    return Transfer::Failed();
}

bool UpdateRun::WaitToRetry(const char* name, int nextTry, const TryResult& failed) {
    const std::uint32_t waitMs = RetryWaitMs(nextTry - 1, failed.retryAfterMs);
    char why[64];
    if (failed.end == TryEnd::ConnectFailed || failed.end == TryEnd::BrokenOff)
        std::snprintf(why, sizeof why, "%s, error %u", TryEndRowOf(failed.end).why, failed.error);
    else if (failed.end == TryEnd::Busy)
        std::snprintf(why, sizeof why, "%s, status %d", TryEndRowOf(failed.end).why, failed.status);
    else
        std::snprintf(why, sizeof why, "%s", TryEndRowOf(failed.end).why);
    char line[256];
    std::snprintf(line, sizeof line, "Retry DownLoad : %s (%s; try %d of %d in %u s)", LogSafe(name).c_str(), why,
                  nextTry, kMaxTriesWithoutProgress, (waitMs + 999) / 1000);
    m_host.Log(line);
    // The count-down, a second at a time; Cancel ends the wait at once.
    for (std::uint32_t left = waitMs; left > 0;) {
        if (m_bCancel) return false;
        if (!m_bClosing) {
            char text[kStatusTextSize];
            std::snprintf(text, sizeof text, "retrying in %u s (try %d of %d)", (left + 999) / 1000, nextTry,
                          kMaxTriesWithoutProgress);
            m_host.SetStatusText(text);
        }
        const std::uint32_t step = left > 1000 ? 1000 : left;
        if (!m_fetcher.Pause(step)) return false;
        left -= step;
    }
    return !m_bCancel;
}

bool UpdateRun::StartAfresh(std::unique_ptr<LocalFile>& file, const std::string& local, const char* name,
                            bool freshStart, ResumePoint& point) {
    file.reset();
    file = m_folder.Create(local);
    if (!freshStart) m_folder.Remove(std::string(name) + kResumeFileSuffix);
    point = ResumePoint{};
    return static_cast<bool>(file);
}

UpdateRun::TryResult UpdateRun::TryTransfer(const char* object, const char* name, int index, std::int32_t size,
                                            bool freshStart, std::unique_ptr<LocalFile>& file,
                                            const std::string& local, ResumePoint& point) {
    const std::string resumeFile = std::string(name) + kResumeFileSuffix;
    // A resume asks for the missing part and an overlap of what is here: a
    // server that keeps a validator for another file (or a weak date passed
    // off as strong) is caught by the overlap before a byte is appended.
    std::int64_t overlap = 0;
    std::string headers;
    if (point.offset > 0 && !point.validator.empty()) {
        overlap = std::min<std::int64_t>(point.offset, kResumeOverlap);
        headers = "Range: bytes=" + std::to_string(point.offset - overlap) + "-\r\nIf-Range: " + point.validator +
                  "\r\n";
    }
    if (point.offset > 0) {
        char line[256];
        std::snprintf(line, sizeof line, "Resume DownLoad : %s at %lld", LogSafe(name).c_str(),
                      static_cast<long long>(point.offset));
        m_host.Log(line);
    }
    FetchResult result = m_fetcher.Get(object, headers);
    TryResult outcome;
    if (!result.response) {
        if (m_bCancel) {
            m_host.Log("Cancel!!!");
            outcome.end = TryEnd::Cancelled;
            return outcome;
        }
        outcome.end = TryEnd::ConnectFailed;
        outcome.error = result.error;
        return outcome;
    }
    FetchResponse& response = *result.response;
    outcome.status = response.Status();
    if (outcome.status < 100 || outcome.status > 599) {
        // No status line: the connection ended before one came.
        outcome.end = TryEnd::ConnectFailed;
        outcome.error = kFetchInvalidResponse;
        return outcome;
    }
    const std::string lengthText = response.Header("Content-Length");
    const long long length = !lengthText.empty() && std::isdigit(static_cast<unsigned char>(lengthText[0]))
                                 ? std::strtoll(lengthText.c_str(), nullptr, 10)
                                 : -1;
    std::int64_t compareFrom = 0;
    std::int64_t toSkip = 0;
    bool restartOnDifference = false;
    if (outcome.status == 206 && !headers.empty()) {
        // Exactly the part asked for, or this is not the file being resumed.
        const std::int64_t first = point.offset - overlap;
        if (!IsContentRange(response.Header("Content-Range"), first, size) || (length >= 0 && length != size - first)) {
            LogLine("Bad Range : %s", name);
            // The next run does not trust this server's ranges.
            m_folder.Remove(resumeFile);
            outcome.end = TryEnd::BadRange;
            return outcome;
        }
        compareFrom = first;
        toSkip = overlap;
        restartOnDifference = true;
    } else if (outcome.status == 416 && !headers.empty()) {
        // The server's file is not longer than the copy here: not its start.
        LogLine("Restart DownLoad : %s", name);
        outcome.end = StartAfresh(file, local, name, freshStart, point) ? TryEnd::Restart : TryEnd::LocalFile;
        return outcome;
    } else if (outcome.status != 200) {
        outcome.end = IsTransientStatus(outcome.status) ? TryEnd::Busy : TryEnd::NotServed;
        outcome.retryAfterMs = ParseRetryAfterMs(response.Header("Retry-After"), response.Header("Date"));
        return outcome;
    } else {
        // The whole file: of another length it is not the listed file, and it
        // is refused at its header, before any of its body is read.
        if (length >= 0 && length != size) {
            char line[256];
            std::snprintf(line, sizeof line, "Wrong Length : %s (%lld bytes announced, %d listed)",
                          LogSafe(name).c_str(), length, size);
            m_host.Log(line);
            outcome.end = TryEnd::WrongLength;
            return outcome;
        }
        const std::string current = ValidatorOf(response);
        if (point.offset > 0 && !point.validator.empty() && !current.empty() && current != point.validator) {
            // The file changed since the partial copy was made: fetched afresh.
            LogLine("Restart DownLoad : %s", name);
            if (!StartAfresh(file, local, name, freshStart, point)) {
                outcome.end = TryEnd::LocalFile;
                return outcome;
            }
        }
        // The same file sent whole, or a partial copy without a validator:
        // the part already here is compared with the response's first bytes.
        toSkip = point.offset;
        point.validator = current;
        if (!freshStart) WriteResumeValidator(resumeFile, current);
    }
    if (m_bCancel) {
        m_host.Log("Cancel!!!");
        outcome.end = TryEnd::Cancelled;
        return outcome;
    }
    return TransferResponse(response, file, local, compareFrom, toSkip, restartOnDifference, index, name, size,
                            point);
}

// The validator a response carries for a later range request: a strong ETag,
// else a Last-Modified date that is strong. A value that could break the header line it would be
// sent on, or an absurdly long one, counts as none.
std::string UpdateRun::ValidatorOf(const FetchResponse& response) {
    std::string value = response.Header("ETag");
    if (value.empty() || value.compare(0, 2, "W/") == 0) {
        value = response.Header("Last-Modified");
        if (!IsStrongLastModified(value, response.Header("Date"))) return std::string();
    }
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

// Reads the response into the file. Its first toSkip bytes are the local
// file's from compareFrom on: they are compared with it first. Where they
// differ, the copy here is not the server's file: with restartOnDifference (an
// overlap of a range, whose earlier bytes nothing vouches for) it is fetched
// afresh; otherwise (the whole file sent again) the copy is cut there and the
// response written from that point. So a partial copy that another file or a
// lying server wrote cannot be completed with the server's rest. Cancel is
// looked at before every read, and a read returns at least every slice, so a
// stop is seen at that pace whatever the link does. The resume point follows
// every write.
UpdateRun::TryResult UpdateRun::TransferResponse(FetchResponse& response, std::unique_ptr<LocalFile>& file,
                                                 const std::string& local, std::int64_t compareFrom,
                                                 std::int64_t toSkip, bool restartOnDifference, int index,
                                                 const char* name, std::int32_t size, ResumePoint& point) {
    TryResult outcome;
    std::vector<std::uint8_t>& buffer = m_transferBuffer;
    if (buffer.size() < kTransferBlock) buffer.resize(kTransferBlock);
    std::unique_ptr<LocalReader> here;
    if (toSkip > 0) {
        m_compareBuffer.resize(kTransferBlock);
        // The reader starts at the file's start: what lies before the
        // compared part is read past.
        here = m_folder.OpenForRead(local);
        for (std::int64_t left = compareFrom; here && left > 0;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kTransferBlock));
            if (here->Read(m_compareBuffer.data(), want) != want) here.reset();
            else left -= static_cast<std::int64_t>(want);
        }
        if (!here) {
            outcome.end = TryEnd::LocalFile;
            return outcome;
        }
    }
    std::int64_t skipped = 0;
    std::uint32_t lastByte = m_host.TickCount();
    for (;;) {
        if (m_bCancel) {
            m_host.Log("Updater Cancel!!!!");
            outcome.end = TryEnd::Cancelled;
            return outcome;
        }
        const std::size_t capacity =
            toSkip > 0 ? static_cast<std::size_t>(std::min<std::int64_t>(toSkip, kTransferBlock)) : kTransferBlock;
        const FetchRead read = response.Read(buffer.data(), capacity);
        const std::uint32_t now = m_host.TickCount();
        if (read.kind == FetchRead::Kind::Error) {
            if (m_bCancel) {
                m_host.Log("Updater Cancel!!!!");
                outcome.end = TryEnd::Cancelled;
                return outcome;
            }
            outcome.end = read.error == kFetchTimeout ? TryEnd::Stalled : TryEnd::BrokenOff;
            outcome.error = read.error;
            return outcome;
        }
        if (read.kind == FetchRead::Kind::Pending) {
            if (now - lastByte >= m_options.receiveTimeoutMs) {
                outcome.end = TryEnd::Stalled;
                outcome.error = kFetchTimeout;
                return outcome;
            }
            continue;
        }
        if (read.kind == FetchRead::Kind::End) {
            // A response that stops short, or one that did not even reach the
            // part already here, is not the whole file: the next try goes on.
            outcome.end = toSkip > 0 || point.offset != size ? TryEnd::CutShort : TryEnd::Done;
            return outcome;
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
            here.reset();
            LogLine("Resume Mismatch : %s", local.c_str());
            if (restartOnDifference) {
                // A side file is the one fetched afresh; a patch is its own local copy.
                const bool sideFile = local != name;
                outcome.end = StartAfresh(file, local, name, sideFile, point) ? TryEnd::Restart : TryEnd::LocalFile;
                return outcome;
            }
            const std::int64_t matched = compareFrom + skipped + static_cast<std::int64_t>(same);
            file.reset();
            std::int64_t length = -1;
            if (!m_folder.Truncate(local, matched) || !(file = m_folder.OpenForAppend(local, length)) ||
                length != matched) {
                outcome.end = TryEnd::LocalFile;
                return outcome;
            }
            m_folder.Remove(std::string(name) + kResumeFileSuffix);
            point.offset = matched;
            toSkip = 0;
            data += same;
            count -= same;
        }
        // A response that runs past the listed size is not this file: nothing
        // of it beyond the size reaches the disk.
        if (point.offset + static_cast<std::int64_t>(count) > size) {
            outcome.end = TryEnd::TooLong;
            return outcome;
        }
        if (!file->Write(data, count)) {
            outcome.end = TryEnd::LocalFile;
            return outcome;
        }
        point.offset += static_cast<std::int64_t>(count);
        m_nDoneBytes += static_cast<std::int64_t>(count);
        CountReceived(m_rate, static_cast<std::uint32_t>(count), now);
        if (!m_bClosing) {
            ProgressReport report =
                MeasureProgress(m_nDoneBytes, m_nTotalBytes, point.offset, size, m_rate.rateBytes);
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
bool UpdateRun::ApplyDownloadedFile(const char* name) {
    switch (RuleForFile(name)) {
        case FileRule::GameExecutable:
            return SameFileName(name, files::kGameExecutable) || m_folder.Replace(name, files::kGameExecutable);
        case FileRule::DataFile:
            return SameFileName(name, files::kDataFile) || m_folder.Replace(name, files::kDataFile);
        case FileRule::SettingsFile:
            m_host.ReloadSettingsFile();
            return true;
        case FileRule::Plain:
            return true;
    }
    return true;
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
    // Refused at its header when it announces more than it may hold; letting
    // the response go ends its connection.
    const std::string length = result.response->Header("Content-Length");
    if (!length.empty() && (length.size() > 18 || std::strtoull(length.c_str(), nullptr, 10) > limit)) {
        reason = name + " is larger than " + std::to_string(limit) + " bytes (" + length + " announced)";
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
    std::string reason, manifest;
    release::Sha256Digest digest{};
    if (PrepareReleaseChecks(reason)) {
        CheckLatestStatement(replyVersion, true);
        if (FetchSmallFile(release::ManifestFileName(replyVersion), release::kMaxManifestSize, manifest, reason) &&
            release::CheckRelease(*m_crypto, m_keyInUse, reinterpret_cast<const std::uint8_t*>(manifest.data()),
                                  manifest.size(), m_nInstalledVersion, replyVersion, m_fileList.data(),
                                  m_fileList.size(), m_verified, reason)) {
            // One manifest per release: the one the statement names.
            if (m_statement && m_statement->version == replyVersion &&
                (!release::Sha256Of(*m_crypto, manifest.data(), manifest.size(), digest) ||
                 digest != m_statement->manifest)) {
                reason = "the signed statement of release " + std::to_string(replyVersion) + " names another manifest";
            } else {
                m_bReleaseChecked = true;
                char line[96];
                std::snprintf(line, sizeof line, "Release Checked : %d", m_verified.version);
                m_host.Log(line);
                return true;
            }
        }
    }
    LogLine("Release Check Failed : %s", reason.c_str());
    return false;
}

UpdateRun::RecordState UpdateRun::ReadReleaseRecord(release::ReleaseRecord& record) const {
    std::string text;
    const bool read = m_folder.Read(kReleaseRecordName, [&](const void* bytes, std::size_t count) {
        if (text.size() + count > release::kMaxReleaseRecordSize) return false;
        text.append(static_cast<const char*>(bytes), count);
        return true;
    });
    // A record that is there but cannot be read is not "never checked".
    if (!read && m_folder.Length(kReleaseRecordName) < 0) return RecordState::Missing;
    std::string reason;
    return read && release::ParseReleaseRecord(text.data(), text.size(), record, reason) ? RecordState::Good
                                                                                         : RecordState::Damaged;
}

bool UpdateRun::PrepareReleaseChecks(std::string& reason) {
    if (m_bReleaseChecksReady) return true;
    if (!release::ParsePublicKey(m_options.releasePublicKey.c_str(), m_builtInKey, reason)) {
        reason = "the launcher's public key: " + reason;
        return false;
    }
    if (!m_crypto && m_options.makeCrypto) m_crypto = m_options.makeCrypto();
    if (!m_crypto) {
        reason = "no cryptography on this system";
        return false;
    }
    m_recordState = ReadReleaseRecord(m_record);
    if (m_recordState != RecordState::Good) m_record = release::ReleaseRecord();
    // After a change of keys, the key the last installed release handed over to.
    m_keyInUse = release::KeyInUse(m_builtInKey, m_record.keys);
    m_bReleaseChecksReady = true;
    return true;
}

// Read from the host of the last checked release when there is one: the
// update server names the host for the files, but a server that holds
// releases back could name one that holds the statement back too.
void UpdateRun::CheckLatestStatement(std::int32_t offered, bool thenReplyHost) {
    m_statement.reset();
    m_statementFinding.clear();
    const bool recorded = !m_record.httpHost.empty();
    const std::string replyHost = m_szHttpHost;
    const std::string host = recorded ? m_record.httpHost : replyHost;
    const std::int32_t port = recorded ? m_record.httpPortValue : m_nHttpPortValue;
    const bool elsewhere = host != replyHost || port != m_nHttpPortValue;
    std::string text, reason;
    release::ReleaseStatement statement;
    if (!ConnectTo(host, port)) {
        reason = "no connection to " + host;
    } else if (FetchSmallFile(release::kStatementFileName, release::kMaxStatementSize, text, reason) &&
               release::ReadSignedStatement(*m_crypto, m_keyInUse, reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size(), statement, reason)) {
        m_statement = statement;
    }
    if (elsewhere && thenReplyHost) ConnectTo(replyHost, m_nHttpPortValue);
    if (!m_statement) {
        LogLine("Release Statement Not Checked : %s", reason.c_str());
        return;
    }
    const std::int64_t now = m_options.clock ? m_options.clock() : static_cast<std::int64_t>(std::time(nullptr));
    for (const std::string& finding : release::JudgeStatement(*m_statement, offered, now)) {
        LogLine("Release Check Failed : %s", finding.c_str());
        m_statementFinding = "Release Check Failed : " + finding;
    }
}

bool UpdateRun::StartCurrentCheck() {
    m_bCheckOnly = true;
    m_bDownloading = true;
    if (m_host.StartWorker()) return true;
    m_bDownloading = false;
    m_bCheckOnly = false;
    return false;
}

// Nothing here blocks the game: what is found is logged and shown, and the
// game starts as CheckGameExecutable allows.
void UpdateRun::RunCurrentCheck() {
    try {
        std::string reason;
        if (!PrepareReleaseChecks(reason)) {
            LogLine("Release Check Failed : %s", reason.c_str());
        } else {
            CheckLatestStatement(m_nInstalledVersion, false);
            if (!m_statementFinding.empty()) m_host.SetStatusText(m_statementFinding.c_str());
            if (m_recordState != RecordState::Good && !m_bCancel) CheckFirstRun();
        }
    } catch (const std::exception&) {
        m_host.Log("Update Worker Failed");
    }
    // In the order of an update's end: the run's own start, then the report.
    const bool over = m_bCancel || m_bClosing;
    if (!over) StartGameIfAsked();
    m_bDownloading = false;
    if (!over) m_host.ReportFinished(false);
}

void UpdateRun::CheckFirstRun() {
    const std::int32_t installed = m_nInstalledVersion;
    std::string manifest, reason;
    release::ReleaseManifest parsed;
    release::Sha256Digest digest{};
    if (!ConnectTo(m_szHttpHost, m_nHttpPortValue)) {
        reason = std::string("no connection to ") + m_szHttpHost;
    } else if (FetchSmallFile(release::ManifestFileName(installed), release::kMaxManifestSize, manifest, reason) &&
               release::ReadSignedManifest(*m_crypto, m_keyInUse, reinterpret_cast<const std::uint8_t*>(manifest.data()),
                                           manifest.size(), parsed, reason)) {
        if (parsed.version != installed)
            reason = "manifest is of release " + std::to_string(parsed.version) + ", the installed one is " +
                     std::to_string(installed);
        else if (m_statement && m_statement->version == installed &&
                 (!release::Sha256Of(*m_crypto, manifest.data(), manifest.size(), digest) ||
                  digest != m_statement->manifest))
            reason = "the signed statement of release " + std::to_string(installed) + " names another manifest";
        else
            reason.clear();
    }
    if (!reason.empty()) {
        LogLine("First Run Not Checked : %s", reason.c_str());
        return;
    }
    // From here the game starts only as this release left it.
    m_firstRunGame = parsed.gameExecutable;
    m_bFirstRunChecked = true;
    if (!CheckGameFile(*m_crypto, files::kGameExecutable, files::kGameExecutable, -1, parsed.gameExecutable, reason)) {
        LogLine("Release Check Failed : %s", reason.c_str());
        return;
    }
    m_verified = release::VerifiedRelease();
    m_verified.version = parsed.version;
    m_verified.gameExecutable = parsed.gameExecutable;
    m_verified.nextKey = parsed.nextKey;
    m_bReleaseChecked = true;
    char line[96];
    std::snprintf(line, sizeof line, "Release Checked : %d", installed);
    m_host.Log(line);
    RecordCheckedRelease();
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

// The game executable's digest, kept for the check before every start, with
// the host the release came from and the keys. It is replaced in one step, so
// a crash leaves the old record or the new one.
void UpdateRun::RecordCheckedRelease() {
    if (!m_bReleaseChecked) return;
    release::ReleaseRecord next;
    next.version = m_verified.version;
    next.gameExecutable = m_verified.gameExecutable;
    next.httpHost = m_szHttpHost;
    next.httpPortValue = m_nHttpPortValue;
    next.keys = release::ChainAfter(m_builtInKey, m_record.keys, m_verified.nextKey);
    const std::string record = release::FormatReleaseRecord(next);
    const std::string side = std::string(kReleaseRecordName) + kSideFileSuffix;
    std::unique_ptr<LocalFile> file = m_folder.Create(side);
    const bool written = file && file->Write(record.data(), record.size()) && file->Flush();
    file.reset();
    if (!written || !m_folder.Replace(side, kReleaseRecordName)) {
        m_folder.Remove(side);
        m_host.Log("Release Record Not Saved");
        return;
    }
    m_record = next;
    m_recordState = RecordState::Good;
    m_host.Log("Release Record Saved");
}

UpdateRun::GameCheck UpdateRun::CheckGameExecutable() {
    if (m_options.releasePublicKey.empty()) return GameCheck::NotChecked;
    release::ReleaseRecord record;
    const RecordState state = ReadReleaseRecord(record);
    std::string reason;
    release::Sha256Digest expected{};
    if (state == RecordState::Good) {
        expected = record.gameExecutable;
    } else if (m_bFirstRunChecked) {
        expected = m_firstRunGame;
    } else if (state == RecordState::Missing) {
        m_host.Log("Unverified Game Executable : no checked release yet");
        return GameCheck::NotChecked;
    } else {
        reason = std::string("the record ") + kReleaseRecordName + " is damaged";
    }
    std::unique_ptr<release::ReleaseCrypto> crypto =
        reason.empty() && m_options.makeCrypto ? m_options.makeCrypto() : nullptr;
    if (reason.empty() && !crypto) reason = "no cryptography on this system";
    if (reason.empty() &&
        CheckGameFile(*crypto, files::kGameExecutable, files::kGameExecutable, -1, expected, reason))
        return GameCheck::Matches;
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
