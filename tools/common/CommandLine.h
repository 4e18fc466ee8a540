#pragma once
// What the publisher's tools share on their command lines: --version, the
// table of exit codes their help and READMEs show, and long options given as
// "--name value" or "--name=value".

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quiv::tools {

struct ExitCode {
    int code;
    const char* meaning;
};

// "exit codes:" and one line per code: two spaces, the code, two spaces, the
// meaning. READMEs hold the same table (tests compare the two).
std::string FormatExitCodes(const ExitCode* codes, std::size_t count);

// "<program> <project version> (build <commit>)"
std::string VersionLine(const char* program);

struct LongOption {
    const char* name;  // "--key"
    bool takesValue;
};

struct ParsedOptions {
    std::map<std::string, std::string> values;  // options with a value
    std::set<std::string> flags;                // options without
    std::vector<std::string> positional;
    bool help = false;                          // --help or -h
    bool Has(const std::string& name) const { return values.count(name) != 0 || flags.count(name) != 0; }
};

// Parses args against the options a command knows. "--" ends the options.
// False, with a message that says what is wrong, for an unknown option, a
// missing value, a value given to an option that takes none, or an option
// given twice.
bool ParseLongOptions(const std::vector<std::string>& args, const std::vector<LongOption>& known,
                      ParsedOptions& parsed, std::string& error);

}  // namespace quiv::tools
