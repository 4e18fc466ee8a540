// cvftool's command line: the commands, their options and help, --version
// and the exit codes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CommandLine.h"
#include "Tool.h"

namespace cvftool {
namespace {

using quiv::tools::ExitCode;

const ExitCode kExitCodes[] = {
    {kDone, "done"},
    {kProblemsFound, "verify found problems (its last line says whether a merge would still take the archive as a patch)"},
    {kUsage, "bad command line"},
    {kNoArchive, "an archive cannot be opened or created (missing, not an archive, not readable, read-only for a change, "
                 "being changed by another program, or an interrupted change that cannot be rolled back)"},
    {kNotFound, "a path given is not in the archive"},
    {kHostFileError, "a local file or directory cannot be read or written, or is in the way (create and rebuild "
                     "never write over an existing file)"},
    {kArchiveFailed, "the archive operation failed (a full disk, a damaged entry, a failed merge, rebuild or replace)"},
    {kUnmergeable, "merge, verify -m: the archive cannot be merged as a patch (a merge would fail or store an entry "
                   "that cannot be read back whole)"},
    {kBadName, "a name cannot go into the archive or out of it: the game's code page (--codepage) cannot spell it, "
               "or the archive cannot hold it"},
    {kLooksSwapped, "merge: PATCH looks like a whole game archive and INTO like a patch (swapped?); --force merges "
                    "all the same"},
};

const char kOverview[] =
    "cvftool: builds and inspects game archives (\"SFILESYSTEM\" files such as main.cvf\n"
    "and the patch archives merged into it).\n"
    "\n"
    "usage: cvftool COMMAND [OPTIONS] ARGUMENTS     (cvftool COMMAND --help for one command)\n"
    "       cvftool --version\n"
    "\n"
    "  create ARCHIVE                 write a new, empty archive (not over an existing file)\n"
    "  ls [-l] [-R] ARCHIVE [DIR]     list a directory (default /); -l kinds and sizes,\n"
    "                                 -R every directory below it\n"
    "  cat ARCHIVE PATH               write a file's contents to standard output\n"
    "  add [-d DIR] [-f] [-L N] ARCHIVE PATH...\n"
    "                                 compress local files into directory DIR (default /);\n"
    "                                 a local directory is added with its whole tree under\n"
    "                                 its own name, or only its contents when written as\n"
    "                                 PATH/. ; -f replaces files that exist, -L sets the zlib\n"
    "                                 level 0-9 (default 9)\n"
    "  extract [-C OUTDIR] ARCHIVE [PATH...]\n"
    "                                 inflate files or whole directories into OUTDIR\n"
    "                                 (default .); without PATH the whole archive\n"
    "  rm ARCHIVE PATH...             remove files or directories (their space stays dead\n"
    "                                 until optimize)\n"
    "  mkdir ARCHIVE DIR...           make directories, with any missing parents\n"
    "  merge [-n] [--force] PATCH INTO\n"
    "                                 merge the patch archive PATCH into the archive INTO\n"
    "                                 (the game's main.cvf), as the launcher does\n"
    "  optimize ARCHIVE               rebuild ARCHIVE without dead space and replace it in\n"
    "                                 one step, once the rebuilt file is on the disk\n"
    "  rebuild ARCHIVE OUTPUT         write ARCHIVE without dead space to the new file OUTPUT\n"
    "  verify [-m] ARCHIVE            check every listing and inflate every file; -m checks\n"
    "                                 it as the launcher checks a patch\n"
    "\n"
    "Every command takes --codepage N: names in archives are in the game's code page N\n"
    "(default 949, the launcher's Korean code page); on the command line and in local\n"
    "files they are as this system spells them (UTF-8 on Linux, the ANSI code page on\n"
    "Windows). Archive paths use / (or \\) between names and compare letters A-Z without\n"
    "case. Commands that only read (ls, cat, extract, verify, rebuild, and the patch of a\n"
    "merge) open archives for reading only. Every change in place (add, rm, mkdir, merge)\n"
    "keeps a journal ARCHIVE.journal until it is complete; any command that opens an\n"
    "archive with a journal beside it first rolls back the change that was interrupted.\n"
    "Long work (add, merge, optimize, verify) shows its progress on standard error when\n"
    "that is a terminal.\n";

struct Command {
    const char* name;
    int (*run)(const Arguments&);
    const char* options;  // letters that take no value, then ':' and letters that do
    bool force;           // takes --force
    std::size_t minimum;
    std::size_t maximum;  // 0: no limit
    const char* help;     // usage, what it does, its arguments, an example
};

const Command kCommands[] = {
    {"create", Create, ":", false, 1, 1,
     "usage: cvftool create ARCHIVE\n"
     "\n"
     "Writes a new, empty archive (288 bytes). An existing file is never written over.\n"
     "\n"
     "  ARCHIVE   the new archive's local path\n"
     "\n"
     "example: cvftool create patch0347.cvf\n"},
    {"ls", List, "lR:", false, 1, 2,
     "usage: cvftool ls [-l] [-R] [--codepage N] ARCHIVE [DIR]\n"
     "\n"
     "Lists the entries of one directory of the archive, directories with a / after\n"
     "their names. The archive is opened for reading only.\n"
     "\n"
     "  -l        kind (f file, d directory), stored and unpacked size of each entry\n"
     "  -R        every directory below DIR too\n"
     "  ARCHIVE   the archive's local path\n"
     "  DIR       the directory in the archive (default /)\n"
     "\n"
     "example: cvftool ls -R -l main.cvf maps\n"},
    {"cat", Cat, ":", false, 2, 2,
     "usage: cvftool cat [--codepage N] ARCHIVE PATH\n"
     "\n"
     "Writes the inflated contents of one file of the archive to standard output. The\n"
     "archive is opened for reading only.\n"
     "\n"
     "  ARCHIVE   the archive's local path\n"
     "  PATH      the file in the archive\n"
     "\n"
     "example: cvftool cat main.cvf UpdaterMsg.dat\n"},
    {"add", Add, "f:dL", false, 2, 0,
     "usage: cvftool add [-d DIR] [-f] [-L N] [--codepage N] ARCHIVE PATH...\n"
     "\n"
     "Compresses local files into the archive. Every name is checked first (it must be\n"
     "one the game's code page can spell and the archive can hold): nothing is written\n"
     "when one is not.\n"
     "\n"
     "  -d DIR    the directory in the archive to add to (default /), made when missing\n"
     "  -f        replace files of the same name (without it they are refused)\n"
     "  -L N      zlib compression level 0 to 9 (default 9)\n"
     "  ARCHIVE   the archive's local path\n"
     "  PATH      a local file, or a local directory added with its whole tree under its\n"
     "            own name; PATH/. adds only the directory's contents\n"
     "\n"
     "example: cvftool add -d maps patch0347.cvf new-maps/.\n"},
    {"extract", Extract, ":C", false, 1, 0,
     "usage: cvftool extract [-C OUTDIR] [--codepage N] ARCHIVE [PATH...]\n"
     "\n"
     "Inflates files or whole directories of the archive into local files, named as this\n"
     "system spells the names. The archive is opened for reading only.\n"
     "\n"
     "  -C OUTDIR the local directory to write into (default .), made when missing\n"
     "  ARCHIVE   the archive's local path\n"
     "  PATH      a file or directory in the archive (default: the whole archive)\n"
     "\n"
     "example: cvftool extract -C unpacked main.cvf maps UpdaterMsg.dat\n"},
    {"rm", RemoveEntries, ":", false, 2, 0,
     "usage: cvftool rm [--codepage N] ARCHIVE PATH...\n"
     "\n"
     "Removes files or whole directories from the archive. Their space stays in the file\n"
     "as dead space until optimize.\n"
     "\n"
     "  ARCHIVE   the archive's local path\n"
     "  PATH      a file or directory in the archive\n"
     "\n"
     "example: cvftool rm main.cvf maps/old.map\n"},
    {"mkdir", MakeDirectories, ":", false, 2, 0,
     "usage: cvftool mkdir [--codepage N] ARCHIVE DIR...\n"
     "\n"
     "Makes directories in the archive, with any missing parents.\n"
     "\n"
     "  ARCHIVE   the archive's local path\n"
     "  DIR       a directory path in the archive\n"
     "\n"
     "example: cvftool mkdir patch0347.cvf maps/desert sounds\n"},
    {"merge", Merge, "n:", true, 2, 2,
     "usage: cvftool merge [-n] [--force] PATCH INTO\n"
     "\n"
     "Merges the patch archive PATCH into the archive INTO, as the launcher merges a\n"
     "downloaded patch into main.cvf: files of PATCH replace the files of the same name\n"
     "in INTO, directories merge. PATCH is checked first (as verify -m) and refused when\n"
     "the merge would harm; PATCH is only read, INTO is changed. Says what went into what.\n"
     "\n"
     "  -n        merge without the check, copying stored bytes as they are\n"
     "  --force   merge although PATCH looks like a whole game archive (it holds the\n"
     "            launcher's text tables) and INTO like a patch (it lacks them, or is a\n"
     "            small fraction of PATCH's size): the two seem given in the wrong order\n"
     "  PATCH     the patch archive, the source\n"
     "  INTO      the archive merged into, the target; it must exist\n"
     "\n"
     "example: cvftool merge patch0347.cvf main.cvf\n"},
    {"optimize", Optimize, ":", false, 1, 1,
     "usage: cvftool optimize ARCHIVE\n"
     "\n"
     "Rebuilds the archive without dead space into ARCHIVE.optimizing and puts it in the\n"
     "archive's place once it is whole and on the disk, as the launcher's optimise\n"
     "command does.\n"
     "\n"
     "  ARCHIVE   the archive's local path\n"
     "\n"
     "example: cvftool optimize main.cvf\n"},
    {"rebuild", Rebuild, ":", false, 2, 2,
     "usage: cvftool rebuild ARCHIVE OUTPUT\n"
     "\n"
     "Writes the archive's live tree, without dead space, into the new file OUTPUT.\n"
     "ARCHIVE is opened for reading only.\n"
     "\n"
     "  ARCHIVE   the archive's local path\n"
     "  OUTPUT    the new archive's local path (never written over)\n"
     "\n"
     "example: cvftool rebuild main.cvf main-compact.cvf\n"},
    {"verify", Verify, "m:", false, 1, 1,
     "usage: cvftool verify [-m] ARCHIVE\n"
     "\n"
     "Walks every listing and inflates every file, checking sizes and zlib trailers;\n"
     "prints each problem, and whether a merge would still take the archive as a patch.\n"
     "The archive is opened for reading only.\n"
     "\n"
     "  -m        check it as the launcher checks a patch: list what a merge skips or\n"
     "            ignores, fail only on what would fail the merge or store an unreadable\n"
     "            entry, and tell how many bytes a merge appends at most\n"
     "  ARCHIVE   the archive's local path\n"
     "\n"
     "example: cvftool verify -m patch0347.cvf\n"},
};

std::string ExitCodeTable() { return quiv::tools::FormatExitCodes(kExitCodes, sizeof kExitCodes / sizeof kExitCodes[0]); }

int Usage(const std::string& message, const char* command = nullptr) {
    Complain(message + (command ? std::string(" (see cvftool ") + command + " --help)" : " (see cvftool --help)"));
    return kUsage;
}

bool TakesValue(const Command& command, char letter) {
    const char* colon = std::strchr(command.options, ':');
    return colon != nullptr && std::strchr(colon + 1, letter) != nullptr;
}

// Accepts a letter only if it stands before the colon. A colon typed as an option fails here, as
// it is not before itself, and fails in TakesValue, which searches behind it.
bool IsFlag(const Command& command, char letter) {
    const char* colon = std::strchr(command.options, ':');
    const char* found = std::strchr(command.options, letter);
    return found != nullptr && (colon == nullptr || found < colon);
}

int ApplyOption(const Command& command, char letter, const char* value, Arguments& args) {
    switch (letter) {
    case 'l': args.longListing = true; break;
    case 'R': args.recursive = true; break;
    case 'f': args.replace = true; break;
    case 'm': args.mergeable = true; break;
    case 'n': args.unchecked = true; break;
    case 'd': args.archiveDir = value; break;
    case 'C': args.outputDir = value; break;
    case 'L': {
        char* end = nullptr;
        const long level = std::strtol(value, &end, 10);
        if (*value == '\0' || *end != '\0' || level < 0 || level > 9) {
            return Usage(std::string("the zlib level must be 0 to 9, not ") + value, command.name);
        }
        args.level = static_cast<int>(level);
        break;
    }
    default: return Usage(std::string("unknown option -") + letter + " for " + command.name, command.name);
    }
    return kDone;
}

void PrintCommandHelp(const Command& command) {
    std::printf("%s\n%s", command.help, ExitCodeTable().c_str());
}

// A long option of a command: --codepage N, --codepage=N, --force. Returns
// kDone, or the exit code of a usage error; `i` moves past a separate value.
int ApplyLongOption(const Command& command, int argc, char** argv, int& i, Arguments& args) {
    const std::string arg = argv[i];
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (name == "--force" && command.force && equals == std::string::npos) {
        args.force = true;
        return kDone;
    }
    if (name == "--codepage") {
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return Usage("--codepage needs a value", command.name);
        }
        std::string error;
        if (!quiv::tools::ParseCodePage(value, args.codePage, error)) return Usage(error, command.name);
        return kDone;
    }
    return Usage("unknown option " + name + " for " + command.name, command.name);
}

}  // namespace

