/*
 * Carries out the commands of a command-line tool that lists, fills, extracts, edits, merges and
 * rebuilds resource archives. A command takes parsed arguments, reports trouble on stderr through
 * Complain and returns a status code, where kDone means success. Archive paths are split into
 * names and walked one directory at a time from the root, so the helpers work on whatever
 * directory the archive object currently stands in, and a recursive walk has to step back up after
 * each subdirectory. Commands that edit an archive end in Finish, which flushes before closing so
 * that a late write failure still reaches the status.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <zlib.h>

#include "HostFiles.h"
#include "Tool.h"
#include "archive/ArchivePatchCheck.h"
#include "core/ArchiveOptimize.h"

namespace cvftool {

using quiv::archive::IsValidEntryName;
using quiv::archive::kKindDirectory;
using quiv::archive::kKindFile;
using quiv::archive::kMaxNameLength;
using quiv::archive::NamesEqual;

// Writes to stderr, which keeps messages out of the listings and totals that go to stdout.
void Complain(const std::string& message) { std::fprintf(stderr, "cvftool: %s\n", message.c_str()); }

// Keeps the first failure and does not rank codes: Worse(kDone, kNotFound) gives kNotFound, and
// Worse(kNotFound, kArchiveFailed) is still kNotFound. Loops can therefore carry on after an error
// and still return the code of the one that came first.
int Worse(int current, int next) { return current != kDone ? current : next; }

// On failure the message is already printed, so callers only have to return their own code,
// kNoArchive throughout.
bool OpenArchive(ResourceArchive& archive, const std::string& path) {
    if (archive.Open(path.c_str())) {
        NoteRecovery(archive, path);
        return true;
    }
    Complain(path + ": " + DescribeFault(archive));
    return false;
}

// A rollback is only a notice: the archive has opened and the command goes on with an unchanged
// status.
void NoteRecovery(const ResourceArchive& archive, const std::string& path) {
    if (archive.RecoveredOnOpen()) Complain(path + ": an interrupted change was rolled back");
}

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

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

// Enters an archive directory by its path from the root, making missing
// directories on the way when asked.
int Enter(ResourceArchive& archive, const std::string& path, bool make) {
    const std::vector<std::string> parts = Components(path);
    // Starting at the root makes the result independent of where an earlier command step left the
    // archive.
    if (!archive.ChangeDirectory("/")) {
        Complain(DescribeFault(archive));
        return kArchiveFailed;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Called for every name on the way, not just the missing ones, so this relies on
        // MakeDirectory accepting a directory that is already there.
        if (make && !archive.MakeDirectory(parts[i].c_str())) {
            Complain(Joined(parts, i + 1) + ": " + DescribeFault(archive));
            return kArchiveFailed;
        }
        if (!archive.ChangeDirectory(parts[i].c_str())) {
            // Shows the path only as far as the step that failed: for "/a/b/c" failing at b, the
            // message names "/a/b/".
            Complain(Joined(parts, i + 1) + ": " + DescribeFault(archive));
            // Only a missing directory counts as kNotFound; other faults mean the archive itself
            // gave trouble.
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

// A directory is identified by the record offset of the first entry in its listing, so meeting the
// same offset twice means the tree leads back into itself. The listing must hold at least one
// entry, since front() is read unchecked. Call it after entering a directory and before walking
// its entries.
bool FirstVisit(const ResourceArchive& archive, Walked& walked, const std::string& path) {
    const std::int32_t head = archive.GetListing().front()->recordOffset;
    if (walked.insert(head).second) return true;
    Complain(path + ": " + Describe(ArchiveFault::TreeCycle));
    return false;
}

// ---- ls ----------------------------------------------------------------------

int ListHere(ResourceArchive& archive, const Arguments& args, const std::string& prefix, Walked& walked) {
    int status = kDone;
    if (!FirstVisit(archive, walked, prefix)) return kArchiveFailed;
    // The records are copied because the recursion below changes directory, and GetListing follows
    // the current directory.
    std::vector<EntryRecord> records;
    for (const auto& entry : archive.GetListing()) records.push_back(entry->record);
    for (const EntryRecord& record : records) {
        const std::string name = record.name;
        // Following these two would lead back to this directory or its parent, which FirstVisit
        // would then report as a cycle.
        if (name == "." || name == "..") continue;
        const bool directory = record.kind == kKindDirectory;
        const std::string shown = prefix + name + (directory ? "/" : "");
        if (!args.longListing) {
            std::printf("%s\n", shown.c_str());
        } else if (directory) {
            std::printf("d %10s %10s  %s\n", "-", "-", shown.c_str());
        } else {
            // An entry that is neither file nor directory is still listed, marked "?", with its
            // stored size before its unpacked size.
            std::printf("%c %10d %10d  %s\n", record.kind == kKindFile ? 'f' : '?', record.storedSize,
                        record.unpackedSize, shown.c_str());
        }
        if (args.recursive && directory) {
            if (!archive.ChangeDirectory(name.c_str())) {
                Complain("/" + shown + ": " + DescribeFault(archive));
                status = Worse(status, kArchiveFailed);
                // The directory was not entered, so there is nothing to step back from and the
                // remaining entries can still be listed.
                continue;
            }
            status = Worse(status, ListHere(archive, args, shown, walked));
            if (!archive.ChangeDirectory("..")) {
                Complain("/" + shown + "..: " + DescribeFault(archive));
                // Without the step back up, the remaining names would be looked up in the wrong
                // directory, so the walk of this level ends here.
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

// One instance is shared by all arguments of an add and passed down by reference. It grows only
// after the archive has accepted a file, so failed files are not counted.
struct AddTotals {
    unsigned files = 0;
    unsigned long long unpacked = 0;
    unsigned long long stored = 0;
};

// Adds one host file to the current archive directory under the given name. The whole file is read
// and compressed in memory before the archive is touched, so a read or compression failure changes
// nothing there.
int AddHostFile(ResourceArchive& archive, const Arguments& args, const std::string& hostPath,
                const std::string& name, AddTotals& totals) {
    std::vector<std::uint8_t> bytes;
    if (!ReadHostFile(hostPath, bytes)) {
        Complain(hostPath + ": cannot be read");
        return kHostFileError;
    }
    // The unpacked size is handed to the archive as a signed 32-bit number, so larger files are
    // turned away before the cast.
    if (bytes.size() > 0x7FFFFFFFu - 64) {
        Complain(hostPath + ": too big for an archive (2 GiB at most)");
        return kArchiveFailed;
    }
    // Starts as the largest size the compressed data can need and is overwritten by compress2 with
    // the real one. From then on storedLength is the valid length, while stored.size() remains the
    // upper bound.
    uLongf storedLength = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<std::uint8_t> stored(storedLength);
    if (compress2(stored.data(), &storedLength, bytes.data(), static_cast<uLong>(bytes.size()), args.level) != Z_OK) {
        Complain(hostPath + ": cannot be compressed");
        return kArchiveFailed;
    }
    if (const ArchiveEntry* existing = FindEntry(archive, name)) {
        const std::string where = std::string(archive.CurrentPath()) + name;
        // The kind is tested before the replace option, so -f can replace a file but never puts a
        // file in place of a directory.
        if (existing->record.kind != kKindFile) {
            Complain(where + ": a directory of that name exists");
            return kArchiveFailed;
        }
        if (!args.replace) {
            Complain(where + ": exists (add -f replaces it)");
            return kArchiveFailed;
        }
    }
    // Replacing is one step: a failed write leaves the old file.
    if (!archive.ReplaceFile(name.c_str(), stored.data(), static_cast<std::int32_t>(storedLength),
                             static_cast<std::int32_t>(bytes.size()))) {
        Complain(std::string(archive.CurrentPath()) + name + ": " + DescribeFault(archive));
        return kArchiveFailed;
    }
    ++totals.files;
    totals.unpacked += bytes.size();
    totals.stored += storedLength;
    return kDone;
}

// Adds a host file, or a directory with all below it, to the current archive directory. With
// contentsOnly the directory's children go straight into the current archive directory; otherwise
// a directory of the same name is made and entered first, and left again at the end. Children are
// always added with contentsOnly false, so only the top level can be unwrapped.
int AddHostPath(ResourceArchive& archive, const Arguments& args, const std::string& hostPath, bool contentsOnly,
                AddTotals& totals) {
    const HostKind kind = KindOf(hostPath);
    if (kind == HostKind::Missing || kind == HostKind::Other) {
        Complain(hostPath + (kind == HostKind::Missing ? ": no such file or directory" : ": not a file or directory"));
        return kHostFileError;
    }
    const std::string name = HostBaseName(hostPath);
    // With contentsOnly the name is never stored, so a host path such as "." is acceptable there.
    if (!contentsOnly && (!IsValidEntryName(name.c_str()) || name.size() > kMaxNameLength)) {
        Complain(hostPath + ": \"" + name + "\" cannot be an archive name");
        return kArchiveFailed;
    }
    if (kind == HostKind::File) {
        if (contentsOnly) {
            Complain(hostPath + ": not a directory");
            return kHostFileError;
        }
        return AddHostFile(archive, args, hostPath, name, totals);
    }
    std::vector<std::string> names;
    if (!ListDirectory(hostPath, names)) {
        Complain(hostPath + ": cannot be read");
        return kHostFileError;
    }
    if (!contentsOnly) {
        if (!archive.MakeDirectory(name.c_str()) || !archive.ChangeDirectory(name.c_str())) {
            Complain(std::string(archive.CurrentPath()) + name + ": " + DescribeFault(archive));
            return kArchiveFailed;
        }
    }
    int status = kDone;
    for (const std::string& child : names) {
        status = Worse(status, AddHostPath(archive, args, JoinHost(hostPath, child), false, totals));
        // Most failures let the next child be tried, but after a failed write further ones are
        // pointless. This returns without stepping back up, leaving the archive in the
        // subdirectory; Add checks for the same fault and stops too.
        if (status == kArchiveFailed && archive.LastFault() == ArchiveFault::WriteFailed) return status;
    }
    if (!contentsOnly && !archive.ChangeDirectory("..")) {
        Complain(DescribeFault(archive));
        return kArchiveFailed;
    }
    return status;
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

int ExtractFile(ResourceArchive& archive, const std::string& name, const std::string& hostPath) {
    const std::string where = std::string(archive.CurrentPath()) + name;
    // Names come from the archive and become part of a host path, so they are checked before
    // anything is opened or written.
    if (!IsSafeHostName(name)) {
        Complain(where + ": not extracted, the name is not safe as a local file name");
        return kArchiveFailed;
    }
    ArchiveEntry* entry = archive.OpenEntry(name.c_str());
    if (entry == nullptr) {
        Complain(where + ": " + DescribeFault(archive));
        return kArchiveFailed;
    }
    // The data belongs to the entry, so it must be written out before CloseEntry. The result is
    // kept aside so that the entry is closed on success and failure alike.
    const bool written = WriteHostFile(hostPath, entry->data.get(), static_cast<std::size_t>(entry->size));
    archive.CloseEntry(entry);
    if (!written) {
        Complain(hostPath + ": cannot be written");
        return kHostFileError;
    }
    return kDone;
}

// Extracts the current archive directory into hostDir, which the caller must already have made. It
// mirrors ListHere: check for a cycle, copy the records, then step down and back up around each
// subdirectory. A failed file or skipped subdirectory does not stop its siblings.
int ExtractHere(ResourceArchive& archive, const std::string& hostDir, Walked& walked) {
    if (!FirstVisit(archive, walked, archive.CurrentPath())) return kArchiveFailed;
    std::vector<EntryRecord> records;
    for (const auto& entry : archive.GetListing()) records.push_back(entry->record);
    int status = kDone;
    for (const EntryRecord& record : records) {
        const std::string name = record.name;
        if (name == "." || name == "..") continue;
        if (record.kind == kKindFile) {
            status = Worse(status, ExtractFile(archive, name, JoinHost(hostDir, name)));
            continue;
        }
        // Entries of other kinds are passed over without a message or a change of status.
        if (record.kind != kKindDirectory) continue;
        const std::string where = std::string(archive.CurrentPath()) + name + "/";
        if (!IsSafeHostName(name)) {
            Complain(where + ": not extracted, the name is not safe as a local directory name");
            status = Worse(status, kArchiveFailed);
            continue;
        }
        const std::string subdir = JoinHost(hostDir, name);
        // The host directory is made before the archive one is entered, so a failure here can
        // simply move on with the archive still in place.
        if (!MakeDirectory(subdir)) {
            Complain(subdir + ": cannot be made");
            status = Worse(status, kHostFileError);
            continue;
        }
        if (!archive.ChangeDirectory(name.c_str())) {
            Complain(where + ": " + DescribeFault(archive));
            status = Worse(status, kArchiveFailed);
            continue;
        }
        status = Worse(status, ExtractHere(archive, subdir, walked));
        if (!archive.ChangeDirectory("..")) {
            Complain(where + "..: " + DescribeFault(archive));
            // The archive may no longer stand in this directory, so extracting the remaining
            // records by name could pick up the wrong entries.
            return Worse(status, kArchiveFailed);
        }
    }
    return status;
}

}  // namespace

// ---- Commands --------------------------------------------------------------------

int Create(const Arguments& args) {
    const std::string& path = args.positional[0];
    // An existing path of whatever kind is refused, so creating an archive does not overwrite
    // anything.
    if (KindOf(path) != HostKind::Missing) {
        Complain(path + ": exists already");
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
    if (!OpenArchive(archive, args.positional[0])) return kNoArchive;
    const std::string dir = args.positional.size() > 1 ? args.positional[1] : "/";
    int status = Enter(archive, dir, false);
    if (status != kDone) return status;
    std::string prefix;
    // Shown names are built without a leading slash: listing "/a/b" prints entries as "a/b/name",
    // and listing the root prints bare names.
    for (const std::string& part : Components(dir)) prefix += part + "/";
    Walked walked;
    status = ListHere(archive, args, prefix, walked);
    archive.Close();
    return status;
}

// Adds each host path after the first argument to args.archiveDir. The totals are printed after
// Finish even if some files failed; only a failure to enter archiveDir returns without them.
int Add(const Arguments& args) {
    const std::string& path = args.positional[0];
    ResourceArchive archive;
    if (!OpenArchive(archive, path)) return kNoArchive;
    int status = kDone;
    AddTotals totals;
    for (std::size_t i = 1; i < args.positional.size(); ++i) {
        // Entered anew for each argument, because a failed add can leave the archive in a
        // subdirectory.
        const int entered = Enter(archive, args.archiveDir, true);
        if (entered != kDone) return Finish(archive, path, entered);
        // Starts as the argument unchanged and is replaced only if NamesContents recognises the
        // "dir/." form.
        std::string directory = args.positional[i];
        const bool contents = NamesContents(args.positional[i], directory);
        status = Worse(status, AddHostPath(archive, args, directory, contents, totals));
        // Once a write has failed, the remaining arguments are not tried; Finish still runs and
        // closes the archive.
        if (archive.LastFault() == ArchiveFault::WriteFailed) break;
    }
    status = Finish(archive, path, status);
    std::printf("files added: %u, %llu bytes stored for %llu\n", totals.files, totals.stored, totals.unpacked);
    return status;
}

// Extracts the named targets, or the whole archive if none are given. Each target lands directly
// under outputDir by its last name, without its parent directories: "/a/b/c" becomes "c" there. A
// target that fails does not stop the next.
int Extract(const Arguments& args) {
    ResourceArchive archive;
    if (!OpenArchive(archive, args.positional[0])) return kNoArchive;
    if (!MakeDirectory(args.outputDir)) {
        Complain(args.outputDir + ": cannot be made");
        return kHostFileError;
    }
    std::vector<std::string> targets(args.positional.begin() + 1, args.positional.end());
    if (targets.empty()) targets.push_back("/");
    int status = kDone;
    for (const std::string& target : targets) {
        const std::vector<std::string> parts = Components(target);
        // A fresh set for each target, so that asking for both "/a" and "/a/b" is not mistaken for
        // a cycle.
        Walked walked;
        if (parts.empty()) {
            const int entered = Enter(archive, "/", false);
            status = Worse(status, entered != kDone ? entered : ExtractHere(archive, args.outputDir, walked));
            continue;
        }
        const std::string& name = parts.back();
        // Enters the parent, here "/a/" for "/a/b" or "/" for a single name, so that the last name
        // can be looked up as a file or a directory.
        const int entered = Enter(archive, Joined(parts, parts.size() - 1), false);
        if (entered != kDone) {
            status = Worse(status, entered);
            continue;
        }
        const ArchiveEntry* entry = FindEntry(archive, name);
        if (entry == nullptr) {
            Complain(EntryPath(parts) + ": not found");
            status = Worse(status, kNotFound);
            continue;
        }
        // Copied because ChangeDirectory below replaces the listing that entry points into. The
        // host name follows the archive's own spelling, not the one typed.
        const std::string stored = entry->record.name;
        if (entry->record.kind == kKindFile) {
            status = Worse(status, ExtractFile(archive, stored, JoinHost(args.outputDir, stored)));
        } else if (!IsSafeHostName(stored)) {
            Complain(EntryPath(parts) + ": not extracted, the name is not safe as a local directory name");
            status = Worse(status, kArchiveFailed);
        } else if (!MakeDirectory(JoinHost(args.outputDir, stored))) {
            Complain(JoinHost(args.outputDir, stored) + ": cannot be made");
            status = Worse(status, kHostFileError);
        } else if (!archive.ChangeDirectory(stored.c_str())) {
            Complain(EntryPath(parts) + ": " + DescribeFault(archive));
            status = Worse(status, kArchiveFailed);
        } else {
            status = Worse(status, ExtractHere(archive, JoinHost(args.outputDir, stored), walked));
        }
    }
    archive.Close();
    return status;
}

// Removes each named entry from its parent directory. Failures are reported and the next argument
// is tried, and whatever was removed is still flushed by Finish.
int RemoveEntries(const Arguments& args) {
    const std::string& path = args.positional[0];
    ResourceArchive archive;
    if (!OpenArchive(archive, path)) return kNoArchive;
    int status = kDone;
    for (std::size_t i = 1; i < args.positional.size(); ++i) {
        const std::vector<std::string> parts = Components(args.positional[i]);
        // The root has no name to remove, and a last name of ".." points at a parent instead of an
        // entry in the directory entered. Both are treated as wrong usage.
        if (parts.empty() || parts.back() == "..") {
            Complain(args.positional[i] + ": cannot be removed");
            status = Worse(status, kUsage);
            continue;
        }
        const int entered = Enter(archive, Joined(parts, parts.size() - 1), false);
        if (entered != kDone) {
            status = Worse(status, entered);
            continue;
        }
        if (!archive.Exists(parts.back().c_str())) {
            Complain(EntryPath(parts) + ": not found");
            status = Worse(status, kNotFound);
            continue;
        }
        if (!archive.Remove(parts.back().c_str())) {
            Complain(EntryPath(parts) + ": " + DescribeFault(archive));
            status = Worse(status, kArchiveFailed);
        }
    }
    return Finish(archive, path, status);
}

int MakeDirectories(const Arguments& args) {
    const std::string& path = args.positional[0];
    ResourceArchive archive;
    if (!OpenArchive(archive, path)) return kNoArchive;
    int status = kDone;
    for (std::size_t i = 1; i < args.positional.size(); ++i) {
        // Enter does all the work, making each missing directory along the path. Starting from the
        // root each time, one failed path does not affect the next.
        status = Worse(status, Enter(archive, args.positional[i], true));
    }
    return Finish(archive, path, status);
}

// Merges the patch archive into the target. Unless args.unchecked is set, the patch is checked
// first, and a harmful one is refused before the target is touched.
int Merge(const Arguments& args) {
    const std::string& patch = args.positional[0];
    const std::string& into = args.positional[1];
    ResourceArchive source;
    if (!OpenArchive(source, patch)) return kNoArchive;
    if (!args.unchecked) {
        // As the launcher does: refuse a patch that would harm, note what
        // the merge skips, and merge from the same open patch.
        const quiv::archive::PatchVerdict verdict = quiv::archive::CheckPatch(source);
        // Oddities are printed even when the merge goes ahead and do not change the status; only
        // an unmergeable verdict stops it.
        for (const quiv::archive::PatchProblem& problem : verdict.unusual) {
            Complain(patch + ": " + quiv::archive::Describe(problem));
        }
        if (!verdict.mergeable) {
            Complain(patch + ": cannot be merged as a patch: " + quiv::archive::Describe(verdict.harm));
            return kUnmergeable;
        }
    }
    if (source.MergeInto(into.c_str())) return kDone;
    const ArchiveFault fault = source.LastFault();
    // The patch is already open at this point, so either of these faults concerns the target, and
    // the message names that path.
    if (fault == ArchiveFault::CannotOpen || fault == ArchiveFault::NotAnArchive) {
        Complain(into + ": " + DescribeFault(source));
        return kNoArchive;
    }
    Complain("merging " + patch + " into " + into + " failed: " + DescribeFault(source));
    return kArchiveFailed;
}

// Copies the archive into a new file and leaves the source where it is, unlike Optimize, which
// puts the result in its place.
int Rebuild(const Arguments& args) {
    const std::string& path = args.positional[0];
    const std::string& output = args.positional[1];
    // This check also protects the clean-up below: since the output did not exist, removing it
    // after a failed copy deletes only what the copy left behind.
    if (KindOf(output) != HostKind::Missing) {
        Complain(output + ": exists already");
        return kHostFileError;
    }
    ResourceArchive archive;
    if (!OpenArchive(archive, path)) return kNoArchive;
    if (!archive.CopyTo(output.c_str())) {
        Complain(path + ": the rebuild failed: " + DescribeFault(archive));
        std::remove(output.c_str());
        // The source opened successfully, so CannotOpen here points to the output file and counts
        // as a host file error.
        return archive.LastFault() == ArchiveFault::CannotOpen ? kHostFileError : kArchiveFailed;
    }
    return kDone;
}

// Rebuilds the archive through a temporary file next to it, named by adding ".optimizing" to the
// path, and reports the size before and after. The switch turns each outcome of OptimizeArchive
// into a message and a status.
int Optimize(const Arguments& args) {
    const std::string& path = args.positional[0];
    const std::string output = path + ".optimizing";
    ResourceArchive archive;
    std::uint32_t before = 0;
    // This open serves only to read the old size. If it fails, before stays 0 and no message is
    // printed here; OptimizeArchive reports the failure through its outcome.
    if (archive.Open(path.c_str())) before = archive.FileSize();
    switch (quiv::OptimizeArchive(archive, path.c_str(), output.c_str())) {
    case quiv::OptimizeOutcome::OpenFailed:
        Complain(path + ": " + DescribeFault(archive));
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
    // Opened again to read the size of the file now at this path. A failure here leaves after at 0
    // but does not change the status, as the replacement is already done.
    if (archive.Open(path.c_str())) after = archive.FileSize();
    std::printf("%s: %u bytes, %u before\n", path.c_str(), after, before);
    return kDone;
}

}  // namespace cvftool
