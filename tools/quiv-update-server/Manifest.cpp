#include "Manifest.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "update/ListedNames.h"
#include "update/UpdateMessages.h"

namespace quiv::server {
namespace {

// Takes the whole text or nothing: "12x" stops strtoll at the x and fails, and value is then left
// as it was. The empty text needs its own test, since strtoll would give 0 for it with end on the
// terminator.
bool ParseNumber(const std::string& text, std::int32_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise count as this one's.
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    value = static_cast<std::int32_t>(parsed);
    return true;
}

std::string JoinPath(const std::string& directory, const std::string& path) {
    // An absolute path stands as it is; "update" under "/srv/quiv" becomes "/srv/quiv/update".
    if (path.empty() || path[0] == '/' || directory.empty()) return path;
    return directory + "/" + path;
}

// The file of a listed name under the files directory (backslashes are the
// launcher's separators).
std::string LocalFile(const std::string& filesDirectory, const std::string& name) {
    std::string relative = name;
    for (char& c : relative)
        if (c == '\\') c = '/';
    return JoinPath(filesDirectory, relative);
}

}  // namespace

bool ParseManifest(const std::string& text, const std::string& directory, Manifest& manifest, std::string& error) {
    manifest = Manifest();
    manifest.filesDirectory = directory;
    bool versionGiven = false;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    struct PendingSize {
        std::size_t release, entry;
        int line;
    };
    std::vector<PendingSize> pending;
    // Every error names the line, what was found there and what was expected.
    auto fail = [&](const std::string& found, const std::string& expected) {
        error = "line " + std::to_string(number) + ": found " + found + ", expected " + expected;
        return false;
    };
    auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    const std::string kWhole = "a whole number from -2147483648 to 2147483647";
    while (std::getline(lines, line)) {
        ++number;
        if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string key, value, extra, more;
        if (!(words >> key)) continue;
        words >> value >> extra >> more;
        const bool known = key == "version" || key == "http-host" || key == "http-port" || key == "files" ||
                           key == "refuse-below" || key == "release" || key == "file" || key == "marker";
        if (!known)
            return fail("the key " + quoted(key),
                        "one of version, http-host, http-port, files, refuse-below, release, file, marker");
        const std::string form = key == "file"      ? "file NAME [SIZE]"
                                 : key == "marker"  ? "marker NAME"
                                 : key == "release" ? "release VERSION"
                                                    : key + " VALUE";
        if (value.empty()) return fail(quoted(key) + " without a value", form);
        if (!more.empty() || (!extra.empty() && key != "file")) {
            std::string all = key + " " + value + " " + extra;
            for (std::string word = more; !word.empty(); word.clear(), words >> word) all += " " + word;
            return fail(quoted(all) + " (too many values)", form);
        }
        std::int32_t n = 0;
        if (key == "version") {
            if (!ParseNumber(value, n)) return fail("version " + quoted(value), kWhole);
            manifest.offeredVersion = n;
            versionGiven = true;
        } else if (key == "http-host") {
            if (value.size() >= kHttpHostSize)
                return fail("an http-host of " + std::to_string(value.size()) + " characters",
                            "at most " + std::to_string(kHttpHostSize - 1));
            manifest.httpHost = value;
        } else if (key == "http-port") {
            if (!ParseNumber(value, n)) return fail("http-port " + quoted(value), kWhole + " (a port: 1 to 65535)");
            manifest.httpPort = n;
        } else if (key == "files") {
            manifest.filesDirectory = JoinPath(directory, value);
        } else if (key == "refuse-below") {
            if (!ParseNumber(value, n)) return fail("refuse-below " + quoted(value), kWhole);
            manifest.refuses = true;
            manifest.refuseBelow = n;
        } else if (key == "release") {
            if (!ParseNumber(value, n)) return fail("release " + quoted(value), kWhole);
            if (!manifest.releases.empty() && n <= manifest.releases.back().version)
                return fail("release " + std::to_string(n) + " after release " +
                                std::to_string(manifest.releases.back().version),
                            "releases in rising order");
            manifest.releases.push_back(Release{n, {}});
        } else if (key == "file" || key == "marker") {
            if (manifest.releases.empty()) return fail(quoted(key) + " before any release", "a \"release N\" line first");
            if (value.size() >= kFileNameSize)
                return fail("a name of " + std::to_string(value.size()) + " characters",
                            "at most " + std::to_string(kFileNameSize - 1));
            ManifestEntry entry{value, 0};
            if (key == "file") {
                if (!extra.empty()) {
                    // 0 would make the entry a version marker for the launchers.
                    if (!ParseNumber(extra, entry.size) || entry.size < 1)
                        return fail("the size " + quoted(extra), "a size in bytes from 1 to 2147483647");
                } else {
                    pending.push_back({manifest.releases.size() - 1, manifest.releases.back().entries.size(), number});
                }
            }
            const NameVerdict verdict = CheckListedName(value.c_str());
            if (verdict != NameVerdict::Accepted)
                manifest.warnings.push_back("line " + std::to_string(number) + ": launchers refuse \"" + value +
                                            "\" (" + DescribeNameVerdict(verdict) + ")");
            manifest.releases.back().entries.push_back(entry);
        }
    }
    if (manifest.httpHost.empty())
        return fail("the end of the manifest without an http-host line", "one (http-host NAME-OR-ADDRESS)");
    for (const PendingSize& p : pending) {
        ManifestEntry& entry = manifest.releases[p.release].entries[p.entry];
        struct stat info;
        const std::string path = LocalFile(manifest.filesDirectory, entry.name);
        number = p.line;
        if (stat(path.c_str(), &info) != 0)
            return fail("no file " + path + " (" + std::strerror(errno) + ")",
                        "the file there, or its size on the line (file NAME SIZE)");
        if (!S_ISREG(info.st_mode)) return fail(path + ", which is not a file", "a file");
        if (info.st_size > INT32_MAX)
            return fail(path + " of " + std::to_string(info.st_size) + " bytes", "at most 2147483647 bytes");
        if (info.st_size == 0)
            return fail(path + " empty", "at least one byte (an entry of size 0 is a version marker: marker NAME)");
        entry.size = static_cast<std::int32_t>(info.st_size);
    }
    if (!versionGiven && !manifest.releases.empty()) manifest.offeredVersion = manifest.releases.back().version;
    return true;
}

bool LoadManifest(const std::string& path, Manifest& manifest, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    if (!ParseManifest(text.str(), directory, manifest, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

// The entries point into manifest, which must outlive the answer and stay unchanged meanwhile.
// Refusal is tested first, so it also applies to a launcher that is already at the offered
// version.
Answer AnswerFor(const Manifest& manifest, std::int32_t installedVersion) {
    Answer answer;
    if (manifest.refuses && installedVersion < manifest.refuseBelow) {
        answer.fileCount = kFileCountRefused;
        return answer;
    }
    if (installedVersion >= manifest.offeredVersion) return answer;
    for (const Release& release : manifest.releases) {
        // With releases 345, 346 and 347 and 346 on offer, a launcher at 344 gets the entries of
        // 345 and 346; 347 is held back until it is offered.
        if (release.version <= installedVersion || release.version > manifest.offeredVersion) continue;
        for (const ManifestEntry& entry : release.entries) answer.entries.push_back(&entry);
    }
    // A count that would read as "refused" cannot be sent as a list.
    if (answer.entries.size() >= static_cast<std::size_t>(kFileCountRefused)) answer.entries.clear();
    answer.fileCount = static_cast<std::int32_t>(answer.entries.size());
    return answer;
}

}  // namespace quiv::server
