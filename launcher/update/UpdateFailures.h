#pragma once
// The ways an update run fails, and how each is shown: its log lines, the
// status line, the box. UpdateRun::Fail applies a row; nothing else of the
// run picks a failure's texts. The log texts are the ones the game's support
// tools look for, kept as they are, odd spellings included ("DiConnect",
// "Diconnect", "DownLoad Failed2").

#include <cstdint>

#include "core/MessageSlots.h"

namespace quiv {

enum class Failure {
    NoInstalledVersion,  // the settings file has no version: nothing is asked
    ServerNeverReached,  // the link closed before it was ever up
    ServerRefused,       // the server's reply refused the launcher
    BadFileCount,        // the reply's file count is out of range
    NoMemoryForList,     // the list the reply announced cannot be allocated
    WorkerNotStarted,    // no thread for the downloads
    HttpUnreachable,     // the update files' host cannot be reached
    InternetError,       // a transfer broke off (the code is shown)
    DownloadFailed,      // a transfer or its check did not give the file
    FileNotServed,       // the files' host answered with something other than the file
    PatchUnusable,       // a downloaded patch archive cannot be opened
    PatchDamaged,        // a patch the merge cannot take whole (deleted, fetched again next time)
    MergeFailed,         // merging a patch into main.cvf failed (main.cvf is as before)
    NoRoom,              // the disk cannot take what a transfer or merge adds
    NotPutInPlace,       // a file fetched beside its target cannot replace it (in use, say)
    RunFailed,           // the worker's end after any failure
};

// What a failure's texts are filled with.
struct FailureDetail {
    const char* name = "";    // a listed name (made safe for the log)
    const char* reason = "";  // why, in words
    long long number = 0;     // a count, a code, bytes needed
    long long other = 0;      // bytes free
};

struct FailureRow {
    Failure kind;
    // How the log line's format takes the detail: "%s" the name, "%lld" the
    // number, or the name, the number and the other number.
    enum class LogArgs { None, Name, Number, NameNumbers } logArgs;
    const char* log;        // null: none
    const char* reasonLog;  // a second line with "%s" for the reason; null: none
    enum class Status { None, UpdateFailed, Slot } status;
    int statusSlot;
    // A slot's text as it stands, a slot's text as a template without
    // arguments, the internet-error box (four slots joined, the name and
    // the code filled in), or a text of the launcher's own with the name
    // and the megabytes still needed.
    enum class Box { None, SlotText, SlotTemplate, InternetError, DiskSpace } box;
    int boxSlot;
    // Whether the log line comes before or after what is shown: a box waits
    // for the player, and the log says what the player has seen.
    bool logFirst;
};

using LogArgs = FailureRow::LogArgs;
using Status = FailureRow::Status;
using Box = FailureRow::Box;

constexpr FailureRow kFailureTable[] = {
    {Failure::NoInstalledVersion, LogArgs::None, "Not Found GameVersion", nullptr, Status::UpdateFailed, 0, Box::None,
     0, true},
    {Failure::ServerNeverReached, LogArgs::None, "DiConnect UpdaterServer", nullptr, Status::None, 0, Box::SlotText,
     slot::kServerUnreachable, false},
    {Failure::ServerRefused, LogArgs::None, nullptr, nullptr, Status::None, 0, Box::SlotText, slot::kServerUnreachable,
     true},
    {Failure::BadFileCount, LogArgs::Number, "Bad File Count : %lld", nullptr, Status::UpdateFailed, 0, Box::None, 0,
     true},
    {Failure::NoMemoryForList, LogArgs::None, nullptr, nullptr, Status::UpdateFailed, 0, Box::None, 0, true},
    {Failure::WorkerNotStarted, LogArgs::None, nullptr, nullptr, Status::UpdateFailed, 0, Box::None, 0, true},
    {Failure::HttpUnreachable, LogArgs::None, "Diconnect UpdaterServer HTTP", nullptr, Status::UpdateFailed, 0,
     Box::None, 0, false},
    {Failure::InternetError, LogArgs::Name, "DownLoad Failed2 : %s", nullptr, Status::None, 0, Box::InternetError, 0,
     true},
    {Failure::DownloadFailed, LogArgs::Name, "DownLoad Failed : %s", nullptr, Status::None, 0, Box::None, 0, true},
    {Failure::FileNotServed, LogArgs::None, "Not Found Updater File", nullptr, Status::None, 0, Box::SlotTemplate,
     slot::kFileNotServed, false},
    {Failure::PatchUnusable, LogArgs::None, nullptr, nullptr, Status::Slot, slot::kPatchUnusable, Box::None, 0, true},
    {Failure::PatchDamaged, LogArgs::Name, "Damaged Patch : %s", "Damaged Patch Because : %s", Status::Slot,
     slot::kPatchUnusable, Box::None, 0, true},
    {Failure::MergeFailed, LogArgs::None, nullptr, nullptr, Status::Slot, slot::kMergeFailed, Box::None, 0, true},
    {Failure::NoRoom, LogArgs::NameNumbers, "Not Enough Disk Space : %s (%lld bytes needed, %lld free)", nullptr,
     Status::None, 0, Box::DiskSpace, 0, true},
    {Failure::NotPutInPlace, LogArgs::Name, "Not Put In Place : %s", nullptr, Status::None, 0, Box::None, 0, true},
    {Failure::RunFailed, LogArgs::None, nullptr, nullptr, Status::None, 0, Box::SlotText, slot::kUpdateFailedBox,
     true},
};

constexpr const FailureRow& FailureRowOf(Failure kind) {
    for (const FailureRow& row : kFailureTable)
        if (row.kind == kind) return row;
    return kFailureTable[0];
}

// Every kind has its row, in the order of the enumeration.
constexpr bool FailureTableComplete() {
    int i = 0;
    for (const FailureRow& row : kFailureTable)
        if (static_cast<int>(row.kind) != i++) return false;
    return i == static_cast<int>(Failure::RunFailed) + 1;
}
static_assert(FailureTableComplete(), "one row for each failure, in order");

}  // namespace quiv
