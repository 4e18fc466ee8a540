#pragma once
// Fixtures for the archive tests: archives built through ResourceArchive
// itself, records spelled out byte by byte, and small file helpers.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveFiles.h"
#include "archive/ResourceArchive.h"

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

namespace quiv::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes Deflate(const std::string& text, int level = Z_DEFAULT_COMPRESSION) {
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    Bytes out(length);
    EXPECT_EQ(Z_OK, compress2(out.data(), &length, reinterpret_cast<const Bytef*>(text.data()),
                              static_cast<uLong>(text.size()), level));
    out.resize(length);
    return out;
}

// Adds `text` as a file, stored as a zlib stream.
inline bool AddText(ResourceArchive& archive, const char* name, const std::string& text) {
    const Bytes stored = Deflate(text);
    return archive.AddFile(name, stored.data(), static_cast<std::int32_t>(stored.size()),
                           static_cast<std::int32_t>(text.size()));
}

// The inflated contents of an entry, or nothing when it does not open.
inline std::optional<std::string> EntryText(ResourceArchive& archive, const char* path) {
    ArchiveEntry* entry = archive.OpenEntry(path);
    if (entry == nullptr) return std::nullopt;
    std::string text(static_cast<std::size_t>(entry->size), '\0');
    const std::int32_t got = entry->Read(text.data(), entry->size);
    text.resize(static_cast<std::size_t>(got));
    archive.CloseEntry(entry);
    return text;
}

// Names of the current listing, in chain order.
inline std::vector<std::string> ListingNames(const ResourceArchive& archive) {
    std::vector<std::string> names;
    for (const auto& entry : archive.GetListing()) names.emplace_back(entry->record.name);
    return names;
}

inline void PutLE32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t GetLE32(const Bytes& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
    return value;
}

// A 276-byte record written out field by field.
inline Bytes Record(std::int32_t kind, const std::string& name, std::int32_t stored, std::int32_t unpacked,
                    std::uint32_t firstChild, std::uint32_t next) {
    Bytes bytes(276, 0);
    PutLE32(bytes, 0, static_cast<std::uint32_t>(kind));
    std::memcpy(bytes.data() + 4, name.data(), name.size());
    PutLE32(bytes, 260, static_cast<std::uint32_t>(stored));
    PutLE32(bytes, 264, static_cast<std::uint32_t>(unpacked));
    PutLE32(bytes, 268, firstChild);
    PutLE32(bytes, 272, next);
    return bytes;
}

inline Bytes Signature() {
    const char text[12] = "SFILESYSTEM";
    return Bytes(text, text + 12);
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline std::uint32_t OffsetOf(const ResourceArchive& archive, const char* name) {
    for (const auto& entry : archive.GetListing()) {
        if (std::strcmp(entry->record.name, name) == 0) return static_cast<std::uint32_t>(entry->recordOffset);
    }
    ADD_FAILURE() << "no entry " << name;
    return 0;
}

// A small sound archive that damage is made in:
//   /a.txt, /sub/ (with b.txt), /c.txt
// With `slack`, that many bytes follow a.txt's zlib stream in the file, left
// out of its record's stored size, so that a case can take them in.
struct Layout {
    Bytes bytes;
    std::uint32_t a = 0, sub = 0, subHead = 0, subParent = 0, b = 0, c = 0;
    std::int32_t aStored = 0;
};

inline Layout BuildLayout(const std::string& path, std::size_t slack = 0) {
    Layout layout;
    EXPECT_TRUE(ResourceArchive::Create(path.c_str()));
    {
        ResourceArchive archive;
        EXPECT_TRUE(archive.Open(path.c_str()));
        Bytes stored = Deflate("alpha\nalpha\n");
        layout.aStored = static_cast<std::int32_t>(stored.size());
        stored.insert(stored.end(), slack, 0x5A);
        EXPECT_TRUE(archive.AddFile("a.txt", stored.data(), static_cast<std::int32_t>(stored.size()), 12));
        EXPECT_TRUE(archive.MakeDirectory("sub"));
        EXPECT_TRUE(archive.ChangeDirectory("sub"));
        EXPECT_TRUE(AddText(archive, "b.txt", std::string(3000, 'b')));
        layout.subHead = OffsetOf(archive, ".");
        layout.subParent = OffsetOf(archive, "..");
        layout.b = OffsetOf(archive, "b.txt");
        EXPECT_TRUE(archive.ChangeDirectory("/"));
        EXPECT_TRUE(AddText(archive, "c.txt", "gamma\n"));
        layout.a = OffsetOf(archive, "a.txt");
        layout.sub = OffsetOf(archive, "sub");
        layout.c = OffsetOf(archive, "c.txt");
    }
    layout.bytes = ReadBytes(path);
    PutLE32(layout.bytes, layout.a + 260, static_cast<std::uint32_t>(layout.aStored));
    return layout;
}

// The layout's bytes with a damage made in them, written to `path`.
using Damage = std::function<void(Bytes&, const Layout&)>;
inline void WriteDamaged(const std::string& path, const Layout& layout, const Damage& damage) {
    Bytes bytes = layout.bytes;
    damage(bytes, layout);
    WriteBytes(path, bytes);
}

// A tree to build: a path ending in "/" is a directory, anything else a file
// holding the given text. Built in the order given.
using Tree = std::vector<std::pair<std::string, std::string>>;

inline void Build(const std::string& path, const Tree& tree) {
    ASSERT_TRUE(ResourceArchive::Create(path.c_str()));
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(path.c_str()));
    for (const auto& [name, text] : tree) {
        const std::string dirPart = ResourceArchive::DirName(name.c_str());
        ASSERT_TRUE(archive.ChangeDirectory(("/" + dirPart).c_str())) << name;
        if (name.back() == '/') {
            ASSERT_TRUE(archive.MakeDirectory(ResourceArchive::BaseName(name.c_str()).c_str())) << name;
        } else {
            ASSERT_TRUE(AddText(archive, ResourceArchive::BaseName(name.c_str()).c_str(), text)) << name;
        }
    }
}

