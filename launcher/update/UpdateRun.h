#pragma once
// UpdateRun: one update, from the link coming up to the version recorded,
// with no window of its own. It holds the update state, decides what the
// server's reply and file list mean, walks the list on the worker thread
// (download, check, apply), and does the version bookkeeping: it is the only
// writer of the settings key "version". It reports to the window through
// UpdateHost, talks to the update server through UpdateLink, fetches through
// Fetcher and touches the game's files through GameFolder; it has its own
// archive object for the merges. The Windows build gives it the main window,
// the socket link, WinInet and the base directory, the tests give it
// recorders and scripts.
//
// Threads: the user-interface thread calls everything up to the ready step
// (link messages, DrainReceived) and Cancel and BeginClose; the worker
// thread runs RunWorker. With the publisher's key an "up to date" reply starts
// the worker too, to read the statement of the latest release and check a
// first run before Run and the game's start. Each field below says who writes
// and who reads it.
// The reply and the list are the user-interface thread's until the ready
// step starts the worker, and the worker's from then on: starting a thread
// hands them over, and the user-interface thread never looks at them again.
// What the window may look at from any thread is in Snapshot.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/ResourceArchive.h"
#include "update/DownloadProgress.h"
#include "update/Fetcher.h"
#include "update/UpdateFailures.h"
#include "update/GameFolder.h"
#include "update/ReleaseManifest.h"
#include "update/ReleaseRecord.h"
#include "update/ReleaseStatement.h"
#include "update/UpdateHost.h"
#include "update/UpdateLink.h"
#include "update/UpdateMessages.h"
#include "update/UpdateRunOptions.h"
#include "update/TransferRetry.h"

namespace quiv {

class UpdateRun {
public:
    UpdateRun(UpdateHost& host, UpdateLink& link, Fetcher& fetcher, GameFolder& folder, UpdateRunOptions options = {});
    UpdateRun(const UpdateRun&) = delete;
    UpdateRun& operator=(const UpdateRun&) = delete;

    // What any thread may look at, each value read once. The versions are
    // published before the flag that makes them matter: a snapshot that says
    // the update is done has the version the run saved.
    struct Snapshot {
        std::int32_t installedVersion = 0;  // as the settings file has it
        std::int32_t currentVersion = 0;    // the version the game is started with
        bool downloading = false;           // the worker runs (or is about to)
        bool updateDone = false;            // up to date, or every file applied and the version saved
        bool cancelled = false;
        bool gameStarted = false;           // by Run or by the run itself
    };
    Snapshot GetSnapshot() const;

    // ---- user-interface thread ----------------------------------------------
    // The settings file was read at start (before the link is up).
    void OnSettingsLoaded(std::int32_t installedVersion);
    // The link is up: queues the version check. True when the drain timer is
    // to run.
    bool OnLinkConnected();
    // The link went down. True when the launcher is to close (the server was
    // never reached; the message and the log line are done).
    bool OnLinkClosed();
    // Handles the packets the link has received.
    void DrainReceived();
    // The Cancel button. True when it stopped a download; false when the
    // launcher is to close.
    bool Cancel();
    // The window is going: the worker stops without showing anything.
    void BeginClose();
    // The worker's report that the run is over (UpdateHost::ReportFinished);
    // ignored while the worker still runs (a message anyone may post).
    void OnFinished(bool failed);

    // The player's Run (the button, its key, or a posted command): true when
    // the game is to start now. Only once the update is done, while no
    // worker runs, and only once: the run's own start at the end of an
    // update with a game argument counts as well. Any thread.
    bool ClaimGameStart();
    // The start that was claimed did not happen (the game is missing or its
    // check refused it): Run may try again.
    void ReleaseGameStart();

    // The list as the server sent it; user-interface thread, while no worker
    // runs (before the ready step, or once the run is over).
    const std::vector<UpdateFileEntry>& FileList() const { return m_fileList; }
    std::uint32_t ReceivedEntryCount() const { return m_nEntryCount; }
    std::int64_t ListedBytes() const { return m_nTotalBytes; }

    // Right before the game starts (either thread): false, logged, when the
    // game executable is not the one the last checked release named.
    enum class GameCheck { NotChecked, Matches, Refused };
    GameCheck CheckGameExecutable();

    // ---- worker thread ------------------------------------------------------
    // The worker's whole procedure.
    void RunWorker();

private:
    // Where the conversation stands: a reply is acted on once; whatever the
    // server sends after that cannot change the list or the counts.
    enum class Conversation { AwaitingReply, Refused, UpToDate, Failed, ReceivingList, ListComplete };

