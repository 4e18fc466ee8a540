// quiv-release's command line: the commands, their options and help,
// --version and the exit codes.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Tool.h"

namespace quiv::release::tool {
namespace {

using quiv::tools::ExitCode;
using quiv::tools::LongOption;

const ExitCode kExitCodes[] = {
    {kDone, "done"},
    {kProblemsFound, "verify: the release does not check out (each problem is printed)"},
    {kUsage, "bad command line, or a public key that is no point of P-256"},
    {kRefused, "refused: a key file others can reach or that exists already, a tree, a name or a directory that "
               "cannot be published as it stands, or an OLD that is not the last release"},
    {kFailed, "reading or writing failed (a missing directory, a full disk, a file that changed meanwhile)"},
};

struct Command {
    const char* name;
    int (*run)(const ParsedOptions&);
    std::vector<LongOption> options;
    std::size_t positional;  // exactly this many arguments besides the options
    const char* summary;     // the line in quiv-release --help
    const char* help;        // usage, what it does, its arguments, an example
};

const LongOption kCodePage{"--codepage", true};

const Command kCommands[] = {
    {"keygen", Keygen, {}, 1, "keygen KEYFILE             make the key pair: KEYFILE and KEYFILE.pub",
     "usage: quiv-release keygen KEYFILE\n"
     "\n"
     "Makes a P-256 key pair. The private key goes into KEYFILE, a new file of mode 0600\n"
     "(an existing file or a link there is refused, never written through); the public key\n"
     "into KEYFILE.pub and to standard output, as the 130 hexadecimal digits that the\n"
     "launcher's build setting QUIV_RELEASE_PUBLIC_KEY and verify --public-key take.\n"
     "\n"
     "  KEYFILE   the new private key file; keep it on the machine that builds releases\n"
     "\n"
     "example: quiv-release keygen /secure/velto-release.pem\n"},
    {"pubkey", Pubkey, {}, 1, "pubkey KEYFILE             print the public key of a key file",
     "usage: quiv-release pubkey KEYFILE\n"
     "\n"
     "Prints the public key of the private key in KEYFILE, in the form keygen prints it.\n"
     "\n"
     "  KEYFILE   a private key file (keygen's, or an unencrypted P-256 key in PEM form);\n"
     "            it must be private to its owner (mode 0600)\n"
     "\n"
     "example: quiv-release pubkey /secure/velto-release.pem\n"},
    {"build",
     Build,
     {{"--key", true},
      {"--version", true},
      {"--from", true},
      {"--to", true},
      {"--out", true},
      {"--http-host", true},
      {"--http-port", true},
      {"--expires-days", true},
      {"--next-key", true},
      {"--previous-key", true},
      kCodePage},
     0,
     "build --key KEYFILE --version N --from OLD --to NEW --out DIR\n"
     "        [--http-host HOST] [--http-port PORT] [--expires-days N]\n"
     "        [--next-key PUBLIC] [--previous-key PUBLIC] [--codepage CP]\n"
     "                             sign release N and publish it into DIR",
     "usage: quiv-release build --key KEYFILE --version N --from OLD --to NEW --out DIR\n"
     "                          [--http-host HOST] [--http-port PORT] [--expires-days N]\n"
     "                          [--next-key PUBLIC] [--previous-key PUBLIC] [--codepage CP]\n"
     "\n"
     "Publishes release N into DIR: the patch update/patchNNNN.cvf with what changed under\n"
     "main.cvf/, the other changed files under update/, the signed manifest\n"
     "update/release-N.manifest, the tree's listing trees/release-N.tree, releases.txt\n"
     "for the update server, and last the signed statement that release N is the latest,\n"
     "update/latest-release.statement. Nothing is written before every check passed.\n"
     "\n"
     "  --key KEYFILE    the private key (mode 0600)\n"
     "  --version N      the release's number, 1 to 9999, above the release DIR offers\n"
     "  --from OLD       the release tree players have now: the tree the last release in DIR\n"
     "                   was built --to (checked by its signed digest); for the first\n"
     "                   release into DIR, the base install\n"
     "  --to NEW         the release tree after release N\n"
     "  --out DIR        the directory the update server and the HTTP server serve\n"
     "  --http-host HOST the host launchers fetch update files from (needed for the first\n"
     "                   release; later it must be releases.txt's, or left out)\n"
     "  --http-port PORT its port (default 80; later releases.txt's, or left out)\n"
     "  --expires-days N how long the statement holds, 0 to 3650 days (default 30);\n"
     "                   quiv-release refresh signs it again\n"
     "  --next-key PUBLIC  the key the releases after this one are signed with (its 130\n"
     "                   digits or a file holding them): launchers that install release N\n"
     "                   take only releases signed by it from then on\n"
     "  --previous-key PUBLIC  for the first release after that one: the public key that\n"
     "                   signed the release before, which hands over to KEYFILE's key\n"
     "  --codepage CP    the launcher's ANSI code page, which names in the patch, the list,\n"
     "                   the manifest and releases.txt are spelled in (default 949)\n"
     "\n"
     "Release trees are the game folder as players have it, with the archive's content\n"
     "unpacked in a folder main.cvf/; names as this system spells them (UTF-8).\n"
     "\n"
     "example: quiv-release build --key release.pem --version 347 --from trees/346 \\\n"
     "             --to trees/347 --out /srv/velto\n"},
    {"refresh", Refresh, {{"--key", true}, {"--out", true}, {"--expires-days", true}, kCodePage}, 0,
     "refresh --key KEYFILE --out DIR [--expires-days N]\n"
     "                             sign the statement of DIR's latest release again",
     "usage: quiv-release refresh --key KEYFILE --out DIR [--expires-days N] [--codepage CP]\n"
     "\n"
     "Signs update/latest-release.statement again for the release DIR offers, once that\n"
     "release checks out as verify checks it, so that launchers do not take it for stale.\n"
     "The statement is signed by the key that signed the release it names.\n"
     "\n"
     "  --key KEYFILE    the private key that signed the release DIR offers (mode 0600)\n"
     "  --out DIR        the directory build --out wrote\n"
     "  --expires-days N how long the statement holds, 0 to 3650 days (default 30)\n"
     "  --codepage CP    the code page names are shown from (default 949)\n"
     "\n"
     "example: quiv-release refresh --key release.pem --out /srv/velto --expires-days 30\n"},
    {"verify", Verify, {{"--public-key", true}, kCodePage}, 2,
     "verify --public-key KEY [--codepage CP] DIR N\n"
     "                             check DIR's release N as launchers meet it",
     "usage: quiv-release verify --public-key KEY [--codepage CP] DIR N\n"
     "\n"
     "Checks DIR's release N as launchers meet it: the manifest's signature and version,\n"
     "releases.txt against the manifest, the list each older launcher is sent, every\n"
     "listed file's size and SHA-256, and for the release DIR offers the statement of the\n"
     "latest release. Prints each problem.\n"
     "\n"
     "  --public-key KEY the publisher's public key: its 130 hexadecimal digits, or a file\n"
     "                   holding them (KEYFILE.pub)\n"
     "  --codepage CP    the code page names are shown from (default 949)\n"
     "  DIR              the directory build --out wrote\n"
     "  N                the release to check: the one DIR offers\n"
     "\n"
     "example: quiv-release verify --public-key release.pem.pub /srv/velto 347\n"},
};

std::string ExitCodeTable() { return quiv::tools::FormatExitCodes(kExitCodes, sizeof kExitCodes / sizeof kExitCodes[0]); }

void Overview(std::FILE* out) {
    std::fputs("quiv-release: makes, signs, publishes and checks the game's releases.\n\n"
               "usage: quiv-release COMMAND [OPTIONS] ARGUMENTS\n\n",
               out);
    for (const Command& command : kCommands) std::fprintf(out, "  %s\n", command.summary);
    std::fputs("  --version                  the project's version and the commit it was built from\n\n"
               "quiv-release COMMAND --help (or quiv-release help COMMAND) shows one command with\n"
               "its arguments and an example. Options take their value as --opt VALUE or\n"
               "--opt=VALUE. Long work (reading trees, building the patch, verifying) shows its\n"
               "progress on standard error when that is a terminal.\n\n",
               out);
    std::fputs(ExitCodeTable().c_str(), out);
}

const Command* Find(const std::string& name) {
    for (const Command& command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

int Run(int argc, char** argv) {
    if (argc < 2) {
        Complain("no command given (see quiv-release --help)");
        return kUsage;
    }
    const std::string name = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (name == "-h" || name == "--help" || (name == "help" && args.empty())) {
        Overview(stdout);
        return kDone;
    }
    if (name == "--version") {
        std::printf("%s\n", quiv::tools::VersionLine("quiv-release").c_str());
        return kDone;
    }
    if (name == "help") {
        const Command* command = Find(args[0]);
        if (command == nullptr) {
            Complain("unknown command \"" + args[0] + "\" (see quiv-release --help)");
            return kUsage;
        }
        std::printf("%s\n%s", command->help, ExitCodeTable().c_str());
        return kDone;
    }
    const Command* command = Find(name);
    if (command == nullptr) {
        Complain("unknown command \"" + name + "\" (see quiv-release --help)");
        return kUsage;
    }
    ParsedOptions options;
    std::string error;
    if (!quiv::tools::ParseLongOptions(args, command->options, options, error)) {
        Complain(name + ": " + error + " (see quiv-release " + name + " --help)");
        return kUsage;
    }
    if (options.help) {
        std::printf("%s\n%s", command->help, ExitCodeTable().c_str());
        return kDone;
    }
    if (options.positional.size() != command->positional) {
        Complain(name + ": takes " + std::to_string(command->positional) + " argument" +
                 (command->positional == 1 ? "" : "s") + " besides its options, not " +
                 std::to_string(options.positional.size()) + " (see quiv-release " + name + " --help)");
        return kUsage;
    }
    int codePage = quiv::tools::CodePage::kDefault;
    if (options.values.count(kCodePage.name) != 0 &&
        !quiv::tools::ParseCodePage(options.values.at(kCodePage.name), codePage, error)) {
        Complain(name + ": " + error);
        return kUsage;
    }
    if (!OpenGameNames(codePage)) return kUsage;
    return command->run(options);
}

}  // namespace
}  // namespace quiv::release::tool

int main(int argc, char** argv) {
    try {
        return quiv::release::tool::Run(argc, argv);
    } catch (const std::exception& e) {
        quiv::release::tool::Complain(e.what());
        return quiv::release::tool::kFailed;
    }
}
