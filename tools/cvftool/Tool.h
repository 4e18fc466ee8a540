#pragma once
// cvftool: builds and inspects game archives for the people who make the
// game's patches. Every command works through ResourceArchive, the same code
// the launcher uses.

#include <string>
#include <vector>

#include "CodePage.h"
#include "archive/ArchiveVerify.h"
#include "archive/ResourceArchive.h"

namespace cvftool {

// Exit codes; each kind of failure has its own. The help and README.md show
// the table (Main.cpp's kExitCodes).
enum Exit {
    kDone = 0,
    kProblemsFound = 1,  // verify found damage
    kUsage = 2,          // bad command line
    kNoArchive = 3,      // an archive cannot be opened or created
    kNotFound = 4,       // a path named on the command line is not in the archive
    kHostFileError = 5,  // a local file or directory cannot be read or written, or is in the way
    kArchiveFailed = 6,  // writing the archive, a merge or a rebuild failed
    kUnmergeable = 7,    // verify -m, merge: a merge of this patch would fail or store an unreadable entry
    kBadName = 8,        // a name the game's code page cannot spell, or the archive cannot hold
    kLooksSwapped = 9,   // merge: the target looks like a patch, the source like a whole game archive
};

struct Arguments {
    std::vector<std::string> positional;
    bool longListing = false;  // ls -l
    bool recursive = false;    // ls -R
    bool replace = false;      // add -f
    bool mergeable = false;    // verify -m
    bool unchecked = false;    // merge -n
    bool force = false;        // merge --force
    int level = 9;             // add -L
    std::string archiveDir = "/";  // add -d
    std::string outputDir = ".";   // extract -C
    int codePage = quiv::tools::CodePage::kDefault;
};

// The game's code page of this run (--codepage), for names.
const quiv::tools::CodePage& Names();
bool OpenNames(int codePage);

// Prints "cvftool: <message>" on stderr.
void Complain(const std::string& message);
// What a fault of the archive means, for messages.
inline const char* Describe(ArchiveFault fault) { return quiv::archive::DescribeFault(fault); }
inline std::string DescribeFault(const ResourceArchive& archive) { return quiv::archive::DescribeLastFault(archive); }
// The worse of two exit codes (the first failure that is not kDone wins).
int Worse(int current, int next);

// Opens an archive for a command that changes it, or only reads it; complains
// when it cannot, and says so when the open rolled back an interrupted change.
bool OpenArchive(ResourceArchive& archive, const std::string& path);
bool OpenArchiveForReading(ResourceArchive& archive, const std::string& path);
void ComplainOpenFailure(const ResourceArchive& archive, const std::string& path, bool reading);
void NoteRecovery(const ResourceArchive& archive, const std::string& path);

// An archive path given on the command line (host spelling) in the game's
// code page; complains and returns false when it cannot be spelled there.
bool ArchivePathArgument(const std::string& given, std::string& path);

int Create(const Arguments& args);
int List(const Arguments& args);
int Cat(const Arguments& args);
int Add(const Arguments& args);
int Extract(const Arguments& args);
int RemoveEntries(const Arguments& args);
int MakeDirectories(const Arguments& args);
int Merge(const Arguments& args);
int Rebuild(const Arguments& args);
int Optimize(const Arguments& args);
int Verify(const Arguments& args);

}  // namespace cvftool
