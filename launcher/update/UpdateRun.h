#pragma once
// UpdateRun: one update, from the link coming up to the version recorded,
// with no window of its own. It holds the update state, decides what the
// server's reply and file list mean, walks the list on the worker thread
// (download, check, apply), and does the version bookkeeping. It reports to
// the window through UpdateHost, talks to the update server through
// UpdateLink, fetches through Fetcher and touches files through GameFolder;
// the Windows build gives it the main window, the socket link, WinInet and
// the base directory, the tests give it recorders and scripts.
//
// Threads: the user-interface thread calls everything up to the ready step
// (link messages, DrainReceived) and Cancel, BeginClose, ShowProgress and
// OnFinished; the worker thread runs RunWorker and what it calls. Until the
// ready step the state belongs to the user-interface thread, afterwards to the
// worker, except the three flags, which are atomic: m_bCancel and m_bClosing
// are set by the user-interface thread, m_bDownloading is set by the ready step
// and cleared by the worker, m_bUpdateDone is set by either and read by both.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "update/DownloadProgress.h"
#include "update/Fetcher.h"
#include "update/GameFolder.h"
#include "update/PacketQueue.h"
#include "update/ReleaseManifest.h"
#include "update/UpdateMessages.h"

class ResourceArchive;

namespace quiv {

// What the update run asks of the window that shows it. The user-interface
// thread calls the first group, either thread the second (the implementation
// takes what must happen on the window's thread there), the worker the third,
// which waits until the window has handled the report.
class UpdateHost {
public:
    virtual ~UpdateHost() = default;

    virtual void EnableRunButton() = 0;
    virtual void ShowProgressBar() = 0;  // shown, range 0 to 100
    // Starts the worker thread, which calls RunWorker; false when it could not.
    virtual bool StartWorker() = 0;

    virtual const char* Message(int slot) const = 0;  // a message slot's text
    virtual void SetStatusText(const char* text) = 0;
    virtual void SetBarPosition(int percent) = 0;
    virtual void ShowMessageBox(const char* text) = 0;
    virtual void Log(const char* line) = 0;
    virtual void StartGame() = 0;
    // The settings file's key in section "QUIV": false when it has no value.
    virtual bool ReadSetting(const char* key, std::string& value) = 0;
    virtual bool WriteSetting(const char* key, const char* value) = 0;
    // Key "Version" of section "QUIV" in the system's "win.ini".
    virtual void WriteWinIni(const char* text) = 0;
    // A settings file that came with the update: made current.
    virtual void ReloadSettingsFile() = 0;
    virtual std::uint32_t TickCount() = 0;  // milliseconds, wrapping

    virtual void ReportProgress(std::uint32_t wparam, std::uint32_t lparam) = 0;
    virtual void ReportFinished(bool failed) = 0;
};

// The connection to the update server.
class UpdateLink {
public:
    virtual ~UpdateLink() = default;
    virtual bool QueueSend(std::uint8_t* packet, std::uint32_t length) = 0;
    virtual bool TakeReceived(PacketSlot& slot) = 0;
    virtual bool Stop() = 0;
};

struct UpdateRunOptions {
    // The launcher's own executable, never a file the server may replace.
    std::string launcherExecutable = "QuivUpdater.exe";
    // The command line's game argument; -1: none, and the game is not started
    // by the run itself.
    std::int32_t gameArgument = -1;
    // A transfer that receives nothing for this long has lost its connection.
    std::uint32_t receiveTimeoutMs = 100000;
    // The publisher's public key, in the form QUIV_RELEASE_PUBLIC_KEY takes.
    // Empty: releases are taken as the servers give them. Otherwise every
    // update must match the signed release manifest, and the game starts only
    // as the last checked release left it.
    std::string releasePublicKey;
    // Makes the cryptography of those checks, one object for each thread
    // that checks.
    std::function<std::unique_ptr<release::ReleaseCrypto>()> makeCrypto;
};

class UpdateRun {
public:
    UpdateRun(UpdateHost& host, UpdateLink& link, Fetcher& fetcher, GameFolder& folder, ResourceArchive& archive,
              UpdateRunOptions options = {});
    UpdateRun(const UpdateRun&) = delete;
    UpdateRun& operator=(const UpdateRun&) = delete;

