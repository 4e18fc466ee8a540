/*
 * Converts a header-less settings file to the current layout. The old lines are read into memory,
 * the new content is written to a ".new" file beside it, and only a complete, flushed file
 * replaces the original.
 */
#include "core/SettingsFile.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/FileReplace.h"

namespace quiv {
namespace {

constexpr std::size_t kKeptLines = 13;

// Reads up to `count` whole lines, line feeds kept.
std::vector<std::string> ReadLines(std::FILE* file, std::size_t count) {
    std::vector<std::string> lines;
    std::string line;
    int c;
    while (lines.size() < count && (c = std::fgetc(file)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        }
    }
    // A last line without a line feed still counts as a line; WriteLine adds the feed later.
    if (!line.empty() && lines.size() < count) lines.push_back(line);
    return lines;
}

bool WriteLine(std::FILE* file, const std::string& line) {
    if (std::fputs(line.c_str(), file) < 0) return false;
    // An empty string writes nothing at all, so a missing slot leaves no blank line.
    if (!line.empty() && line.back() != '\n' && std::fputc('\n', file) == EOF) return false;
    return true;
}

}  // namespace

MigrationResult MigrateHeaderlessSettings(const char* path, const char* lip, const char* web) {
    std::FILE* in = std::fopen(path, "rt");
    if (in == nullptr) return MigrationResult::Missing;
    const std::vector<std::string> lines = ReadLines(in, kKeptLines);
    const bool readError = std::ferror(in) != 0;
    std::fclose(in);
    if (readError) return MigrationResult::Failed;

    const std::string newPath = std::string(path) + ".new";
    std::FILE* out = std::fopen(newPath.c_str(), "wt");
    if (out == nullptr) return MigrationResult::Failed;

    auto slot = [&lines](std::size_t i) { return i < lines.size() ? lines[i] : std::string(); };
    bool ok = WriteLine(out, "[QUIV]");
    for (std::size_t i = 0; i < 9 && ok; ++i) ok = WriteLine(out, slot(i));
    ok = ok && WriteLine(out, std::string("LIP=") + lip);
    ok = ok && WriteLine(out, slot(10));
    ok = ok && WriteLine(out, std::string("WEB=") + web);
    ok = ok && WriteLine(out, slot(12));
    // The data must reach the disk before the replacement, or a power loss could leave the new
    // name on incomplete content.
    ok = ok && std::fflush(out) == 0 && FlushToDisk(out);
    // fclose stands first so that the file is closed even when an earlier step failed.
    ok = (std::fclose(out) == 0) && ok;
    if (ok) ok = ReplaceFileAtomically(newPath.c_str(), path);
    if (!ok) {
        std::remove(newPath.c_str());
        return MigrationResult::Failed;
    }
    return MigrationResult::Migrated;
}

}  // namespace quiv
