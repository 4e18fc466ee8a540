// Writes the archives the benchmark works on, through ResourceArchive:
//
//   archive_bench_generate main  OUT FILES BYTES   FILES files in /dNN/sNN/,
//                                                  about BYTES long in all
//   archive_bench_generate patch OUT FILES         FILES files spread over the
//                                                  same directories, half of them
//                                                  replacing files of main
//
// The stored bytes are zlib streams of random data, made once in a pool of
// sizes and used again, so that writing the archive is what takes the time.

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/ResourceArchive.h"

namespace {

constexpr int kDirectories = 10;     // /dNN
constexpr int kSubdirectories = 10;  // /dNN/sNN

struct Blob {
    std::vector<std::uint8_t> stored;
    std::int32_t unpacked;
};

std::vector<Blob> MakePool(std::size_t count, std::size_t meanStored, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Blob> pool;
    const std::size_t low = meanStored / 5, high = meanStored * 9 / 5;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = low + (high - low) * i / (count > 1 ? count - 1 : 1);
        std::vector<std::uint8_t> data(size);
        for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
        uLongf length = compressBound(static_cast<uLong>(size));
        Blob blob{std::vector<std::uint8_t>(length), static_cast<std::int32_t>(size)};
        compress2(blob.stored.data(), &length, data.data(), static_cast<uLong>(size), 1);
        blob.stored.resize(length);
        pool.push_back(std::move(blob));
    }
    return pool;
}

std::string Name(const char* prefix, int number, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%0*d", prefix, width, number);
    return text;
}

bool Fail(const char* what, const ResourceArchive& archive) {
    std::fprintf(stderr, "archive_bench_generate: %s failed (fault %d)\n", what, static_cast<int>(archive.LastFault()));
    return false;
}

// Files per leaf directory are numbered from 0; `firstNew` and above get the
// prefix "n" instead of "f", so a patch replaces some files and adds others.
bool Write(const char* path, int files, const std::vector<Blob>& pool, bool patch) {
    if (!ResourceArchive::Create(path)) {
        std::fprintf(stderr, "archive_bench_generate: cannot create %s\n", path);
        return false;
    }
    ResourceArchive archive;
    if (!archive.Open(path)) return Fail("open", archive);
    const int leaves = kDirectories * kSubdirectories;
    int written = 0;
    for (int d = 0; d < kDirectories; ++d) {
        const std::string dir = Name("d", d, 2);
        if (!archive.MakeDirectory(dir.c_str()) || !archive.ChangeDirectory(dir.c_str())) return Fail("mkdir", archive);
        for (int s = 0; s < kSubdirectories; ++s) {
            const std::string sub = Name("s", s, 2);
            if (!archive.MakeDirectory(sub.c_str()) || !archive.ChangeDirectory(sub.c_str())) {
                return Fail("mkdir", archive);
            }
            const int leaf = d * kSubdirectories + s;
            const int here = files / leaves + (leaf < files % leaves ? 1 : 0);
            for (int f = 0; f < here; ++f) {
                const bool replaces = !patch || f % 2 == 0;
                const std::string name = Name(replaces ? "f" : "n", patch ? f * 7 : f, 5);
                const Blob& blob = pool[static_cast<std::size_t>(written++) % pool.size()];
                if (!archive.AddFile(name.c_str(), blob.stored.data(), static_cast<std::int32_t>(blob.stored.size()),
                                     blob.unpacked)) {
                    return Fail("add", archive);
                }
            }
            if (!archive.ChangeDirectory("..")) return Fail("cd", archive);
        }
        if (!archive.ChangeDirectory("..")) return Fail("cd", archive);
    }
    if (!archive.Flush()) return Fail("write", archive);
    std::printf("%s: %d files, %u bytes\n", path, written, archive.FileSize());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "main") == 0) {
        const int files = std::atoi(argv[3]);
        const double bytes = std::atof(argv[4]);
        const std::size_t perFile = static_cast<std::size_t>(bytes / (files > 0 ? files : 1));
        const std::size_t stored = perFile > 276 + 64 ? perFile - 276 : 64;
        return Write(argv[2], files, MakePool(257, stored, 1), false) ? 0 : 1;
    }
    if (argc >= 4 && std::strcmp(argv[1], "patch") == 0) {
        return Write(argv[2], std::atoi(argv[3]), MakePool(61, 10000, 2), true) ? 0 : 1;
    }
    std::fprintf(stderr, "usage: archive_bench_generate main OUT FILES BYTES | patch OUT FILES\n");
    return 2;
}