    // ---- user-interface thread ----------------------------------------------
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
    void ShowProgress(std::uint32_t wparam, std::uint32_t lparam);
    void OnFinished(bool failed);
    void ShowUpdateFailure();
    // Right before the game starts (either thread): false, logged, when the
    // game executable is not the one the last checked release named.
    enum class GameCheck { NotChecked, Matches, Refused };
    GameCheck CheckGameExecutable();
    bool IsDownloading() const { return m_bDownloading.load() != 0; }
    bool IsUpdateDone() const { return m_bUpdateDone.load() != 0; }

    // ---- worker thread ------------------------------------------------------
    // The worker's whole procedure.
    void RunWorker();
    void OpenHttpConnection();
    enum class Transfer { Done, Failed, InternetError };
    // One listed file into the game folder: resumed (a patch archive) or
    // fetched afresh into a side file that replaces the file once whole.
    Transfer DownloadFile(const char* name, int index, std::int32_t size, bool freshStart);
    bool DownloadAndApplyAll();
    bool ApplyPatchArchive(const char* name);
    void WriteSettingsVersion(std::int32_t version);
    void WriteWinIniVersion(const char* text);

    // ---- state --------------------------------------------------------------
    std::int32_t m_nInstalledVersion = 0;
    std::int32_t m_nLinkUpCount = 0;
    std::atomic<std::uint8_t> m_bCancel{0};
    std::atomic<std::uint8_t> m_bClosing{0};
    std::atomic<std::uint8_t> m_bDownloading{0};
    std::atomic<std::uint8_t> m_bUpdateDone{0};
    std::int32_t m_nCurrentVersion = 0;
    char m_szHttpHost[kHttpHostSize] = {};
    std::int32_t m_nHttpPortValue = 0;
    std::int32_t m_nFileCount = 0;
    std::uint32_t m_nEntryCount = 0;
    std::int64_t m_nTotalBytes = 0;
    std::int64_t m_nDoneBytes = 0;
    std::int32_t m_anReplyExtra[kReplyExtraCount] = {};
    RateWindow m_rate;
    // Sized once, by the reply that is acted on; never written past its end.
    std::vector<UpdateFileEntry> m_pFileList;
    // The last internet error of the worker (0: none).
    std::uint32_t m_nInternetError = 0;

private:
    // Where the conversation stands: a reply is acted on once; whatever the
    // server sends after that cannot change the list or the counts.
    enum class Conversation { AwaitingReply, Refused, UpToDate, Failed, ReceivingList, ListComplete };

    bool OnVersionCheckReply(const std::uint8_t* packet);  // false: the drain stops for this tick
    void OnFileListPacket(const std::uint8_t* packet);
    void RunReadyStep();
    bool CheckListedNames();
    void ApplyDownloadedFile(const char* name);
    void ShowInternetError(const char* name, std::uint32_t error);
    // False, logged and shown, when the game folder's disk cannot take bytes more.
    bool HasRoomFor(const char* name, std::int64_t bytes);
    // The signed manifest of the reply's version against the list; true
    // without a key.
    bool CheckReleaseManifest(std::int32_t replyVersion);
    // A downloaded file against the checked release, before it is used; a
    // file that is not the publisher's is deleted.
    bool VerifyDownloaded(const std::string& local, const char* name, int index);
    void RecordCheckedRelease();
    // A small file under "/update/" into memory.
    bool FetchSmallFile(const std::string& name, std::size_t limit, std::string& content, std::string& reason);
    Transfer TransferResponse(FetchResponse& response, std::unique_ptr<LocalFile>& file, const std::string& local,
                              std::int64_t position, std::int64_t toSkip, int index, std::int32_t size);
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
    ResourceArchive& m_archive;
    UpdateRunOptions m_options;

    Conversation m_conversation = Conversation::AwaitingReply;  // user-interface thread
    bool m_bRepeatLogged = false;                               // user-interface thread
    bool m_bConnected = false;                                  // worker: the HTTP connection is open
    std::vector<std::uint8_t> m_transferBuffer;                 // worker
    std::vector<std::uint8_t> m_compareBuffer;                  // worker
    // The checked release of this run, while the worker applies it.
    bool m_bReleaseChecked = false;                             // worker
    release::VerifiedRelease m_verified;                        // worker
    std::unique_ptr<release::ReleaseCrypto> m_crypto;           // worker
    std::vector<std::string> m_shownBoxes;                      // whichever thread shows boxes at the time
    std::string m_lastProgressText;                             // user-interface thread
};

}  // namespace quiv