    // How one transfer ended; the internet error's code comes with it.
    struct Transfer {
        enum class Kind { Done, Failed, InternetError } kind = Kind::Failed;
        std::uint32_t internetError = 0;
        static Transfer Done() { return {Kind::Done, 0}; }
        static Transfer Failed() { return {Kind::Failed, 0}; }
        static Transfer Internet(std::uint32_t error) { return {Kind::InternetError, error}; }
    };

    // The run's own start of the game, when the command line asked for it.
    void StartGameIfAsked();
    // Shows a failure as its row of the failure table says.
    void Fail(Failure kind, const FailureDetail& detail = {});
    // The status line and bar of a failed update.
    void ShowUpdateFailure();

    bool OnVersionCheckReply(const std::uint8_t* packet);  // false: the drain stops for this tick
    void OnFileListPacket(const std::uint8_t* packet);
    void RunReadyStep();
    bool CheckListedNames();
    void OpenHttpConnection();
    bool DownloadAndApplyAll();
    // One listed file into the game folder: resumed (a patch archive) or
    // fetched afresh into a side file that replaces the file once whole.
    Transfer DownloadFile(const char* name, int index, std::int32_t size, bool freshStart);
    bool ApplyPatchArchive(const char* name);
    // The special names moved into place; false when the move failed (the
    // target is in use: a game still running).
    bool ApplyDownloadedFile(const char* name);
    void WriteSettingsVersion(std::int32_t version);
    // False, logged and shown, when the game folder's disk cannot take bytes more.
    bool HasRoomFor(const char* name, std::int64_t bytes);
    // The signed manifest of the reply's version against the list, after the
    // statement of the latest release; true without a key.
    bool CheckReleaseManifest(std::int32_t replyVersion);
    // ---- the signed release, beyond one update (worker) --------------------
    enum class RecordState { Missing, Damaged, Good };
    // "VeltoBrask.release" as it lies; any thread.
    RecordState ReadReleaseRecord(release::ReleaseRecord& record) const;
    // The record, the key releases are checked with and the cryptography,
    // once per run; false, with why, when the launcher's key is unusable.
    bool PrepareReleaseChecks(std::string& reason);
    // The statement of the latest release against the release the run
    // leaves the launcher at: what it says is logged, and kept for the status
    // line and for the manifest's digest. Fetched from the host of the last
    // checked release; thenReplyHost: the connection goes back to the reply's
    // host afterwards.
    void CheckLatestStatement(std::int32_t offered, bool thenReplyHost);
    // The fetcher's connection to host, unless it is there already.
    bool ConnectTo(const std::string& host, std::int32_t portValue);
    // An "up to date" run with a key, on the worker: the statement, the check
    // of a first run, then Run and the game's start.
    bool StartCurrentCheck();
    void RunCurrentCheck();
    // A folder without a usable record: its game executable against the
    // signed manifest of the installed release.
    void CheckFirstRun();
    // A downloaded file against the checked release, before it is used; a
    // file that is not the publisher's is deleted.
    bool VerifyDownloaded(const std::string& local, const char* name, int index);
    // A game file's digest against the expected one, read through the folder.
    bool CheckGameFile(release::ReleaseCrypto& crypto, const std::string& local, const char* shownName,
                       std::int64_t expectedSize, const release::Sha256Digest& expected, std::string& reason) const;
    void RecordCheckedRelease();
    // A small file under "/update/" into memory.
    bool FetchSmallFile(const std::string& name, std::size_t limit, std::string& content, std::string& reason);
    // ---- one transfer, tried until it is whole or cannot be -----------------
    // Where the next try goes on from: the bytes of the local file and the
    // validator of the response they came from (empty: none).
    struct ResumePoint {
        std::int64_t offset = 0;
        std::string validator;
    };
    struct TryResult {
        TryEnd end = TryEnd::Done;
        std::uint32_t error = 0;         // the internet error, for the ends that have one
        int status = 0;                  // the HTTP status, for the ends that have one
        std::int64_t retryAfterMs = -1;  // the server's Retry-After, -1 for none
    };
    // One request and its response into the file, from the resume point on.
    TryResult TryTransfer(const char* object, const char* name, int index, std::int32_t size, bool freshStart,
                          std::unique_ptr<LocalFile>& file, const std::string& local, ResumePoint& point);
    // Reads the response into the file. Its first toSkip bytes are the
    // local file's from compareFrom on, compared before anything is written.
    TryResult TransferResponse(FetchResponse& response, std::unique_ptr<LocalFile>& file, const std::string& local,
                               std::int64_t compareFrom, std::int64_t toSkip, bool restartOnDifference, int index,
                               const char* name, std::int32_t size, ResumePoint& point);
    // Empties the local file: the next bytes are the file's first.
    bool StartAfresh(std::unique_ptr<LocalFile>& file, const std::string& local, const char* name, bool freshStart,
                     ResumePoint& point);
    // The wait before try `nextTry`, with its count-down in the status line;
    // false when Cancel (or the window closing) ended it.
    bool WaitToRetry(const char* name, int nextTry, const TryResult& failed);
    // What the run shows and returns for a transfer it gives up on.
    Transfer GiveUp(const TryResult& failed);
    static std::string ValidatorOf(const FetchResponse& response);
    static bool IsContentRange(const std::string& value, std::int64_t first, std::int32_t size);
    std::string ReadResumeValidator(const std::string& resumeFile) const;
    void WriteResumeValidator(const std::string& resumeFile, const std::string& validator);
    // A message box, unless the window is going or the same text was shown
    // in this run already.
    void ShowBox(const char* text);
    void SetStatusSlot(int slot);
    void LogLine(const char* format, const char* name);

