#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "Tool.h"
#include "update/ReleaseStatement.h"

namespace quiv::release::tool {
namespace fs = std::filesystem;

namespace {
quiv::tools::CodePage g_gameNames;

class ProgressHasher : public Sha256Hasher {
public:
    ProgressHasher(std::unique_ptr<Sha256Hasher> inner, quiv::tools::Progress* progress)
        : m_inner(std::move(inner)), m_progress(progress) {}
    bool Update(const void* data, std::size_t size) override {
        if (m_progress != nullptr) m_progress->Add(size);
        return m_inner->Update(data, size);
    }
    bool Finish(Sha256Digest& digest) override { return m_inner->Finish(digest); }

private:
    std::unique_ptr<Sha256Hasher> m_inner;
    quiv::tools::Progress* m_progress;
};
}  // namespace

void Complain(const std::string& message) {
    quiv::tools::Progress::Interrupt();
    std::fprintf(stderr, "quiv-release: %s\n", message.c_str());
}

const quiv::tools::CodePage& GameNames() { return g_gameNames; }

bool OpenGameNames(int codePage) {
    std::string error;
    if (g_gameNames.Open(codePage, error)) return true;
    Complain(error);
    return false;
}

std::string Shown(const std::string& gameText) { return g_gameNames.Shown(gameText); }

std::unique_ptr<Sha256Hasher> ProgressCrypto::NewSha256() {
    std::unique_ptr<Sha256Hasher> inner = m_inner->NewSha256();
    if (!inner) return nullptr;
    return std::make_unique<ProgressHasher>(std::move(inner), m_progress);
}

std::uint64_t ListedBytes(const fs::path& dir, std::int32_t version) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!ReadWholeFile(ManifestFile(dir, version), kMaxManifestSize, bytes, error)) return 0;
    std::size_t bodySize = 0;
    Signature signature;
    ReleaseManifest manifest;
    if (!SplitSignedManifest(bytes.data(), bytes.size(), bodySize, signature, error) ||
        !ParseManifestBody(reinterpret_cast<const char*>(bytes.data()), bodySize, manifest, error))
        return 0;
    std::uint64_t total = 0;
    for (const ManifestEntry& entry : manifest.entries) total += static_cast<std::uint64_t>(entry.size);
    return total;
}

bool ReadPublicKeyArgument(const std::string& given, PublicKey& key, std::string& error, const char* option) {
    std::string why;
    if (ParsePublicKey(given.c_str(), key, why)) return true;
    std::error_code code;
    if (!fs::is_regular_file(given, code)) {
        error = given.size() == 2 * key.size()
                    ? std::string(option) + ": " + why
                    : std::string(option) + " " + given +
                          ": neither the public key (130 hexadecimal digits starting with 04) nor a file that holds "
                          "it; quiv-release pubkey KEYFILE prints it, keygen wrote it into KEYFILE.pub";
        return false;
    }
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(given, 4096, bytes, error)) return false;
    std::string text(bytes.begin(), bytes.end());
    if (text.find("PRIVATE KEY") != std::string::npos) {
        error = given + ": a private key file; " + option + " takes the public key (" + given +
                ".pub, or what quiv-release pubkey " + given + " prints): keep the private key off this machine";
        return false;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!ParsePublicKey(text.c_str(), key, why)) {
        error = given + ": does not hold a public key (" + why + ")";
        return false;
    }
    return true;
}

// Listed names separate directories with backslashes: "data\a.txt" becomes dir/update/data/a.txt.
fs::path ServedFile(const fs::path& dir, const std::string& listedName) {
    std::string relative = listedName;
    for (char& c : relative)
        if (c == '\\') c = '/';
    return dir / "update" / relative;
}

fs::path ReleasesFile(const fs::path& dir) { return dir / "releases.txt"; }

fs::path ManifestFile(const fs::path& dir, std::int32_t version) { return dir / "update" / ManifestFileName(version); }

fs::path StatementFile(const fs::path& dir) { return dir / "update" / kStatementFileName; }

fs::path TreeListingFile(const fs::path& dir, std::int32_t version) {
    return dir / "trees" / ("release-" + std::to_string(version) + ".tree");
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
        // Tested after each chunk of 64 KiB, so a huge file is given up early; a file of exactly
        // limit bytes passes.
        if (bytes.size() > limit) {
            error = path.string() + ": larger than " + std::to_string(limit) + " bytes";
            return false;
        }
    }
    // A normal end of file also ends the loop, with eof and fail set; only bad tells a read error
    // from it.
    if (in.bad()) {
        error = path.string() + ": cannot be read";
        return false;
    }
    return true;
}

bool WriteFileAtomically(const fs::path& path, const void* bytes, std::size_t size, std::string& error) {
    // Lies beside the target because rename replaces a file in one step only within one file
    // system.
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
        // write may take fewer bytes than asked for, so the loop moves on by what was taken; a
        // call interrupted by a signal is simply repeated.
        const ssize_t written = ::write(fd, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            ::close(fd);
            return fail("cannot be written");
        }
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    // The data has to reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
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