int Run(int argc, char** argv) {
    if (argc < 2) return Usage("no command given");
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        if (name == "help" && argc > 2) {
            for (const Command& candidate : kCommands)
                if (candidate.name == std::string(argv[2])) {
                    PrintCommandHelp(candidate);
                    return kDone;
                }
            return Usage("unknown command \"" + std::string(argv[2]) + "\"");
        }
        std::printf("%s\n%s", kOverview, ExitCodeTable().c_str());
        return kDone;
    }
    if (name == "--version") {
        std::printf("%s\n", quiv::tools::VersionLine("cvftool").c_str());
        return kDone;
    }
    const Command* command = nullptr;
    for (const Command& candidate : kCommands) {
        if (name == candidate.name) command = &candidate;
    }
    if (command == nullptr) return Usage("unknown command \"" + name + "\"");

    Arguments args;
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
            args.positional.emplace_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            optionsEnded = true;
            continue;
        }
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            PrintCommandHelp(*command);
            return kDone;
        }
        if (arg[1] == '-') {
            const int status = ApplyLongOption(*command, argc, argv, i, args);
            if (status != kDone) return status;
            continue;
        }
        for (const char* letter = arg + 1; *letter != '\0'; ++letter) {
            if (IsFlag(*command, *letter)) {
                const int status = ApplyOption(*command, *letter, nullptr, args);
                if (status != kDone) return status;
            } else if (TakesValue(*command, *letter)) {
                const char* value = letter[1] != '\0' ? letter + 1 : (i + 1 < argc ? argv[++i] : nullptr);
                if (value == nullptr) return Usage(std::string("option -") + *letter + " needs a value", command->name);
                const int status = ApplyOption(*command, *letter, value, args);
                if (status != kDone) return status;
                break;
            } else {
                return Usage(std::string("unknown option -") + *letter + " for " + command->name, command->name);
            }
        }
    }
    if (args.positional.size() < command->minimum ||
        (command->maximum != 0 && args.positional.size() > command->maximum)) {
        return Usage(std::string("wrong number of arguments for ") + command->name, command->name);
    }
    if (!OpenNames(args.codePage)) return kUsage;
    return command->run(args);
}

}  // namespace cvftool

int main(int argc, char** argv) { return cvftool::Run(argc, argv); }
