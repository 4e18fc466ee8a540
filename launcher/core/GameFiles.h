#pragma once
// The names of the game's and the launcher's files in the game folder, one
// spelling each. Windows and Wine find a file whatever the letter case, but a
// file the launcher makes keeps the case it was made with, and the game's
// tools on a case-sensitive system (cvftool on Linux) look for these
// spellings. Log lines that name a file keep the text the game's tools
// expect; they are written out where they are logged.

namespace quiv::files {

// The resource archive the patches are merged into.
constexpr char kArchive[] = "main.cvf";
// Its rollback journal while a change runs: the archive's own name and
// ".journal" (ArchiveJournal::PathFor), so made only through kArchive.
constexpr char kArchiveJournal[] = "main.cvf.journal";
// What the archive is rebuilt into before it replaces main.cvf.
constexpr char kOptimizedArchive[] = "Optimized.sfs";
// The game's executable, started with the tokens.
constexpr char kGameExecutable[] = "_____Brask.exe";
// The game's data file, which a listed "...VeltoBrask.dat" replaces.
constexpr char kDataFile[] = "VeltoBrask.dat";
// The launcher's log.
constexpr char kLog[] = "QuivLauncher.log";
// The launcher's executable as shipped; the running one may be renamed.
constexpr char kLauncherExecutable[] = "QuivUpdater.exe";

}  // namespace quiv::files
