#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "OpenSslKeys.h"
#include "Tool.h"
#include "update/ReleaseStatement.h"

namespace quiv::release::tool {
namespace fs = std::filesystem;

void Complain(const std::string& message) { std::fprintf(stderr, "quiv-release: %s\n", message.c_str()); }

fs::path ServedFile(const fs::path& dir, const std::string& listedName) {
    std::string relative = listedName;
    for (char& c : relative)
        if (c == '\\') c = '/';
    return dir / "update" / relative;
}

fs::path ReleasesFile(const fs::path& dir) { return dir / "releases.txt"; }

fs::path ManifestFile(const fs::path& dir, std::int32_t version) { return dir / "update" / ManifestFileName(version); }

fs::path StatementFile(const fs::path& dir) { return dir / "update" / kStatementFileName; }

bool PublicKeyArgument(const std::string& text, const char* option, PublicKey& key) {
    std::string reason, hex = text;
    if (!ParsePublicKey(hex.c_str(), key, reason)) {
        std::vector<std::uint8_t> bytes;
        std::string error;
        std::error_code code;
        if (text.size() == 2 * key.size() || !fs::is_regular_file(text, code)) {
            Complain(std::string(option) + ": " + reason);
            return false;
        }
        if (!ReadWholeFile(text, 1024, bytes, error)) {
            Complain(std::string(option) + ": " + error);
            return false;
        }
        hex.assign(bytes.begin(), bytes.end());
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
        if (!ParsePublicKey(hex.c_str(), key, reason)) {
            Complain(std::string(option) + ": " + text + ": " + reason);
            return false;
        }
    }
    if (!openssl::PublicKeyFromPoint(key)) {
        Complain(std::string(option) + ": the public key is not a point of P-256");
        return false;
    }
    return true;
}

bool ReadWholeFile(const fs::path& path, std::size_t limit, std::vector<std::uint8_t>& bytes, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path.string() + ": cannot be read";
        return false;
    }
    bytes.clear();
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        bytes.insert(bytes.end(), buffer.data(), buffer.data() + in.gcount());
        if (bytes.size() > limit) {
            error = path.string() + ": larger than " + std::to_string(limit) + " bytes";
            return false;
        }
    }
    if (in.bad()) {
        error = path.string() + ": cannot be read";
        return false;
    }
    return true;
}

bool WriteFileAtomically(const fs::path& path, const void* bytes, std::size_t size, std::string& error) {
    const fs::path temporary = path.string() + ".quiv-release-tmp";
    auto fail = [&](const char* what) {
        error = path.string() + ": " + what + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    };
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot be created");
    const auto* at = static_cast<const std::uint8_t*>(bytes);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t written = ::write(fd, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            ::close(fd);
            return fail("cannot be written");
        }
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(fd) != 0) {
        ::close(fd);
        return fail("cannot be written");
    }
    if (::close(fd) != 0) return fail("cannot be written");
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot be put in place");
    // The rename itself is on disk once the directory is.
    const int directory = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return true;
}

}  // namespace quiv::release::tool
