#include "CommandLine.h"

#include "QuivVersion.h"

namespace quiv::tools {

std::string FormatExitCodes(const ExitCode* codes, std::size_t count) {
    std::string text = "exit codes:\n";
    for (std::size_t i = 0; i < count; ++i)
        text += "  " + std::to_string(codes[i].code) + "  " + codes[i].meaning + "\n";
    return text;
}

std::string VersionLine(const char* program) {
    return std::string(program) + " " + quiv::version::kProject + " (build " + quiv::version::kBuild + ")";
}

bool ParseLongOptions(const std::vector<std::string>& args, const std::vector<LongOption>& known,
                      ParsedOptions& parsed, std::string& error) {
    parsed = ParsedOptions();
    bool ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (ended || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            ended = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const LongOption* option = nullptr;
        for (const LongOption& candidate : known)
            if (name == candidate.name) option = &candidate;
        if (option == nullptr) {
            error = "unknown option " + name;
            return false;
        }
        if (parsed.Has(name)) {
            error = name + " is given twice";
            return false;
        }
        if (!option->takesValue) {
            if (equals != std::string::npos) {
                error = name + " takes no value";
                return false;
            }
            parsed.flags.insert(name);
            continue;
        }
        if (equals != std::string::npos) {
            parsed.values[name] = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            parsed.values[name] = args[++i];
        } else {
            error = name + " needs a value";
            return false;
        }
    }
    return true;
}

}  // namespace quiv::tools
