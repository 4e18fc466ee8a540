#pragma once
// The slots of the launcher's message table ("UpdaterMsg.dat" in main.cvf):
// the texts the status line and the boxes show. A slot's text may hold
// printf-style fields that the caller fills in (see TemplateFormat.h).

namespace quiv::slot {

constexpr int kGameMissing = 0;         // box: the game executable is not there
constexpr int kPatchUnusable = 1;       // status: a patch archive cannot be opened
constexpr int kMergeFailed = 2;         // status: merging a patch failed
// The internet-error box: four lines joined, then the name and the error
// code filled in.
constexpr int kInternetError1 = 4;
constexpr int kInternetError2 = 5;
constexpr int kInternetError3 = 6;
constexpr int kInternetError4 = 7;
constexpr int kFileNotServed = 8;       // box: the server has no such file
constexpr int kApplying = 9;            // status: applying a patch (its name filled in)
constexpr int kNewerVersion = 10;       // status: connected, a newer version is offered
constexpr int kServerUnreachable = 11;  // box: the update server cannot be reached
constexpr int kUpdateFailed = 12;       // status: the update failed
constexpr int kReady = 13;              // status: the launcher has started
constexpr int kUpdateFailedBox = 14;    // box: the update failed
constexpr int kOptimizeQuestion = 15;   // the options dialog's rebuild question
constexpr int kDownloading = 16;        // status: the downloads begin
constexpr int kAllApplied = 17;         // status: every file applied
constexpr int kUpToDate = 18;           // status: nothing to update

}  // namespace quiv::slot
