/*
 * Turns a command line into one call of an archive command. Run looks the command up in kCommands,
 * sorts the remaining words into options and positional arguments, checks how many there are and
 * hands the filled Arguments to the command's function. What that function returns becomes the
 * exit code of the process. Option letters are checked against the command's own row before
 * ApplyOption stores them, so a letter works only where the table lists it. Mistakes found here
 * end in Usage before the command has started.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Tool.h"

namespace cvftool {
namespace {

// Commands, option letters and argument counts are repeated here by hand from kCommands, so a
// change in the table needs the same change in this text.
const char kHelp[] =
    "cvftool: builds and inspects game archives (\"SFILESYSTEM\" files such as main.cvf\n"
    "and the patch archives merged into it).\n"
    "\n"
    "usage: cvftool COMMAND [OPTIONS] ARGUMENTS\n"
    "\n"
    "  create ARCHIVE                 write a new, empty archive (not over an existing file)\n"
    "  ls [-l] [-R] ARCHIVE [DIR]     list a directory (default /); -l kinds and sizes,\n"
    "                                 -R every directory below it\n"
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
    "  merge [-n] PATCH INTO          merge the patch archive PATCH into the archive INTO,\n"
    "                                 as the launcher does: the patch is checked first (as\n"
    "                                 verify -m) and refused when it would harm, then files\n"
    "                                 replace files of the same name, directories merge;\n"
    "                                 -n merges without the check, copying stored bytes as\n"
    "                                 they are\n"
    "  optimize ARCHIVE               rebuild ARCHIVE without dead space and replace it in\n"
    "                                 one step, once the rebuilt file is on the disk\n"
    "  rebuild ARCHIVE OUTPUT         write ARCHIVE without dead space to the new file OUTPUT\n"
    "  verify [-m] ARCHIVE            walk every listing, inflate every file, check sizes\n"
    "                                 and zlib trailers; print each problem, and whether a\n"
    "                                 merge would still take the archive as a patch;\n"
    "                                 -m checks it as the launcher checks a patch: lists\n"
    "                                 what a merge skips or ignores, fails only on what\n"
    "                                 would fail the merge or store an unreadable entry,\n"
    "                                 and tells how many bytes a merge appends at most\n"
    "  --help                         this text\n"
    "\n"
    "Archive paths use / (or \\) between names and compare letters A-Z without case.\n"
    "Every change in place (add, rm, mkdir, merge) keeps a journal ARCHIVE.journal\n"
    "until it is complete; any command that opens an archive with a journal beside it\n"
    "first rolls back the change that was interrupted.\n"
    "\n"
    "exit codes:\n"
    "  0  done\n"
    "  1  verify found problems (its last line tells whether a merge would still take\n"
    "     the archive as a patch)\n"
    "  2  bad command line\n"
    "  3  an archive cannot be opened or created (missing, not an archive, read-only,\n"
    "     being changed by another program, or an interrupted change that cannot be\n"
    "     rolled back)\n"
    "  4  a path given is not in the archive\n"
    "  5  a local file or directory cannot be read or written\n"
    "  6  the archive operation failed (a full disk, a damaged entry, a failed merge,\n"
    "     rebuild or replace)\n"
    "  7  verify -m, merge: the archive cannot be merged as a patch (a merge would\n"
    "     fail or store an entry that cannot be read back whole)\n";

// One row per command. The limits count positional arguments with the archive among them: ls has 1
// and 2, the archive and an optional directory.
struct Command {
    const char* name;
    int (*run)(const Arguments&);
    const char* options;  // letters that take no value, then ':' and letters that do
    std::size_t minimum;
    std::size_t maximum;  // 0: no limit
};

// In "f:dL" f stands alone while d and L need a value; "lR:" has two plain letters and ":" none.
// The colon must stay even when nothing follows it, since TakesValue finds no letters without it.
const Command kCommands[] = {
    {"create", Create, ":", 1, 1},
    {"ls", List, "lR:", 1, 2},
    {"add", Add, "f:dL", 2, 0},
    {"extract", Extract, ":C", 1, 0},
    {"rm", RemoveEntries, ":", 2, 0},
    {"mkdir", MakeDirectories, ":", 2, 0},
    {"merge", Merge, "n:", 2, 2},
    {"optimize", Optimize, ":", 1, 1},
    {"rebuild", Rebuild, ":", 2, 2},
    {"verify", Verify, "m:", 1, 1},
};

// Returns the exit code, so a caller can report and leave in one statement.
int Usage(const std::string& message) {
    Complain(message + " (see cvftool --help)");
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

// Expects a letter already accepted by IsFlag or TakesValue. For a plain letter value is null, so
// those cases must not read it. When an option is repeated, the last value stays.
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
        // The whole value must be a number: "9x" leaves end at the x and is refused. An empty
        // value would convert to 0 and needs its own test. A number too large for long comes back
        // as the largest long and fails the range.
        if (*value == '\0' || *end != '\0' || level < 0 || level > 9) {
            return Usage(std::string("the zlib level must be 0 to 9, not ") + value);
        }
        args.level = static_cast<int>(level);
        break;
    }
    // Run has already refused letters outside the command's row, so this is reached only when the
    // table lists a letter that has no case above.
    default: return Usage(std::string("unknown option -") + letter + " for " + command.name);
    }
    return kDone;
}

}  // namespace

int Run(int argc, char** argv) {
    if (argc < 2) return Usage("no command given");
    const std::string name = argv[1];
    // -h and help count only in place of the command; later on, -h is an unknown option and help a
    // plain argument.
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(kHelp, stdout);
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
        // Options and arguments may be mixed in any order. A lone "-" is an argument, and after
        // "--" so is every word, which lets a file name begin with a dash.
        if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
            args.positional.emplace_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            optionsEnded = true;
            continue;
        }
        // Wins over a wrong argument count, which is checked later, but not over a bad option
        // standing before it.
        if (std::strcmp(arg, "--help") == 0) {
            std::fputs(kHelp, stdout);
            return kDone;
        }
        // Letters may share a dash: "-lR" sets both. In "-fd maps" f is applied first, then d
        // takes "maps".
        for (const char* letter = arg + 1; *letter != '\0'; ++letter) {
            if (IsFlag(*command, *letter)) {
                const int status = ApplyOption(*command, *letter, nullptr, args);
                if (status != kDone) return status;
            } else if (TakesValue(*command, *letter)) {
                // The value is the rest of the word, as in "-L9", or else the whole next word, as
                // in "-L 9". Advancing i keeps that word from being read again as an argument. It
                // is taken even when it begins with a dash.
                const char* value = letter[1] != '\0' ? letter + 1 : (i + 1 < argc ? argv[++i] : nullptr);
                if (value == nullptr) return Usage(std::string("option -") + *letter + " needs a value");
                const int status = ApplyOption(*command, *letter, value, args);
                if (status != kDone) return status;
                // The rest of the word was the value, so its characters must not be read as
                // further letters.
                break;
            } else {
                return Usage(std::string("unknown option -") + *letter + " for " + command->name);
            }
        }
    }
    // Can be judged only after the loop, when option values have been told apart from arguments.
    // From here on, the command can index positional up to its minimum without a check.
    if (args.positional.size() < command->minimum ||
        (command->maximum != 0 && args.positional.size() > command->maximum)) {
        return Usage(std::string("wrong number of arguments for ") + command->name);
    }
    return command->run(args);
}

}  // namespace cvftool

int main(int argc, char** argv) { return cvftool::Run(argc, argv); }