    UpdateHost& m_host;
    UpdateLink& m_link;
    Fetcher& m_fetcher;
    GameFolder& m_folder;
    const UpdateRunOptions m_options;

    // ---- shared: atomic, any thread reads ----------------------------------
    // Written by the user-interface thread until the ready step (settings,
    // reply), by the worker afterwards (the version saved).
    std::atomic<std::int32_t> m_nInstalledVersion{0};
    // Written by the user-interface thread (reply), then the worker (each
    // patch merged); read by the game's start on either thread.
    std::atomic<std::int32_t> m_nCurrentVersion{0};
    // Set by the user-interface thread (Cancel, BeginClose); read by the worker.
    std::atomic<bool> m_bCancel{false};
    std::atomic<bool> m_bClosing{false};
    // Set by the ready step (user-interface thread), cleared by the worker as
    // it ends.
    std::atomic<bool> m_bDownloading{false};
    // Set by the user-interface thread (up to date) or by the worker once the
    // version is saved, never cleared.
    std::atomic<bool> m_bUpdateDone{false};
    // Taken by whichever start comes first (Run on the user-interface thread,
    // the run's own start on either thread), given back by a start that did
    // not happen.
    std::atomic<bool> m_bGameStarted{false};

    // ---- user-interface thread only ------------------------------------------
    Conversation m_conversation = Conversation::AwaitingReply;
    bool m_bRepeatLogged = false;
    std::int32_t m_nLinkUpCount = 0;

    // ---- user-interface thread until the ready step, then the worker -------
    char m_szHttpHost[kHttpHostSize] = {};
    std::int32_t m_nHttpPortValue = 0;
    std::int32_t m_anReplyExtra[kReplyExtraCount] = {};
    std::int32_t m_nFileCount = 0;
    std::uint32_t m_nEntryCount = 0;
    std::int64_t m_nTotalBytes = 0;
    // Sized once, by the reply that is acted on; never written past its end.
    std::vector<UpdateFileEntry> m_fileList;

    // ---- worker only ---------------------------------------------------------
    std::int64_t m_nDoneBytes = 0;
    RateWindow m_rate;
    bool m_bConnected = false;  // the HTTP connection is open
    std::vector<std::uint8_t> m_transferBuffer;
    std::vector<std::uint8_t> m_compareBuffer;
    // The patch being checked and merged; open only inside ApplyPatchArchive.
    ResourceArchive m_archive;
    // The checked release of this run, while the worker applies it.
    bool m_bReleaseChecked = false;
    release::VerifiedRelease m_verified;
    std::unique_ptr<release::ReleaseCrypto> m_crypto;
    // Set before the worker starts (handed over with it): the worker only
    // checks an "up to date" folder.
    bool m_bCheckOnly = false;
    // What the run found: the record as it was, the keys, the statement.
    bool m_bReleaseChecksReady = false;
    RecordState m_recordState = RecordState::Missing;
    release::ReleaseRecord m_record;
    release::PublicKey m_builtInKey{};
    release::PublicKey m_keyInUse{};
    std::optional<release::ReleaseStatement> m_statement;
    std::string m_statementFinding;  // a status line, empty when the statement said nothing
    std::string m_connectedHost;     // where the fetcher's connection goes
    std::int32_t m_nConnectedPort = 0;

    // ---- the worker writes, the game's start reads (either thread) ----------
    // A first run's check: the executable's digest as the installed release
    // signs it, written before the flag.
    std::atomic<bool> m_bFirstRunChecked{false};
    release::Sha256Digest m_firstRunGame{};

    // ---- whichever thread shows boxes at the time, under m_boxLock ----------
    std::mutex m_boxLock;
    std::vector<std::string> m_shownBoxes;
};

}  // namespace quiv