// Bytes that do not compress, the same for the same seed.
inline std::string Noise(std::size_t size, std::uint32_t seed) {
    std::string text(size, '\0');
    for (char& c : text) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return text;
}

// A disk with `free` bytes left for the archive code's files to grow into,
// shared by all of them (an archive and its journal fill the same disk): a
// write that would grow the files beyond it is cut short there. Also keeps
// the largest size each file reached.
class DiskQuota : public quiv::archive::FileChangeObserver {
public:
    explicit DiskQuota(std::uint64_t free) : m_free(free) { quiv::archive::SetFileChangeObserver(this); }
    ~DiskQuota() override { quiv::archive::SetFileChangeObserver(nullptr); }
    DiskQuota(const DiskQuota&) = delete;
    DiskQuota& operator=(const DiskQuota&) = delete;

    std::size_t Room(const std::string& path, std::uint32_t offset, std::size_t count) override {
        const std::uint64_t end = SizeOf(path) + m_free;
        if (offset >= end) return 0;
        return static_cast<std::size_t>(std::min<std::uint64_t>(count, end - offset));
    }
    void Written(const std::string& path, std::uint32_t offset, const std::uint8_t*, std::size_t count) override {
        Grow(path, std::uint64_t{offset} + count);
    }
    void Resized(const std::string& path, std::uint32_t size) override {
        std::uint64_t& now = Size(path);
        m_free += now > size ? now - size : 0;
        now = std::min<std::uint64_t>(now, size);
        Grow(path, size);
    }
    void Synced(const std::string&) override {}
    void Created(const std::string& path) override { m_sizes[path] = 0; }
    void Removed(const std::string& path) override {
        m_free += SizeOf(path);
        m_sizes.erase(path);
    }
    void DirectorySynced(const std::string&) override {}

    std::uint64_t Largest(const std::string& path) const {
        const auto it = m_largest.find(path);
        return it == m_largest.end() ? 0 : it->second;
    }

private:
    std::uint64_t& Size(const std::string& path) {
        auto it = m_sizes.find(path);
        if (it == m_sizes.end()) it = m_sizes.emplace(path, ReadBytes(path).size()).first;
        return it->second;
    }
    std::uint64_t SizeOf(const std::string& path) { return Size(path); }
    void Grow(const std::string& path, std::uint64_t end) {
        std::uint64_t& now = Size(path);
        if (end > now) {
            m_free -= std::min(m_free, end - now);
            now = end;
        }
        m_largest[path] = std::max(m_largest[path], now);
    }

    std::uint64_t m_free;
    std::map<std::string, std::uint64_t> m_sizes, m_largest;
};

#ifndef _WIN32
// A file size limit stands in for a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    void (*m_handler)(int) = nullptr;
};
#endif

}  // namespace quiv::test
