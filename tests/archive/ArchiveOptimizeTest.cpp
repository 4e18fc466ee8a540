// Rebuilding an archive in place: each outcome, and that the archive file is
// either the old one or the complete new one afterwards.

#include "core/ArchiveOptimize.h"

#include "ArchiveTestSupport.h"
#include "TempDir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quiv::test {
namespace {

// Builds a fresh archive holding known dead space for each test, then checks what a rebuild does
// to the files on disk and to the caller's archive object. The setup adds, removes and re-adds one
// file, so a superseded record stays behind for the rebuild to drop. The tests force each outcome
// in turn: a completed rebuild, an archive that cannot be opened, an entry that cannot be copied
// and a replace that the system refuses. After each attempt they expect the archive object to be
// closed and the temporary output to be gone.
class ArchiveOptimize : public ::testing::Test {
protected:
    void SetUp() override {
        main = dir.Path("main.cvf");
        output = dir.Path("Optimized.sfs");
        ASSERT_TRUE(ResourceArchive::Create(main.c_str()));
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(main.c_str()));
        ASSERT_TRUE(AddText(archive, "UpdaterMsg.dat", "13\tOld\n"));
        ASSERT_TRUE(archive.MakeDirectory("data"));
        ASSERT_TRUE(archive.ChangeDirectory("data"));
        ASSERT_TRUE(AddText(archive, "x.bin", std::string(2000, 'x')));
        ASSERT_TRUE(archive.ChangeDirectory("/"));
        ASSERT_TRUE(archive.Remove("UpdaterMsg.dat"));
        ASSERT_TRUE(AddText(archive, "UpdaterMsg.dat", "13\tReady\n"));
    }

    bool Exists(const std::string& path) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file != nullptr) std::fclose(file);
        return file != nullptr;
    }

    TempDir dir;
    std::string main, output;
};

TEST_F(ArchiveOptimize, ReplacesTheArchiveWithItsRebuild) {
    const std::size_t before = ReadBytes(main).size();
    WriteBytes(output, Bytes(100, 1));  // left over from an earlier attempt
    ResourceArchive archive;
    ASSERT_TRUE(archive.Open(main.c_str()));
    // The archive stands in a subdirectory when the rebuild starts, yet the whole tree has to come
    // through.
    ASSERT_TRUE(archive.ChangeDirectory("data"));
    EXPECT_EQ(OptimizeOutcome::Done, OptimizeArchive(archive, main.c_str(), output.c_str()));
    EXPECT_FALSE(archive.IsOpen());
    EXPECT_FALSE(Exists(output));
    // Only the superseded UpdaterMsg.dat may vanish: its 276-byte record and the deflated bytes
    // behind it.
    EXPECT_EQ(before - 276 - Deflate("13\tOld\n").size(), ReadBytes(main).size());
    ASSERT_TRUE(archive.Open(main.c_str()));
    EXPECT_EQ("13\tReady\n", EntryText(archive, "UpdaterMsg.dat").value_or("?"));
    EXPECT_EQ(std::string(2000, 'x'), EntryText(archive, "data/x.bin").value_or("?"));
    archive.Close();
    // A second rebuild has nothing left to drop.
    const Bytes once = ReadBytes(main);
    // The archive was closed just above, so this call has to open it from the path by itself.
    EXPECT_EQ(OptimizeOutcome::Done, OptimizeArchive(archive, main.c_str(), output.c_str()));
    EXPECT_EQ(once, ReadBytes(main));
}

TEST_F(ArchiveOptimize, AnArchiveThatDoesNotOpenChangesNothing) {
    ResourceArchive archive;
    EXPECT_EQ(OptimizeOutcome::OpenFailed, OptimizeArchive(archive, dir.Path("none.cvf").c_str(), output.c_str()));
    EXPECT_FALSE(Exists(dir.Path("none.cvf")));
    EXPECT_FALSE(Exists(output));

    const std::string foreign = dir.Path("foreign.cvf");
    // At 300 bytes the file is longer than the 288 bytes of an empty archive, so it is not simply
    // too short to be one.
    WriteBytes(foreign, Bytes(300, 9));
    EXPECT_EQ(OptimizeOutcome::OpenFailed, OptimizeArchive(archive, foreign.c_str(), output.c_str()));
    EXPECT_EQ(Bytes(300, 9), ReadBytes(foreign));
    EXPECT_FALSE(archive.IsOpen());
}

