#include "update/ReleaseRecord.h"

#include <algorithm>

#include "update/SignedText.h"

namespace quiv::release {
namespace {

bool InChain(const PublicKey& key, const std::vector<PublicKey>& chain) {
    return std::find(chain.begin(), chain.end(), key) != chain.end();
}

}  // namespace

bool IsRecordableHost(const std::string& host) {
    if (host.empty() || host.size() > 39) return false;
    return std::all_of(host.begin(), host.end(), [](char c) { return c > 32 && c < 127; });
}

std::string FormatReleaseRecord(const ReleaseRecord& record) {
    std::string text = "version " + std::to_string(record.version) + "\ngame " + DigestHex(record.gameExecutable) + "\n";
    if (IsRecordableHost(record.httpHost))
        text += "host " + record.httpHost + " " + std::to_string(record.httpPortValue) + "\n";
    for (const PublicKey& key : record.keys) text += "key " + PublicKeyHex(key) + "\n";
    return text;
}

bool ParseReleaseRecord(const char* text, std::size_t size, ReleaseRecord& record, std::string& reason) {
    record = ReleaseRecord();
    if (size > kMaxReleaseRecordSize) {
        reason = "larger than " + std::to_string(kMaxReleaseRecordSize) + " bytes";
        return false;
    }
    enum class Next { Version, Game, HostOrKey, Key } next = Next::Version;
    const bool read = ForEachLine(text, size, "record", reason, [&](std::string_view line, int number) {
        LineReader reader(line);
        std::int64_t value = 0;
        bool good = false;
        if (next == Next::Version) {
            good = reader.Keyword("version ") && reader.Number(INT32_MAX, value) && reader.AtEnd();
            record.version = static_cast<std::int32_t>(value);
            next = Next::Game;
        } else if (next == Next::Game) {
            good = reader.Keyword("game ") && reader.Digest(record.gameExecutable) && reader.AtEnd();
            next = Next::HostOrKey;
        } else if (next == Next::HostOrKey && reader.Keyword("host ")) {
            const std::string_view rest = reader.Rest();
            const std::size_t space = rest.rfind(' ');
            if (space != std::string_view::npos) {
                record.httpHost.assign(rest.substr(0, space));
                std::string_view port = rest.substr(space + 1);
                const bool negative = !port.empty() && port[0] == '-';
                if (negative) port.remove_prefix(1);
                LineReader portReader(port);
                good = IsRecordableHost(record.httpHost) && portReader.Number(INT32_MAX, value) && portReader.AtEnd();
                record.httpPortValue = static_cast<std::int32_t>(negative ? -value : value);
            }
            next = Next::Key;
        } else {
            PublicKey key;
            good = reader.Keyword("key ") && reader.Key(key) && reader.AtEnd() && record.keys.size() < kMaxRecordedKeys;
            if (good) record.keys.push_back(key);
            next = Next::Key;
        }
        if (!good) reason = "record line " + std::to_string(number) + " is damaged";
        return good;
    });
    if (!read) return false;
    if (next == Next::Version || next == Next::Game) {
        reason = "record ends before its game line";
        return false;
    }
    if (record.keys.size() == 1) {
        reason = "record names one key (a chain has two or more)";
        return false;
    }
    return true;
}

PublicKey KeyInUse(const PublicKey& builtIn, const std::vector<PublicKey>& chain) {
    return InChain(builtIn, chain) ? chain.back() : builtIn;
}

std::vector<PublicKey> ChainAfter(const PublicKey& builtIn, const std::vector<PublicKey>& chain,
                                  const std::optional<PublicKey>& nextKey) {
    // A chain that does not lead from this launcher's key is not this
    // launcher's to keep.
    std::vector<PublicKey> after = InChain(builtIn, chain) ? chain : std::vector<PublicKey>{};
    if (!nextKey || *nextKey == KeyInUse(builtIn, after)) return after;
    if (after.empty()) after.push_back(builtIn);
    after.push_back(*nextKey);
    // Too long: the oldest keys go, the launcher's own stays.
    while (after.size() > kMaxRecordedKeys)
        after.erase(std::find_if(after.begin(), after.end(), [&](const PublicKey& key) { return key != builtIn; }));
    return after;
}

}  // namespace quiv::release
