/*
 * Turns the manifest text into releases with their entries, and picks from them the list a
 * launcher gets. LoadManifest reads the file and hands its text and directory to ParseManifest,
 * which goes line by line, then looks up the sizes that were not given, then settles the offered
 * version. AnswerFor works on the finished manifest alone and touches no files. The first error
 * ends the parse and leaves the manifest partly filled, so it is of use only after a true result.
 */
#include "Manifest.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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
    // Sizes wait until all lines are read, because a later "files" line can still change the
    // directory. Positions are kept instead of pointers, since the vectors may move their elements
    // as they grow.
    std::vector<PendingSize> pending;
    auto fail = [&](const std::string& message) {
        error = "line " + std::to_string(number) + ": " + message;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        // The cut comes before the split into words, so a value cannot contain a '#'.
        if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string key, value, extra, more;
        if (!(words >> key)) continue;
        // Words that are not there leave their strings empty. The fourth is read only to notice a
        // surplus, so a name with a space in it does not work: "file a b 12" fails.
        words >> value >> extra >> more;
        if (value.empty()) return fail("\"" + key + "\" needs a value");
        if (!more.empty() || (!extra.empty() && key != "file")) return fail("too many values");
        std::int32_t n = 0;
        if (key == "version") {
            if (!ParseNumber(value, n)) return fail("version is not a number");
            manifest.offeredVersion = n;
            versionGiven = true;
        } else if (key == "http-host") {
            if (value.size() >= kHttpHostSize) return fail("http-host is longer than 39 characters");
            manifest.httpHost = value;
        } else if (key == "http-port") {
            if (!ParseNumber(value, n)) return fail("http-port is not a number");
            manifest.httpPort = n;
        } else if (key == "files") {
            manifest.filesDirectory = JoinPath(directory, value);
        } else if (key == "refuse-below") {
            if (!ParseNumber(value, n)) return fail("refuse-below is not a number");
            manifest.refuses = true;
            manifest.refuseBelow = n;
        } else if (key == "release") {
            if (!ParseNumber(value, n)) return fail("release is not a number");
            // An equal version is refused too. The rising order makes the last release the
            // highest, which the default for the offered version relies on.
            if (!manifest.releases.empty() && n <= manifest.releases.back().version)
                return fail("releases must come in rising order");
            manifest.releases.push_back(Release{n, {}});
        } else if (key == "file" || key == "marker") {
            if (manifest.releases.empty()) return fail("\"" + key + "\" before the first release");
            if (value.size() >= kFileNameSize) return fail("name is longer than 79 characters");
            ManifestEntry entry{value, 0};
            if (key == "file") {
                if (!extra.empty()) {
                    if (!ParseNumber(extra, entry.size)) return fail("size is not a number");
                } else {
                    pending.push_back({manifest.releases.size() - 1, manifest.releases.back().entries.size(), number});
                }
            }
            // A name that launchers refuse is still listed; it earns a warning and does not fail
            // the manifest.
            const NameVerdict verdict = CheckListedName(value.c_str());
            if (verdict != NameVerdict::Accepted)
                manifest.warnings.push_back("line " + std::to_string(number) + ": launchers refuse \"" + value +
                                            "\" (" + DescribeNameVerdict(verdict) + ")");
            manifest.releases.back().entries.push_back(entry);
        } else {
            return fail("unknown key \"" + key + "\"");
        }
    }
    if (manifest.httpHost.empty()) {
        number = 0;
        return fail("no http-host");
    }
    for (const PendingSize& p : pending) {
        ManifestEntry& entry = manifest.releases[p.release].entries[p.entry];
        struct stat info;
        const std::string path = LocalFile(manifest.filesDirectory, entry.name);
        // Makes fail name the entry's own line; number still holds the last line read.
        number = p.line;
        if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return fail("no file " + path);
        // Has to come before the cast to 32 bits, which could not hold a larger size.
        if (info.st_size > INT32_MAX) return fail(path + " is 2 GiB or larger");
        if (info.st_size == 0) return fail(path + " is empty (an empty entry would be a version marker)");
        entry.size = static_cast<std::int32_t>(info.st_size);
    }
    if (!versionGiven && !manifest.releases.empty()) manifest.offeredVersion = manifest.releases.back().version;
    return true;
}

bool LoadManifest(const std::string& path, Manifest& manifest, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    const std::size_t slash = path.rfind('/');
    // "conf/manifest.txt" gives "conf", "/manifest.txt" gives "/", and a bare name gives ".".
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