TEST_F(ArchiveOptimize, AFailedRebuildLeavesTheArchiveAlone) {
    // The data directory's file claims more stored bytes than the file holds.
    Bytes bytes = ReadBytes(main);
    std::uint32_t x = 0;
    {
        ResourceArchive archive;
        ASSERT_TRUE(archive.Open(main.c_str()));
        ASSERT_TRUE(archive.ChangeDirectory("data"));
        x = OffsetOf(archive, "x.bin");
    }
    // The stored size sits 260 bytes into a record and the data begins at 276. A size equal to the
    // whole file therefore runs at least x + 276 bytes past the end.
    PutLE32(bytes, x + 260, static_cast<std::uint32_t>(bytes.size()));
    WriteBytes(main, bytes);
    ResourceArchive archive;
    EXPECT_EQ(OptimizeOutcome::CopyFailed, OptimizeArchive(archive, main.c_str(), output.c_str()));
    EXPECT_EQ(bytes, ReadBytes(main));
    EXPECT_FALSE(Exists(output));
    EXPECT_FALSE(archive.IsOpen());
}

// Keeps the archive from being replaced while it exists: on Windows by
// holding the file open, elsewhere by making its directory unchangeable.
class ReplaceBlocker {
public:
    ReplaceBlocker(const std::string& file, const std::string& directory) {
#ifdef _WIN32
        (void)directory;
        // A file opened through the C runtime on Windows does not share delete access, so nothing
        // can be renamed over it until it is closed.
        m_held = std::fopen(file.c_str(), "rb");
        m_active = m_held != nullptr;
#else
        (void)file;
        // Root ignores permission bits, so the mode change works for other users only; root needs
        // the immutable flag below.
        if (geteuid() != 0) {
            // Remembering the directory before chmod makes the destructor restore its mode even if
            // the call fails.
            m_directory = directory;
            m_active = chmod(directory.c_str(), 0555) == 0;
            return;
        }
        m_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        // The current flags are read first so that setting the immutable bit keeps the others. A
        // file system without these flags leaves the blocker inactive.
        if (m_fd >= 0 && ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            m_active = ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
#endif
    }
    ~ReplaceBlocker() {
#ifdef _WIN32
        if (m_held != nullptr) std::fclose(m_held);
#else
        // The directory gets 0755 whatever its mode was before, which makes it writable for its
        // owner again.
        if (!m_directory.empty()) chmod(m_directory.c_str(), 0755);
        if (m_fd >= 0) {
            int flags = 0;
            if (ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ioctl(m_fd, FS_IOC_SETFLAGS, &flags);
            }
            close(m_fd);
        }
#endif
    }
    bool Active() const { return m_active; }

private:
    bool m_active = false;
#ifdef _WIN32
    std::FILE* m_held = nullptr;
#else
    std::string m_directory;
    int m_fd = -1;
#endif
};

TEST_F(ArchiveOptimize, AFailedReplaceIsReportedAndKeepsTheArchive) {
#ifndef _WIN32
    // The archive moves into a folder of its own that becomes unchangeable;
    // the rebuild is written beside that folder, one file system still.
    const std::string game = dir.Path("game");
    std::filesystem::create_directory(game);
    const std::string moved = game + "/main.cvf";
    std::filesystem::rename(main, moved);
    main = moved;
#endif
    const Bytes before = ReadBytes(main);
    ResourceArchive archive;
    OptimizeOutcome outcome;
    {
        ReplaceBlocker blocker(main, ResourceArchive::DirName(main.c_str()));
        // Leaves the whole test, so outcome is read further down only after it has been assigned.
        if (!blocker.Active()) GTEST_SKIP() << "no way to block the replace here";
        outcome = OptimizeArchive(archive, main.c_str(), output.c_str());
    }
    EXPECT_EQ(OptimizeOutcome::ReplaceFailed, outcome);
    EXPECT_EQ(before, ReadBytes(main));
    EXPECT_FALSE(Exists(output));
}

}  // namespace
}  // namespace quiv::test
