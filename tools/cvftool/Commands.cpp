#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "Deflate.h"
#include "GameNames.h"
#include "HostFiles.h"
#include "Progress.h"
#include "Tool.h"
#include "archive/ArchiveFiles.h"
#include "archive/ArchiveJournal.h"
#include "archive/ArchivePatchCheck.h"
#include "core/ArchiveOptimize.h"

namespace cvftool {

using quiv::archive::IsValidEntryName;
using quiv::archive::kKindDirectory;
using quiv::archive::kKindFile;
using quiv::archive::kMaxNameLength;
using quiv::archive::NamesEqual;
using quiv::tools::Progress;

namespace {
quiv::tools::CodePage g_names;
}  // namespace

const quiv::tools::CodePage& Names() { return g_names; }

bool OpenNames(int codePage) {
    std::string error;
    if (g_names.Open(codePage, error)) return true;
    Complain(error);
    return false;
}

void Complain(const std::string& message) {
    Progress::Interrupt();
    std::fprintf(stderr, "cvftool: %s\n", message.c_str());
}

// Keeps the first failure and does not rank codes: Worse(kDone, kNotFound) gives kNotFound, and
// Worse(kNotFound, kArchiveFailed) is still kNotFound. Loops can therefore carry on after an error
// and still return the code of the one that came first.
int Worse(int current, int next) { return current != kDone ? current : next; }

void ComplainOpenFailure(const ResourceArchive& archive, const std::string& path, bool reading) {
    if (archive.LastFault() != ArchiveFault::CannotOpen) {
        Complain(path + ": " + DescribeFault(archive));
    } else if (KindOf(path) == HostKind::Missing) {
        Complain(path + ": no such file");
    } else if (KindOf(path) != HostKind::File) {
        Complain(path + ": not a file");
    } else if (reading && KindOf(quiv::archive::ArchiveJournal::PathFor(path)) != HostKind::Missing) {
        Complain(path + ": cannot be opened: the interrupted change in " +
                 quiv::archive::ArchiveJournal::PathFor(path) +
                 " must be rolled back first, which needs the archive writable");
    } else if (reading) {
        Complain(path + ": cannot be read (no permission to read it?)");
    } else {
        Complain(path + ": cannot be opened for update (read-only, locked, or no permission to write it); this "
                        "command changes the archive");
    }
}

bool OpenArchive(ResourceArchive& archive, const std::string& path) {
    if (archive.Open(path.c_str())) {
        NoteRecovery(archive, path);
        return true;
    }
    ComplainOpenFailure(archive, path, false);
    return false;
}

bool OpenArchiveForReading(ResourceArchive& archive, const std::string& path) {
    if (archive.OpenForReading(path.c_str())) {
        NoteRecovery(archive, path);
        return true;
    }
    ComplainOpenFailure(archive, path, true);
    return false;
}

bool ArchivePathArgument(const std::string& given, std::string& path) {
    if (Names().ToGame(given, path)) return true;
    Complain("\"" + given + "\": code page " + std::to_string(Names().Number()) +
             " (--codepage) cannot spell this archive path");
    return false;
}

// A rollback is only a notice: the archive has opened and the command goes on with an unchanged
// status.
void NoteRecovery(const ResourceArchive& archive, const std::string& path) {
    if (archive.RecoveredOnOpen()) Complain(path + ": an interrupted change was rolled back");
}

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// An archive path or name (in the game's code page) as messages show it.
std::string Show(const std::string& gamePath) { return Names().Shown(gamePath); }

// The names of an archive path; "." components dropped.
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    // The added "/" closes the last name, so no separate step is needed after the loop. "a//./b"
    // gives {a, b}: the empty piece and the "." are dropped, while ".." stays in the list as a
    // name.
    for (char c : path + "/") {
        if (!IsSeparator(c)) {
            part += c;
            continue;
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        part.clear();
    }
    return parts;
}

// "/a/b/" for the first `count` names.
std::string Joined(const std::vector<std::string>& parts, std::size_t count) {
    // With {a, b} a count of 1 gives "/a/" and a count of 0 gives "/". Passing size() - 1
    // therefore yields the parent directory, which Extract and RemoveEntries use. The count must
    // not exceed parts.size().
    std::string path = "/";
    for (std::size_t i = 0; i < count; ++i) path += parts[i] + "/";
    return path;
}

// "/a/b" for an entry.
std::string EntryPath(const std::vector<std::string>& parts) {
    std::string path = Joined(parts, parts.size());
    // Drops the trailing slash, but leaves the root as "/" when there are no names.
    if (path.size() > 1) path.pop_back();
    return path;
}

// Enters an archive directory by its path from the root (in the game's code
// page), making missing directories on the way when asked.
int Enter(ResourceArchive& archive, const std::string& path, bool make) {
    const std::vector<std::string> parts = Components(path);
    if (!archive.ChangeDirectory("/")) {
        Complain(DescribeFault(archive));
        return kArchiveFailed;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (make && !archive.MakeDirectory(parts[i].c_str())) {
            Complain(Show(Joined(parts, i + 1)) + ": " + DescribeFault(archive));
            return kArchiveFailed;
        }
        if (!archive.ChangeDirectory(parts[i].c_str())) {
            Complain(Show(Joined(parts, i + 1)) + ": " + DescribeFault(archive));
            return archive.LastFault() == ArchiveFault::NotFound ? kNotFound : kArchiveFailed;
        }
    }
    return kDone;
}

// Searches the current directory only, comparing with NamesEqual as the archive code defines it.
// The pointer belongs to the listing, so copy what is needed from it before changing directory.
// Returns null when nothing matches.
const ArchiveEntry* FindEntry(const ResourceArchive& archive, const std::string& name) {
    for (const auto& entry : archive.GetListing()) {
        if (NamesEqual(entry->record.name, name.c_str())) return entry.get();
    }
    return nullptr;
}

// Last step of the commands that edit an archive. The flush comes before Close so that its failure
// can still be described; it is printed even when an earlier failure keeps its place as the
// returned status.
int Finish(ResourceArchive& archive, const std::string& path, int status) {
    if (!archive.Flush()) {
        Complain(path + ": " + DescribeFault(archive));
        status = Worse(status, kArchiveFailed);
    }
    archive.Close();
    return status;
}

// Heads of the listings walked, so that a damaged tree is not walked forever.
using Walked = std::unordered_set<std::int32_t>;

bool FirstVisit(const ResourceArchive& archive, Walked& walked, const std::string& path) {
    const std::int32_t head = archive.GetListing().front()->recordOffset;
    if (walked.insert(head).second) return true;
    Complain(Show(path) + ": " + Describe(ArchiveFault::TreeCycle));
    return false;
}

// Progress of the bytes written to one file by the archive code, as its
// change observer reports them; set for the time of one operation.
class WriteProgress : public quiv::archive::FileChangeObserver {
public:
    WriteProgress(std::string what, std::string path, std::uint64_t total)
        : m_path(std::move(path)), m_progress(std::move(what), total) {
        if (Progress::Shown()) quiv::archive::SetFileChangeObserver(this);
    }
    ~WriteProgress() override { quiv::archive::SetFileChangeObserver(nullptr); }
    void Written(const std::string& path, std::uint32_t, const std::uint8_t*, std::size_t count) override {
        if (path == m_path) m_progress.Add(count);
    }
    void Resized(const std::string&, std::uint32_t) override {}
    void Synced(const std::string&) override {}
    void Created(const std::string&) override {}
    void Removed(const std::string&) override {}
    void DirectorySynced(const std::string&) override {}

private:
    std::string m_path;
    Progress m_progress;
};

// ---- ls ----------------------------------------------------------------------

int ListHere(ResourceArchive& archive, const Arguments& args, const std::string& prefix, Walked& walked) {
    int status = kDone;
    if (!FirstVisit(archive, walked, "/" + prefix)) return kArchiveFailed;
    std::vector<EntryRecord> records;
    for (const auto& entry : archive.GetListing()) records.push_back(entry->record);
    for (const EntryRecord& record : records) {
        const std::string name = record.name;
        if (name == "." || name == "..") continue;
        const bool directory = record.kind == kKindDirectory;
        const std::string entry = prefix + name + (directory ? "/" : "");
        const std::string shown = Show(entry);
        if (!args.longListing) {
            std::printf("%s\n", shown.c_str());
        } else if (directory) {
            std::printf("d %10s %10s  %s\n", "-", "-", shown.c_str());
        } else {
            std::printf("%c %10d %10d  %s\n", record.kind == kKindFile ? 'f' : '?', record.storedSize,
                        record.unpackedSize, shown.c_str());
        }
        if (args.recursive && directory) {
            if (!archive.ChangeDirectory(name.c_str())) {
                Complain("/" + shown + ": " + DescribeFault(archive));
                status = Worse(status, kArchiveFailed);
                continue;
            }
            status = Worse(status, ListHere(archive, args, entry, walked));
            if (!archive.ChangeDirectory("..")) {
                Complain("/" + shown + "..: " + DescribeFault(archive));
                return Worse(status, kArchiveFailed);
            }
        }
    }
    return status;
}

// ---- add ---------------------------------------------------------------------

std::string HostBaseName(const std::string& path) {
    // Trailing separators are skipped first, then the name is taken back to the separator before
    // it: for "dir/sub//" end becomes 7 and start 4, giving "sub". A path of separators alone
    // gives an empty name.
    std::size_t end = path.size();
    while (end > 0 && IsSeparator(path[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && !IsSeparator(path[start - 1])) --start;
    return path.substr(start, end - start);
}

// One step of an add, planned before anything is written: a directory to
// make, or a file to compress, in the archive directory `directory` (from the
// root, in the game's code page).
struct AddStep {
    std::string hostPath;
    std::string directory;
    std::string name;  // in the game's code page
    bool isDirectory = false;
    std::uint64_t size = 0;
};

struct AddPlan {
    std::vector<AddStep> steps;
    std::uint64_t bytes = 0;
    int status = kDone;
};

// The name of a local file or directory as the archive will hold it; false,
// complaining, when it cannot be one.
bool PlanName(const std::string& hostPath, const std::string& hostName, const std::string& directory,
              bool isDirectory, std::string& name) {
    std::string why;
    if (!quiv::tools::GameNameOf(Names(), hostName, name, why)) {
        Complain(hostPath + ": \"" + hostName + "\" cannot be an archive name: " + why);
        return false;
    }
    if (!IsValidEntryName(name.c_str()) || name.size() > kMaxNameLength) {
        Complain(hostPath + ": \"" + hostName + "\" cannot be an archive name: longer than 255 bytes in code page " +
                 std::to_string(Names().Number()));
        return false;
    }
    if (isDirectory && directory.size() + name.size() + 1 > ResourceArchive::kMaxPathLength) {
        Complain(hostPath + ": the archive path " + Show(directory + name) + "/ would be longer than 259 bytes");
        return false;
    }
    return true;
}

void PlanHostPath(const std::string& hostPath, const std::string& directory, bool contentsOnly, AddPlan& plan) {
    const HostKind kind = KindOf(hostPath);
    if (kind == HostKind::Missing || kind == HostKind::Other) {
        Complain(hostPath + (kind == HostKind::Missing ? ": no such file or directory" : ": not a file or directory"));
        plan.status = Worse(plan.status, kHostFileError);
        return;
    }
    if (kind == HostKind::File && contentsOnly) {
        Complain(hostPath + ": not a directory");
        plan.status = Worse(plan.status, kHostFileError);
        return;
    }
    std::string inside = directory;
    if (!contentsOnly) {
        std::string name;
        if (!PlanName(hostPath, HostBaseName(hostPath), directory, kind == HostKind::Directory, name)) {
            plan.status = Worse(plan.status, kBadName);
            return;
        }
        AddStep step{hostPath, directory, name, kind == HostKind::Directory, 0};
        if (kind == HostKind::File) {
            step.size = FileSizeOf(hostPath);
            plan.bytes += step.size;
        }
        plan.steps.push_back(step);
        if (kind == HostKind::File) return;
        inside = directory + name + "/";
    }
    std::vector<std::string> names;
    if (!ListDirectory(hostPath, names)) {
        Complain(hostPath + ": cannot be read");
        plan.status = Worse(plan.status, kHostFileError);
        return;
    }
    for (const std::string& child : names) PlanHostPath(JoinHost(hostPath, child), inside, false, plan);
}

// One instance is shared by all arguments of an add and passed down by reference. It grows only
// after the archive has accepted a file, so failed files are not counted.
struct AddTotals {
    unsigned files = 0;
    unsigned long long unpacked = 0;
    unsigned long long stored = 0;
};

int AddHostFile(ResourceArchive& archive, const Arguments& args, const AddStep& step, Progress& progress,
                AddTotals& totals) {
    const std::string where = Show(std::string(archive.CurrentPath()) + step.name);
    if (const ArchiveEntry* existing = FindEntry(archive, step.name)) {
        if (existing->record.kind != kKindFile) {
            Complain(where + ": a directory of that name exists");
            return kArchiveFailed;
        }
        if (!args.replace) {
            Complain(where + ": exists (add -f replaces it)");
            return kArchiveFailed;
        }
    }
    std::vector<std::uint8_t> stored;
    std::uint64_t unpacked = 0;
    std::string why;
    if (!quiv::tools::DeflateFile(step.hostPath, args.level, quiv::archive::kMaxFileSize - 64, stored, unpacked,
                                  [&](std::uint64_t bytes) { progress.Add(bytes); }, why)) {
        Complain(why);
        return why.find("cannot be read") != std::string::npos ? kHostFileError : kArchiveFailed;
    }
    if (stored.size() > quiv::archive::kMaxFileSize - 64) {
        Complain(step.hostPath + ": too big for an archive (2 GiB at most)");
        return kArchiveFailed;
    }
    // Replacing is one step: a failed write leaves the old file.
    if (!archive.ReplaceFile(step.name.c_str(), stored.data(), static_cast<std::int32_t>(stored.size()),
                             static_cast<std::int32_t>(unpacked))) {
        Complain(where + ": " + DescribeFault(archive));
        return kArchiveFailed;
    }
    ++totals.files;
    totals.unpacked += unpacked;
    totals.stored += stored.size();
    return kDone;
}

// "dir/." (or "." alone) names the contents of dir.
bool NamesContents(const std::string& path, std::string& directory) {
    // The directory parameter is written only when the result is true. "dir/." gives "dir", while
    // "dir/.." does not match because the character before the last dot is not a separator.
    if (path == ".") {
        directory = ".";
        return true;
    }
    if (path.size() >= 2 && path.back() == '.' && IsSeparator(path[path.size() - 2])) {
        directory = path.substr(0, path.size() - 2);
        // For "/." nothing is left after cutting two characters, so the separator itself is kept
        // and the root is meant.
        if (directory.empty()) directory = path.substr(0, 1);
        return true;
    }
    return false;
}

// ---- extract -------------------------------------------------------------------

// The local name of an archive entry; false, complaining, when this system
// cannot spell it or it is not safe as a local name.
bool HostNameOf(const std::string& where, const std::string& name, bool directory, std::string& hostName, int& status) {
    if (!Names().ToHost(name, hostName)) {
        Complain(Show(where) + ": not extracted: this system cannot spell the name in code page " +
                 std::to_string(Names().Number()) + " (--codepage)");
        status = Worse(status, kBadName);
        return false;
    }
    if (!IsSafeHostName(hostName)) {
        Complain(Show(where) + (directory ? ": not extracted, the name is not safe as a local directory name"
                                          : ": not extracted, the name is not safe as a local file name"));
        status = Worse(status, kArchiveFailed);
        return false;
    }
    return true;
}

int ExtractFile(ResourceArchive& archive, const std::string& name, const std::string& hostDir) {
    const std::string where = std::string(archive.CurrentPath()) + name;
    int status = kDone;
    std::string hostName;
    if (!HostNameOf(where, name, false, hostName, status)) return status;
    ArchiveEntry* entry = archive.OpenEntry(name.c_str());
    if (entry == nullptr) {
        Complain(Show(where) + ": " + DescribeFault(archive));
        return kArchiveFailed;
    }
    const std::string hostPath = JoinHost(hostDir, hostName);
    const bool written = WriteHostFile(hostPath, entry->data.get(), static_cast<std::size_t>(entry->size));
    archive.CloseEntry(entry);
    if (!written) {
        Complain(hostPath + ": cannot be written");
        return kHostFileError;
    }
    return kDone;
}

int ExtractHere(ResourceArchive& archive, const std::string& hostDir, Walked& walked);

// A directory of the current listing into hostDir.
int ExtractDirectory(ResourceArchive& archive, const std::string& name, const std::string& hostDir, Walked& walked) {
    const std::string where = std::string(archive.CurrentPath()) + name + "/";
    int status = kDone;
    std::string hostName;
    if (!HostNameOf(where, name, true, hostName, status)) return status;
    const std::string subdir = JoinHost(hostDir, hostName);
    if (!MakeDirectory(subdir)) {
        Complain(subdir + ": cannot be made");
        return kHostFileError;
    }
    if (!archive.ChangeDirectory(name.c_str())) {
        Complain(Show(where) + ": " + DescribeFault(archive));
        return kArchiveFailed;
    }
    status = ExtractHere(archive, subdir, walked);
    if (!archive.ChangeDirectory("..")) {
        Complain(Show(where) + "..: " + DescribeFault(archive));
        return Worse(status, kArchiveFailed);
    }
    return status;
}

int ExtractHere(ResourceArchive& archive, const std::string& hostDir, Walked& walked) {
    if (!FirstVisit(archive, walked, archive.CurrentPath())) return kArchiveFailed;
    std::vector<EntryRecord> records;
    for (const auto& entry : archive.GetListing()) records.push_back(entry->record);
    int status = kDone;
    for (const EntryRecord& record : records) {
        const std::string name = record.name;
        if (name == "." || name == "..") continue;
        if (record.kind == kKindFile) {
            status = Worse(status, ExtractFile(archive, name, hostDir));
        } else if (record.kind == kKindDirectory) {
            const std::string here = archive.CurrentPath();
            const int result = ExtractDirectory(archive, name, hostDir, walked);
            status = Worse(status, result);
            if (archive.CurrentPath() != here && !archive.ChangeDirectory(here.c_str())) return Worse(status, kArchiveFailed);
        }
    }
    return status;
}

// ---- merge -----------------------------------------------------------------------

// Files and directories a merge copies, counted the merge's way (empty files
// and unknown kinds skipped), for -n, where the check that counts them does
// not run.
void CountEntries(ResourceArchive& archive, Walked& walked, unsigned& files, unsigned& directories) {
    if (!walked.insert(archive.GetListing().front()->recordOffset).second) return;
    std::vector<EntryRecord> records;
    for (const auto& entry : archive.GetListing()) records.push_back(entry->record);
    for (const EntryRecord& record : records) {
        const std::string name = record.name;
        if (name == "." || name == "..") continue;
        if (record.kind == kKindFile && record.storedSize > 0) {
            ++files;
        } else if (record.kind == kKindDirectory && archive.ChangeDirectory(name.c_str())) {
            ++directories;
            CountEntries(archive, walked, files, directories);
            archive.ChangeDirectory("..");
        }
    }
}

// The launcher's text tables lie in the root of every whole game archive.
constexpr const char* kTextTables[] = {"UpdaterMsg.dat", "UpdaterOptionText.dat"};

std::string TextTablesIn(const ResourceArchive& archive) {
    std::string found;
    for (const char* table : kTextTables)
        if (FindEntry(archive, table) != nullptr) found += (found.empty() ? "" : " and ") + std::string(table);
    return found;
}

// A merge in the wrong order: the source holds the text tables, so it is a
// whole game archive, and the target lacks them or is a small fraction of
// the source's size, so it is a patch. 0 when it does not look so.
int CheckOrder(ResourceArchive& source, const std::string& patch, const std::string& into) {
    ResourceArchive target;
    if (!target.OpenForReading(into.c_str())) return kDone;  // the merge says why
    const std::string sourceTables = TextTablesIn(source);
    const std::string targetTables = TextTablesIn(target);
    const std::uint64_t sourceSize = source.FileSize(), targetSize = target.FileSize();
    target.Close();
    constexpr std::uint64_t kManyTimes = 8;
    if (sourceTables.empty() || (!targetTables.empty() && sourceSize < kManyTimes * targetSize)) return kDone;
    const std::string intoLooks = targetTables.empty() ? "holds no text tables"
                                                       : "is a small fraction of its size (" +
                                                             std::to_string(targetSize) + " of " +
                                                             std::to_string(sourceSize) + " bytes)";
    Complain("not merged: " + patch + " looks like a whole game archive (it holds " + sourceTables + ") and " + into +
             " like a patch (it " + intoLooks + "). \"merge PATCH INTO\" merges PATCH into INTO: were the two "
             "swapped? (--force merges all the same)");
    return kLooksSwapped;
}

}  // namespace

// ---- Commands --------------------------------------------------------------------

int Create(const Arguments& args) {
    const std::string& path = args.positional[0];
    if (KindOf(path) != HostKind::Missing) {
        Complain(path + ": exists already; create never writes over a file");
        return kHostFileError;
    }
    if (!ResourceArchive::Create(path.c_str())) {
        Complain(path + ": cannot be created");
        return kNoArchive;
    }
    return kDone;
}

int List(const Arguments& args) {
    ResourceArchive archive;
    std::string dir = "/";
    if (args.positional.size() > 1 && !ArchivePathArgument(args.positional[1], dir)) return kBadName;
    if (!OpenArchiveForReading(archive, args.positional[0])) return kNoArchive;
    int status = Enter(archive, dir, false);
    if (status != kDone) return status;
    std::string prefix;
    for (const std::string& part : Components(dir)) prefix += part + "/";
    Walked walked;
    status = ListHere(archive, args, prefix, walked);
    archive.Close();
    return status;
}

int Cat(const Arguments& args) {
    std::string path;
    if (!ArchivePathArgument(args.positional[1], path)) return kBadName;
    ResourceArchive archive;
    if (!OpenArchiveForReading(archive, args.positional[0])) return kNoArchive;
    const std::vector<std::string> parts = Components(path);
    const int entered = Enter(archive, Joined(parts, parts.empty() ? 0 : parts.size() - 1), false);
    if (entered != kDone) return entered;
    const ArchiveEntry* found = parts.empty() ? nullptr : FindEntry(archive, parts.back());
    if (found == nullptr || found->record.kind != kKindFile) {
        Complain(Show(EntryPath(parts)) + (found == nullptr ? ": not found" : ": not a file"));
        return kNotFound;
    }
    ArchiveEntry* entry = archive.OpenEntry(found->record.name);
    if (entry == nullptr) {
        Complain(Show(EntryPath(parts)) + ": " + DescribeFault(archive));
        return kArchiveFailed;
    }
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const std::size_t size = static_cast<std::size_t>(entry->size);
    const bool written = size == 0 || std::fwrite(entry->data.get(), 1, size, stdout) == size;
    archive.CloseEntry(entry);
    if (!written || std::fflush(stdout) != 0) {
        Complain("standard output cannot be written");
        return kHostFileError;
    }
    return kDone;
}

int Add(const Arguments& args) {
    const std::string& path = args.positional[0];
    std::string base;
    if (!ArchivePathArgument(args.archiveDir, base)) return kBadName;
    const std::string directory = Joined(Components(base), Components(base).size());
    // Every name first: nothing is written when one cannot go in.
    AddPlan plan;
    for (std::size_t i = 1; i < args.positional.size(); ++i) {
        std::string hostPath = args.positional[i];
        const bool contents = NamesContents(args.positional[i], hostPath);
        PlanHostPath(hostPath, directory, contents, plan);
    }
    if (plan.status != kDone) {
        Complain("nothing was added");
        return plan.status;
    }
    ResourceArchive archive;
    if (!OpenArchive(archive, path)) return kNoArchive;
    int status = kDone;
    AddTotals totals;
    {
        Progress progress("cvftool: adding", plan.bytes);
        std::string current;
        bool entered = false;
        for (const AddStep& step : plan.steps) {
            if (!entered || step.directory != current) {
                const int result = Enter(archive, step.directory, true);
                if (result != kDone) return Finish(archive, path, result);
                current = step.directory;
                entered = true;
            }
            if (step.isDirectory) {
                if (!archive.MakeDirectory(step.name.c_str())) {
                    Complain(Show(step.directory + step.name) + ": " + DescribeFault(archive));
                    status = Worse(status, kArchiveFailed);
                }
            } else {
                status = Worse(status, AddHostFile(archive, args, step, progress, totals));
            }
            if (archive.LastFault() == ArchiveFault::WriteFailed) break;
        }
    }
    status = Finish(archive, path, status);
    std::printf("files added: %u, %llu bytes stored for %llu\n", totals.files, totals.stored, totals.unpacked);
    return status;
}

int Extract(const Arguments& args) {
    std::vector<std::string> targets;
    for (std::size_t i = 1; i < args.positional.size(); ++i) {
        std::string target;
        if (!ArchivePathArgument(args.positional[i], target)) return kBadName;
        targets.push_back(target);
    }
    if (targets.empty()) targets.push_back("/");
    ResourceArchive archive;
    if (!OpenArchiveForReading(archive, args.positional[0])) return kNoArchive;
    if (!MakeDirectory(args.outputDir)) {
        Complain(args.outputDir + ": cannot be made");
        return kHostFileError;
    }
    int status = kDone;
    for (const std::string& target : targets) {
        const std::vector<std::string> parts = Components(target);
        Walked walked;
        if (parts.empty()) {
            const int entered = Enter(archive, "/", false);
            status = Worse(status, entered != kDone ? entered : ExtractHere(archive, args.outputDir, walked));
            continue;
        }
        const int entered = Enter(archive, Joined(parts, parts.size() - 1), false);
        if (entered != kDone) {
            status = Worse(status, entered);
            continue;
        }
        const ArchiveEntry* entry = FindEntry(archive, parts.back());
        if (entry == nullptr) {
            Complain(Show(EntryPath(parts)) + ": not found");
            status = Worse(status, kNotFound);
            continue;
        }
        const std::string stored = entry->record.name;
        if (entry->record.kind == kKindFile)
            status = Worse(status, ExtractFile(archive, stored, args.outputDir));
        else
            status = Worse(status, ExtractDirectory(archive, stored, args.outputDir, walked));
    }
    archive.Close();
    return status;
}

int RemoveEntries(const Arguments& args) {
    const std::string& path = args.positional[0];
    std::vector<std::string> targets;
    for (std::size_t i = 1; i < args.positional.size(); ++i) {
        std::string target;
        if (!ArchivePathArgument(args.positional[i], target)) return kBadName;
        targets.push_back(target);
    }
    ResourceArchive archive;
    if (!OpenArchive(archive, path)) return kNoArchive;
    int status = kDone;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::vector<std::string> parts = Components(targets[i]);
        if (parts.empty() || parts.back() == "..") {
            Complain(args.positional[i + 1] + ": cannot be removed");
            status = Worse(status, kUsage);
            continue;
        }
        const int entered = Enter(archive, Joined(parts, parts.size() - 1), false);
        if (entered != kDone) {
            status = Worse(status, entered);
            continue;
        }
        if (!archive.Exists(parts.back().c_str())) {
            Complain(Show(EntryPath(parts)) + ": not found");
            status = Worse(status, kNotFound);
            continue;
        }
        if (!archive.Remove(parts.back().c_str())) {
            Complain(Show(EntryPath(parts)) + ": " + DescribeFault(archive));
            status = Worse(status, kArchiveFailed);
        }
    }
    return Finish(archive, path, status);
}

int MakeDirectories(const Arguments& args) {
    const std::string& path = args.positional[0];
    std::vector<std::string> targets;
    for (std::size_t i = 1; i < args.positional.size(); ++i) {
        std::string target;
        if (!ArchivePathArgument(args.positional[i], target)) return kBadName;
        targets.push_back(target);
    }
    ResourceArchive archive;
    if (!OpenArchive(archive, path)) return kNoArchive;
    int status = kDone;
    for (const std::string& target : targets) status = Worse(status, Enter(archive, target, true));
    return Finish(archive, path, status);
}

int Merge(const Arguments& args) {
    const std::string& patch = args.positional[0];
    const std::string& into = args.positional[1];
    ResourceArchive source;
    if (!OpenArchiveForReading(source, patch)) return kNoArchive;
    if (!args.force) {
        const int order = CheckOrder(source, patch, into);
        if (order != kDone) return order;
    }
    unsigned files = 0, directories = 0;
    quiv::archive::MergeGrowth growth;
    if (!args.unchecked) {
        // As the launcher does: refuse a patch that would harm, note what
        // the merge skips, and merge from the same open patch.
        const quiv::archive::PatchVerdict verdict = quiv::archive::CheckPatch(source);
        for (const quiv::archive::PatchProblem& problem : verdict.unusual) {
            Complain(patch + ": " + Show(quiv::archive::Describe(problem)));
        }
        if (!verdict.mergeable) {
            Complain(patch + ": cannot be merged as a patch: " + Show(quiv::archive::Describe(verdict.harm)));
            return kUnmergeable;
        }
        files = verdict.files;
        directories = verdict.directories;
        growth = verdict.growth;
    } else {
        growth = quiv::archive::MaxMergeGrowth(source);
        Walked walked;
        if (source.ChangeDirectory("/")) CountEntries(source, walked, files, directories);
        source.ChangeDirectory("/");
    }
    bool merged;
    {
        WriteProgress progress("cvftool: merging " + patch + " into " + into, into, growth.archiveBytes);
        merged = source.MergeInto(into.c_str());
    }
    if (merged) {
        std::printf("merged %u entr%s of %s into %s (%u file%s, %u director%s)\n", files + directories,
                    files + directories == 1 ? "y" : "ies", patch.c_str(), into.c_str(), files, files == 1 ? "" : "s",
                    directories, directories == 1 ? "y" : "ies");
        return kDone;
    }
    const ArchiveFault fault = source.LastFault();
    if (fault == ArchiveFault::CannotOpen || fault == ArchiveFault::NotAnArchive) {
        ResourceArchive target;
        if (target.Open(into.c_str()))
            Complain(into + ": " + DescribeFault(source));
        else
            ComplainOpenFailure(target, into, false);
        return kNoArchive;
    }
    Complain("merging " + patch + " into " + into + " failed: " + DescribeFault(source));
    return kArchiveFailed;
}

int Rebuild(const Arguments& args) {
    const std::string& path = args.positional[0];
    const std::string& output = args.positional[1];
    if (KindOf(output) != HostKind::Missing) {
        Complain(output + ": exists already; rebuild never writes over a file");
        return kHostFileError;
    }
    ResourceArchive archive;
    if (!OpenArchiveForReading(archive, path)) return kNoArchive;
    if (!archive.CopyTo(output.c_str())) {
        Complain(path + ": the rebuild failed: " + DescribeFault(archive));
        std::remove(output.c_str());
        return archive.LastFault() == ArchiveFault::CannotOpen ? kHostFileError : kArchiveFailed;
    }
    return kDone;
}

int Optimize(const Arguments& args) {
    const std::string& path = args.positional[0];
    const std::string output = path + ".optimizing";
    ResourceArchive archive;
    std::uint32_t before = 0;
    std::uint64_t total = 0;
    if (archive.Open(path.c_str())) {
        before = archive.FileSize();
        total = quiv::archive::kEmptyArchiveSize + quiv::archive::MaxMergeGrowth(archive).archiveBytes;
    }
    quiv::OptimizeOutcome outcome;
    {
        WriteProgress progress("cvftool: optimizing " + path, output, total);
        outcome = quiv::OptimizeArchive(archive, path.c_str(), output.c_str());
    }
    switch (outcome) {
    case quiv::OptimizeOutcome::OpenFailed:
        ComplainOpenFailure(archive, path, false);
        return kNoArchive;
    case quiv::OptimizeOutcome::CopyFailed:
        Complain(path + ": the rebuild failed, the archive is unchanged" +
                 (archive.LastFault() == ArchiveFault::None ? std::string() : ": " + DescribeFault(archive)));
        return kArchiveFailed;
    case quiv::OptimizeOutcome::ReplaceFailed:
        Complain(path + ": the rebuilt archive could not replace it; the archive is unchanged");
        return kArchiveFailed;
    case quiv::OptimizeOutcome::Done: break;
    }
    std::uint32_t after = 0;
    if (archive.OpenForReading(path.c_str())) after = archive.FileSize();
    std::printf("%s: %u bytes, %u before\n", path.c_str(), after, before);
    return kDone;
}

}  // namespace cvftool
