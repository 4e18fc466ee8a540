#include "update/ListedNames.h"

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>

namespace quiv {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Windows folds the letters of names; of the bytes a name in an ANSI code
// page holds, only ASCII letters fold onto the ASCII names compared here.
// Explicit, so that no C library locale can fold other bytes.
char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringCase(const char* a, std::size_t length, const char* b) {
    if (std::strlen(b) != length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

// CON, PRN, AUX, NUL, COM0-9, LPT0-9, also with any extension ("nul.txt") and
// with spaces or dots before it ("CON .txt"), which Windows drops, name the
// devices rather than files in the directory. Windows also takes the
// superscript digits after COM and LPT; any character outside ASCII there
// (one to three bytes in the ANSI code pages and UTF-8) is refused with them.
bool IsDeviceName(const char* component, std::size_t length) {
    const char* dot = static_cast<const char*>(std::memchr(component, '.', length));
    // The stem ends at the first dot, not the last: "nul.tar.gz" gives "nul" and is refused.
    std::size_t stem = dot ? static_cast<std::size_t>(dot - component) : length;
    while (stem > 0 && (component[stem - 1] == ' ' || component[stem - 1] == '.')) --stem;
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"})
        if (EqualsIgnoringCase(component, stem, device)) return true;
    // The length test comes first because the comparisons read three characters. It also lets a
    // bare "COM" through as an ordinary name.
    if (stem < 4 || !(EqualsIgnoringCase(component, 3, "COM") || EqualsIgnoringCase(component, 3, "LPT")))
        return false;
    if (stem == 4 && component[3] >= '0' && component[3] <= '9') return true;
    if (stem > 6) return false;
    // Four to six bytes remain possible here. "COM10" has an ASCII digit after the letters, so it
    // is an ordinary name; only a tail wholly outside ASCII is refused.
    for (std::size_t i = 3; i < stem; ++i)
        if (static_cast<unsigned char>(component[i]) < 0x80) return false;
    return true;
}

// "PROGRA~1": the form of the 8.3 names Windows gives long names, under which
// a name could reach a file it does not spell out.
bool IsShortNameAlias(const char* component, std::size_t length) {
    // Adding to i rather than subtracting from length keeps the look-ahead inside the component
    // and is right for length 0 too. "save~old" passes, "save~2old" does not.
    for (std::size_t i = 0; i + 1 < length; ++i)
        if (component[i] == '~' && component[i + 1] >= '0' && component[i + 1] <= '9') return true;
    return false;
}

bool EndsWithIgnoringCase(const char* text, std::size_t length, const char* suffix) {
    const std::size_t suffixLength = std::strlen(suffix);
    return length >= suffixLength && EqualsIgnoringCase(text + length - suffixLength, suffixLength, suffix);
}

// Files of the launcher's own at the top of the game folder. The settings
// file "VeltoBrask.ini" is a listed name the launcher accepts as a file; only
// a folder of that name is its own (it would stand in the file's place).
constexpr const char* kOwnFilesAtTop[] = {"main.cvf",         "main.cvf.journal", "Optimized.sfs",
                                          "QuivLauncher.log", "exception.log",    "VeltoBrask.ini.new",
                                          kReleaseRecordName};
constexpr char kSettingsFileName[] = "VeltoBrask.ini";

// Whether one component of a listed name is the launcher's own: `top` when it
// lies at the top of the game folder, `folder` when more of the name follows.
bool IsOwnComponent(const char* component, std::size_t length, bool top, bool folder, const char* launcherExecutable) {
    // Windows drops the dots and spaces a name ends in: "main.cvf. " opens main.cvf.
    while (length > 0 && (component[length - 1] == '.' || component[length - 1] == ' ')) --length;
    // The side files of transfers lie beside the files they are for, at any
    // depth; a folder of such a name stands in the way of one.
    for (const char* suffix : {kSideFileSuffix, kResumeFileSuffix})
        if (EndsWithIgnoringCase(component, length, suffix)) return true;
    if (!top) return false;
    for (const char* own : kOwnFilesAtTop)
        if (EqualsIgnoringCase(component, length, own)) return true;
    if (launcherExecutable != nullptr && EqualsIgnoringCase(component, length, launcherExecutable)) return true;
    return folder && EqualsIgnoringCase(component, length, kSettingsFileName);
}

NameVerdict CheckComponent(const char* component, std::size_t length) {
    if (length == 0) return NameVerdict::EmptyComponent;
    // Tested before the trailing dot below, which would otherwise claim "." and ".." under the
    // wrong verdict. "..." does fall through to that test.
    if ((length == 1 && component[0] == '.') || (length == 2 && component[0] == '.' && component[1] == '.'))
        return NameVerdict::DotComponent;
    const char last = component[length - 1];
    if (last == '.' || last == ' ') return NameVerdict::TrailingDotOrSpace;
    if (IsDeviceName(component, length)) return NameVerdict::DeviceName;
    if (IsShortNameAlias(component, length)) return NameVerdict::ShortNameAlias;
    return NameVerdict::Accepted;
}

// Counts over the whole name, directories included, just as PatchArchiveNumber reads it, so the
// limit applies to the same digits.
int CountDigits(const char* name) {
    int digits = 0;
    for (const char* p = name; *p; ++p)
        if (*p >= '0' && *p <= '9') ++digits;
    return digits;
}

}  // namespace

const char* DescribeNameVerdict(NameVerdict verdict) {
    switch (verdict) {
        case NameVerdict::Accepted: return "accepted";
        case NameVerdict::Empty: return "empty name";
        case NameVerdict::Absolute: return "absolute path";
        case NameVerdict::DriveOrStream: return "drive letter or colon";
        case NameVerdict::DotComponent: return "dot component";
        case NameVerdict::EmptyComponent: return "empty component";
        case NameVerdict::ControlCharacter: return "control character";
        case NameVerdict::ReservedCharacter: return "character not allowed in file names";
        case NameVerdict::TrailingDotOrSpace: return "component ends in a dot or space";
        case NameVerdict::DeviceName: return "device name";
        case NameVerdict::ShortNameAlias: return "short name alias";
        case NameVerdict::VersionTooLong: return "patch number too long";
        case NameVerdict::NegativeSize: return "negative size";
        case NameVerdict::LauncherFile: return "one of the launcher's own files";
    }
    return "refused";
}

NameVerdict CheckListedName(const char* name) {
    if (name == nullptr || name[0] == '\0') return NameVerdict::Empty;
    if (IsSeparator(name[0])) return NameVerdict::Absolute;
    for (const char* p = name; *p; ++p) {
        // Unsigned, since a byte from 0x80 up could be negative as a plain char and be refused as
        // a control character.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c == 127) return NameVerdict::ControlCharacter;
        if (c == ':') return NameVerdict::DriveOrStream;
        if (std::strchr("<>\"|?*", c) != nullptr) return NameVerdict::ReservedCharacter;
    }
    const char* start = name;
    // The loop has no end condition because the final null also closes a component and must have
    // it checked before the break. "maps\" thus yields an empty last piece and is refused.
    for (const char* p = name;; ++p) {
        if (*p == '\0' || IsSeparator(*p)) {
            const NameVerdict verdict = CheckComponent(start, static_cast<std::size_t>(p - start));
            if (verdict != NameVerdict::Accepted) return verdict;
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    // "1234567890.cvf" has ten digits and is refused; PatchArchiveNumber would stop after nine and
    // give it the number of "123456789.cvf".
    if (IsPatchArchive(name) && CountDigits(name) > kMaxVersionDigits) return NameVerdict::VersionTooLong;
    return NameVerdict::Accepted;
}

bool IsLauncherFile(const char* name, const char* launcherExecutable) {
    if (name == nullptr) return false;
    // The name and every folder above it: a folder of an own file's name
    // blocks that file as surely as a file of the name replaces it.
    const char* start = name;
    for (const char* p = name;; ++p) {
        if (*p != '\0' && !IsSeparator(*p)) continue;
        if (IsOwnComponent(start, static_cast<std::size_t>(p - start), start == name, *p != '\0', launcherExecutable))
            return true;
        if (*p == '\0') return false;
        start = p + 1;
    }
}

bool IsPatchArchive(const char* name) {
    const std::size_t length = std::strlen(name);
    return length >= 3 && std::strcmp(name + length - 3, "cvf") == 0;
}

std::int32_t PatchArchiveNumber(const char* name) {
    std::int32_t number = 0;
    int digits = 0;
    for (const char* p = name; *p && digits < kMaxVersionDigits; ++p) {
        // Other characters are skipped and do not end the number: "v2\patch0013.cvf" runs through
        // 2, 20, 200, 2001 to 20013. Leading zeros use up the digit limit as well.
        if (*p < '0' || *p > '9') continue;
        number = number * 10 + (*p - '0');
        ++digits;
    }
    return number;
}

// The text may stand anywhere in the name, so "VeltoBrask.dat.bak" is a DataFile too.
FileRule RuleForFile(const char* name) {
    if (std::strstr(name, "_____brask.exe") != nullptr) return FileRule::GameExecutable;
    if (std::strstr(name, "VeltoBrask.dat") != nullptr) return FileRule::DataFile;
    if (std::strstr(name, "VeltoBrask.ini") != nullptr) return FileRule::SettingsFile;
    return FileRule::Plain;
}

bool BuildRequestPath(const char* listedName, char* out, std::size_t outSize) {
    static const char kPrefix[] = "/update/";
    static const char kHex[] = "0123456789ABCDEF";
    std::size_t length = 0;
    auto put = [&](char c) {
        // Holds one byte back for the closing null. When the space runs out, the function returns
        // false and out is left without a terminator.
        if (length + 1 >= outSize) return false;
        out[length++] = c;
        return true;
    };
    for (const char* p = kPrefix; *p; ++p)
        if (!put(*p)) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(listedName); *p; ++p) {
        const unsigned char c = *p;
        // "%" is not in this set, so one in the name becomes "%25". "maps\a b#1.dat" gives
        // "/update/maps/a%20b%231.dat".
        const bool plain = std::isalnum(c) || std::strchr("-._~/!$&'()+,;=@", c) != nullptr;
        if (c == '\\') {
            if (!put('/')) return false;
        } else if (plain) {
            if (!put(static_cast<char>(c))) return false;
        } else if (!put('%') || !put(kHex[c >> 4]) || !put(kHex[c & 15])) {
            return false;
        }
    }
    out[length] = '\0';
    return true;
}

void DisplayName(const char* listedName, char (&out)[16]) {
    const char* slash = std::strrchr(listedName, '\\');
    const char* base = slash ? slash + 1 : listedName;
    const std::size_t length = std::strlen(base);
    if (length > 7) {
        std::memcpy(out, base, 7);
        // Four bytes, so the null comes along: 11 of the 16 are used. "settings.ini" shows as
        // "setting...".
        std::memcpy(out + 7, "...", 4);
    } else {
        std::memcpy(out, base, length + 1);
    }
}

}  // namespace quiv
