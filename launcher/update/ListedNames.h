#pragma once
// Rules for the file names in the server's list. The names are outside input:
// each becomes a path under the game directory and part of a request path, so
// a name is accepted only when it plainly stays inside the game directory.

#include <cstddef>
#include <cstdint>

namespace quiv {

enum class NameVerdict {
    Accepted,
    Empty,
    Absolute,          // begins with a separator
    DriveOrStream,     // holds a colon: a drive letter or an alternate stream
    DotComponent,      // a "." or ".." component
    EmptyComponent,    // two separators in a row, or one at the end
    ControlCharacter,  // a byte below 32, or 127
    ReservedCharacter, // < > " | ? * : not file-name characters on Windows
    TrailingDotOrSpace,// Windows drops them, so the file would get another name
    DeviceName,        // CON, NUL, COM1 ... : not a file in the directory at all
    ShortNameAlias,    // "NAME~1.EXT": may be another file's 8.3 alias
    VersionTooLong,    // a patch archive whose digits do not make a 32-bit number
    NegativeSize,      // no file has a negative size
    LauncherFile,      // one of the launcher's own files, not the game's
};

const char* DescribeNameVerdict(NameVerdict verdict);

// Checks a listed name. Both the backslash and the slash count as separators,
// since the Windows file functions take either.
NameVerdict CheckListedName(const char* name);

// The suffix of the side file a file fetched afresh is written to.
constexpr char kSideFileSuffix[] = ".part";
// Beside the settings file: the game executable's digest as the last checked
// release named it.
constexpr char kReleaseRecordName[] = "VeltoBrask.release";

// The suffix of the small file beside a partial patch that says which version
// of the server's file it is part of.
constexpr char kResumeFileSuffix[] = ".resume";

// Whether a listed name is, or lies in a folder that is, one of the files the
// launcher itself owns in the game folder: at the top, the archive "main.cvf"
// (a patch of that name would be merged into itself, then deleted) and its
// journal, the launcher's executable, its logs, "Optimized.sfs", the copy
// "VeltoBrask.ini.new" a settings write makes, the release record and, as a
// folder, the settings file "VeltoBrask.ini"; at any depth, the side files of
// transfers ("<name>.part", "<name>.resume"). Names compare as Windows
// compares them: ASCII letters in either case, either slash, and the dots and
// spaces a component ends in dropped.
bool IsLauncherFile(const char* name, const char* launcherExecutable);

// A patch archive's name ends in the three characters "cvf" (lower case, no
// dot required).
bool IsPatchArchive(const char* name);

constexpr int kMaxVersionDigits = 9;

// All decimal digits of the whole name, directory part included, read as one
// number; 0 when there are none. At most kMaxVersionDigits digits count
// (CheckListedName refuses patch archives with more), so the result is never
// beyond 999999999.
std::int32_t PatchArchiveNumber(const char* name);

// The rule a downloaded file that is not a patch archive falls under, by
// name (first match wins; the tests are case-sensitive substrings).
enum class FileRule { GameExecutable, DataFile, SettingsFile, Plain };
FileRule RuleForFile(const char* name);

// The request path of a listed file: "/update/" and the name, with
// backslashes as slashes and every byte that is not a plain path character
// percent-encoded, so that the request names exactly that file (a "%", "#" or
// "?" would otherwise change what is asked for). False when out is too small.
bool BuildRequestPath(const char* listedName, char* out, std::size_t outSize);

// The name a listed file is shown with: what follows its last backslash, cut
// to 7 characters followed by "..." when it is longer.
void DisplayName(const char* listedName, char (&out)[16]);

}  // namespace quiv
