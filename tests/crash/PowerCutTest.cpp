// Power cuts during a change of an archive, simulated: every change the
// archive code makes to a file is recorded (FileChangeObserver), and for each
// point of the run the files are rebuilt as a power cut there could have left
// them, under several models of what reaches the disk. The next open must
// recover exactly the old archive or exactly the new one, byte for byte (once
// the change has returned, only the new one: its caller has reported it
// done), verify must find nothing, no journal may be left, and the same change
// run again must complete. Cuts inside that recovery are replayed too.
//
// What a power cut keeps, modelled: of each file everything written before
// its last flush; of later writes all, none, or the first half of them with
// the last one torn; of a directory the files created or removed before its
// last flush. "archive lands" keeps every write to the archive and only the
// flushed ones of the journal (the most dangerous order); "journal lands" the
// other way round.
//
// QUIV_CRASH_FULL=1 uses a larger archive and patch (tests/crash/sweep.sh
// --full sets it).

#include "ArchiveTestSupport.h"
#include "TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include "archive/ArchiveFiles.h"
#include "archive/ArchiveJournal.h"
#include "archive/ArchiveVerify.h"
#include "archive/ResourceArchive.h"

namespace quiv::test {
namespace {

namespace fs = std::filesystem;

bool Full() {
    const char* full = std::getenv("QUIV_CRASH_FULL");
    return full != nullptr && std::strcmp(full, "1") == 0;
}

std::string Text(std::mt19937& random, std::size_t size, bool compressible) {
    std::string text(size, '\0');
    for (char& c : text) c = compressible ? "abcdefgh \n"[random() % 10] : static_cast<char>(random());
    return text;
}

// Every live path with the contents of each file, sorted.
void Collect(ResourceArchive& archive, const std::string& prefix, std::vector<std::string>& out) {
    std::vector<std::string> names;
    for (const auto& entry : archive.GetListing()) names.emplace_back(entry->record.name);
    for (const std::string& name : names) {
        if (name == "." || name == "..") continue;
        if (archive.ChangeDirectory(name.c_str())) {
            out.push_back(prefix + name + "/");
            Collect(archive, prefix + name + "/", out);
            if (!archive.ChangeDirectory("..")) return;
        } else if (ArchiveEntry* entry = archive.OpenEntry(name.c_str())) {
            out.push_back(prefix + name + "=" + std::string(entry->data.get(), entry->data.get() + entry->size));
            archive.CloseEntry(entry);
        } else {
            out.push_back(prefix + name + "=<unreadable>");
        }
    }
}

std::vector<std::string> Contents(const std::string& path) {
    ResourceArchive archive;
    std::vector<std::string> out;
    if (!archive.Open(path.c_str())) return {"<cannot open>"};
    Collect(archive, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

int Problems(const std::string& path) {
    ResourceArchive archive;
    if (!archive.Open(path.c_str())) return 1000;
    return archive::VerifyArchive(archive, nullptr).problems;
}

// ---- Recording and replaying -------------------------------------------------------

struct Op {
    enum Kind { Write, Resize, Sync, Create, Remove, DirSync } kind;
    std::string name;  // the file's name in its directory
    std::uint32_t offset = 0;
    Bytes bytes;
    std::uint32_t size = 0;
};

std::string NameOf(const std::string& path) { return fs::path(path).filename().string(); }

class Recorder : public archive::FileChangeObserver {
public:
    Recorder() { archive::SetFileChangeObserver(this); }
    ~Recorder() override { archive::SetFileChangeObserver(nullptr); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void Written(const std::string& path, std::uint32_t offset, const std::uint8_t* bytes, std::size_t count) override {
        ops.push_back({Op::Write, NameOf(path), offset, Bytes(bytes, bytes + count), 0});
    }
    void Resized(const std::string& path, std::uint32_t size) override {
        ops.push_back({Op::Resize, NameOf(path), 0, {}, size});
    }
    void Synced(const std::string& path) override { ops.push_back({Op::Sync, NameOf(path), 0, {}, 0}); }
    void Created(const std::string& path) override { ops.push_back({Op::Create, NameOf(path), 0, {}, 0}); }
    void Removed(const std::string& path) override { ops.push_back({Op::Remove, NameOf(path), 0, {}, 0}); }
    void DirectorySynced(const std::string&) override { ops.push_back({Op::DirSync, "", 0, {}, 0}); }

    std::vector<Op> ops;
};

// The files of one directory as the program saw them and as the disk holds them.
struct Disk {
    struct File {
        Bytes current, durable;
        bool exists = false, durableExists = false;
        std::vector<const Op*> pending;  // since the last flush
    };
    std::map<std::string, File> files;

    static void Apply(Bytes& content, const Op& op, std::size_t limit) {
        if (op.kind == Op::Resize) {
            content.resize(op.size);
            return;
        }
        const std::size_t count = std::min(op.bytes.size(), limit);
        if (content.size() < op.offset + count) content.resize(op.offset + count);
        std::copy(op.bytes.begin(), op.bytes.begin() + static_cast<std::ptrdiff_t>(count),
                  content.begin() + op.offset);
    }

    void Run(const Op& op) {
        switch (op.kind) {
        case Op::Write:
        case Op::Resize: {
            File& file = files[op.name];
            Apply(file.current, op, op.bytes.size());
            file.pending.push_back(&op);
            break;
        }
        case Op::Sync: {
            File& file = files[op.name];
            file.durable = file.current;
            file.pending.clear();
            break;
        }
        case Op::Create: {
            File& file = files[op.name];
            file = File{};
            file.exists = true;
            break;
        }
        case Op::Remove: files[op.name].exists = false; break;
        case Op::DirSync:
            for (auto& entry : files) entry.second.durableExists = entry.second.exists;
            break;
        }
    }
};

enum class Model { Kill, Flushed, HalfTorn, ArchiveLands, JournalLands };
const char* ModelName(Model model) {
    switch (model) {
    case Model::Kill: return "kill";
    case Model::Flushed: return "flushed only";
    case Model::HalfTorn: return "half, torn";
    case Model::ArchiveLands: return "archive lands";
    case Model::JournalLands: return "journal lands";
    }
    return "?";
}
constexpr Model kModels[] = {Model::Kill, Model::Flushed, Model::HalfTorn, Model::ArchiveLands,
                             Model::JournalLands};

// The files a cut under `model` leaves of `disk`.
std::map<std::string, Bytes> Materialize(const Disk& disk, Model model, const std::string& archiveName) {
    std::map<std::string, Bytes> out;
    for (const auto& [name, file] : disk.files) {
        const bool isArchive = name == archiveName;
        const bool everything = model == Model::Kill || (model == Model::ArchiveLands && isArchive) ||
                                (model == Model::JournalLands && !isArchive);
        if (everything) {
            if (file.exists) out[name] = file.current;
            continue;
        }
        if (!file.durableExists) continue;
        Bytes content = file.durable;
        if (model == Model::HalfTorn) {
            const std::size_t landed = (file.pending.size() + 1) / 2;
            for (std::size_t i = 0; i < landed; ++i) {
                const Op& op = *file.pending[i];
                Disk::Apply(content, op, i + 1 == landed ? (op.bytes.size() + 1) / 2 : op.bytes.size());
            }
        }
        out[name] = content;
    }
    return out;
}

struct Figures {
    unsigned points = 0, distinct = 0, intact = 0, finished = 0, recoveryPoints = 0, recoveryDistinct = 0,
             recoveryIntact = 0;
};

// States already checked, by a digest of their files: many cuts leave the
// same files.
class Seen {
public:
    // `only`: the one archive the state may recover to, when there is one.
    bool Insert(const std::map<std::string, Bytes>& files, const Bytes* only) {
        std::size_t digest = only == nullptr ? 0 : Digest(*only) + 1;
        for (const auto& [name, bytes] : files) {
            digest = digest * 1000003u ^ std::hash<std::string>()(name);
            digest = digest * 1000003u ^ Digest(bytes);
        }
        return m_digests.insert(digest).second;
    }
    static std::size_t Digest(const Bytes& bytes) {
        const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return std::hash<std::string_view>()(view) ^ bytes.size();
    }

private:
    std::set<std::size_t> m_digests;
};

// The points of a run of `count` operations at which a cut is replayed (the
// number of operations done before it, up to all of them): all of them in
// short runs; in long ones the first and last few and an even spread in
// between, where the operations are all alike (records written back one by
// one).
std::vector<std::size_t> CutPoints(std::size_t count) {
    std::vector<std::size_t> points;
    const std::size_t step = count <= 24 ? 1 : count / 12;
    for (std::size_t i = 0; i <= count; ++i) {
        if (i < 6 || i + 6 >= count || i % step == 0) points.push_back(i);
    }
    return points;
}

// One change, run once under the recorder, then replayed.
struct Scenario {
    std::string archiveName = "main.cvf";
    Tree before;
    std::function<bool(const std::string& archive, const std::string& dir)> change;
    bool recoverySweep = true;
};

class PowerCut : public ::testing::Test {
protected:
    void Replay(const char* label, const Scenario& scenario) {
        const std::string archive = dir.Path(scenario.archiveName);
        const std::string journal = archive::ArchiveJournal::PathFor(archive);
        Build(archive, scenario.before);
        const Bytes oldBytes = ReadBytes(archive);
        const auto oldContents = Contents(archive);

        Disk start;
        start.files[scenario.archiveName].current = oldBytes;
        start.files[scenario.archiveName].durable = oldBytes;
        start.files[scenario.archiveName].exists = true;
        start.files[scenario.archiveName].durableExists = true;
        std::vector<Op> ops;
        {
            Recorder recorder;
            ASSERT_TRUE(scenario.change(archive, dir.Root().string()));
            ops = recorder.ops;
        }
        const Bytes newBytes = ReadBytes(archive);
        const auto newContents = Contents(archive);
        ASSERT_NE(oldBytes, newBytes);
        ASSERT_FALSE(fs::exists(journal));

        Figures figures;
        Seen seen, seenInRecovery;
        const std::string cut = dir.Path("cut");
        Disk running = start;
        for (std::size_t count = 0; count <= ops.size(); ++count) {
            if (count > 0) running.Run(ops[count - 1]);
            // Once the change has returned, whatever the disk kept must be the new archive.
            const Bytes* only = count == ops.size() ? &newBytes : nullptr;
            for (Model model : kModels) {
                ++figures.points;
                const auto files = Materialize(running, model, scenario.archiveName);
                if (!seen.Insert(files, only)) {
                    ++figures.intact;
                    ++figures.finished;
                    continue;
                }
                ++figures.distinct;
                const std::string where = std::string(label) + ", cut after operation " + std::to_string(count) +
                                          " of " + std::to_string(ops.size()) + ", " + ModelName(model);
                bool intact = false, finished = false;
                Check(files, cut, scenario, oldBytes, newBytes, newContents, only, where, intact, finished);
                if (intact) ++figures.intact;
                if (finished) ++figures.finished;
                fs::remove_all(cut);
                if (!intact) continue;

                // What the recovery of that state writes, cut in its turn.
                if (!scenario.recoverySweep || files.count(NameOf(journal)) == 0) continue;
                if (model != Model::Kill && model != Model::Flushed) continue;
                WriteFiles(files, cut);
                std::vector<Op> recoveryOps;
                {
                    Recorder recorder;
                    ResourceArchive opened;
                    ASSERT_TRUE(opened.Open((fs::path(cut) / scenario.archiveName).string().c_str())) << where;
                    recoveryOps = recorder.ops;
                }
                // Once the open has returned, the disk holds what it recovered.
                const Bytes recovered = ReadBytes((fs::path(cut) / scenario.archiveName).string());
                fs::remove_all(cut);
                Disk recoveryStart;
                for (const auto& [name, bytes] : files) {
                    Disk::File& file = recoveryStart.files[name];
                    file.current = file.durable = bytes;
                    file.exists = file.durableExists = true;
                }
                Disk recovering = recoveryStart;
                std::size_t ran = 0;
                for (std::size_t rcount : CutPoints(recoveryOps.size())) {
                    for (; ran < rcount; ++ran) recovering.Run(recoveryOps[ran]);
                    const Bytes* ronly = rcount == recoveryOps.size() ? &recovered : nullptr;
                    for (Model rmodel : {Model::Kill, Model::Flushed, Model::ArchiveLands}) {
                        ++figures.recoveryPoints;
                        const auto again = Materialize(recovering, rmodel, scenario.archiveName);
                        if (!seenInRecovery.Insert(again, ronly)) {
                            ++figures.recoveryIntact;
                            continue;
                        }
                        ++figures.recoveryDistinct;
                        bool rintact = false, rfinished = false;
                        Check(again, cut, scenario, oldBytes, newBytes, newContents, ronly,
                              where + ", recovery cut after " + std::to_string(rcount) + ", " + ModelName(rmodel),
                              rintact, rfinished);
                        if (rintact && rfinished) ++figures.recoveryIntact;
                        fs::remove_all(cut);
                    }
                }
            }
        }
        std::printf("%-20s %3zu file operations: cut at %5u points (%4u distinct states): intact %5u, "
                    "finished %5u; recovery cut at %5u points (%4u distinct): intact and finished %5u\n",
                    label, ops.size(), figures.points, figures.distinct, figures.intact, figures.finished,
                    figures.recoveryPoints, figures.recoveryDistinct, figures.recoveryIntact);
        RecordProperty(std::string(label) + " points", std::to_string(figures.points));
        EXPECT_EQ(figures.points, figures.intact) << label;
        EXPECT_EQ(figures.points, figures.finished) << label;
        EXPECT_EQ(figures.recoveryPoints, figures.recoveryIntact) << label;
        EXPECT_GT(figures.recoveryPoints, 0u) << label;
    }

    static void WriteFiles(const std::map<std::string, Bytes>& files, const std::string& cut) {
        fs::create_directories(cut);
        for (const auto& [name, bytes] : files) WriteBytes((fs::path(cut) / name).string(), bytes);
    }

    // Recovers the files in `cut`: old or new (exactly `only`, when given),
    // sound, no journal left; then the change again, which must leave the new
    // tree.
    void Check(const std::map<std::string, Bytes>& files, const std::string& cut, const Scenario& scenario,
               const Bytes& oldBytes, const Bytes& newBytes, const std::vector<std::string>& newContents,
               const Bytes* only, const std::string& where, bool& intact, bool& finished) {
        WriteFiles(files, cut);
        const std::string archive = (fs::path(cut) / scenario.archiveName).string();
        {
            ResourceArchive opened;
            const bool open = opened.Open(archive.c_str());
            EXPECT_TRUE(open) << where << ": " << archive::DescribeLastFault(opened);
            if (!open) return;
        }
        const Bytes now = ReadBytes(archive);
        const bool old = now == oldBytes, fresh = now == newBytes;
        const bool wanted = only != nullptr ? now == *only : old || fresh;
        EXPECT_TRUE(wanted) << where << ": " << now.size() << " bytes, old " << oldBytes.size() << ", new "
                            << newBytes.size()
                            << (only == nullptr ? "" : only == &newBytes ? " (the change had returned)"
                                                                           : " (the recovery had returned)");
        EXPECT_FALSE(fs::exists(archive::ArchiveJournal::PathFor(archive))) << where;
        const int problems = Problems(archive);
        EXPECT_EQ(0, problems) << where;
        intact = wanted && problems == 0 && !fs::exists(archive::ArchiveJournal::PathFor(archive));
        if (!scenario.change(archive, cut)) {
            ADD_FAILURE() << where << ": the change does not complete again";
            return;
        }
        const auto contents = Contents(archive);
        EXPECT_EQ(newContents, contents) << where;
        finished = contents == newContents && Problems(archive) == 0;
    }

    TempDir dir;
};

// The old archive and the patch: files replaced in several directories, new
// files and directories, an empty directory, and (full) entries larger than
// the write buffers.
struct MergeFixture {
    Tree main, patch;
};

MergeFixture MakeMergeFixture(bool full) {
    std::mt19937 random(5);
    MergeFixture fixture;
    const int files = full ? 180 : 8;
    fixture.main.push_back({"UpdaterMsg.dat", "13\tReady\r\n"});
    for (const char* d : {"data/", "maps/", "maps/deep/"}) {
        fixture.main.push_back({d, ""});
        for (int i = 0; i < files; ++i) {
            fixture.main.push_back({std::string(d) + "f" + std::to_string(i), Text(random, 100 + 31 * i, true)});
        }
    }
    fixture.main.push_back({"keep.txt", Text(random, 500, true)});
    if (full) fixture.main.push_back({"data/big", Text(random, 400000, false)});

    fixture.patch.push_back({"UpdaterMsg.dat", "13\tUpdated\r\n"});
    for (const char* d : {"data/", "maps/deep/"}) {
        if (std::strcmp(d, "maps/deep/") == 0) fixture.patch.push_back({"maps/", ""});
        fixture.patch.push_back({d, ""});
        for (int i = 0; i < files; i += 2) {
            fixture.patch.push_back({std::string(d) + "f" + std::to_string(i), Text(random, 80 + 17 * i, true)});
        }
        for (int i = files; i < files + files / 2; ++i) {
            fixture.patch.push_back({std::string(d) + "f" + std::to_string(i), Text(random, 60 + 13 * i, true)});
        }
    }
    fixture.patch.push_back({"new/", ""});
    fixture.patch.push_back({"new/empty/", ""});
    fixture.patch.push_back({"new/n.txt", Text(random, 300, true)});
    fixture.patch.push_back({"root-new.txt", Text(random, 700, true)});
    if (full) {
        fixture.patch.push_back({"data/big", Text(random, 300000, false)});
        fixture.patch.push_back({"new/huge", Text(random, 700000, false)});
    }
    return fixture;
}

TEST_F(PowerCut, MergeRecoversTheOldOrTheNewArchive) {
    const MergeFixture fixture = MakeMergeFixture(Full());
    const std::string patch = dir.Path("patch.cvf");
    Build(patch, fixture.patch);
    Scenario scenario;
    scenario.before = fixture.main;
    scenario.change = [patch](const std::string& archive, const std::string&) {
        ResourceArchive source;
        return source.Open(patch.c_str()) && source.MergeInto(archive.c_str());
    };
    Replay("merge", scenario);
}

TEST_F(PowerCut, EditsInOneOpenRecoverTogether) {
    std::mt19937 random(9);
    Scenario scenario;
    scenario.before = {{"a.txt", "alpha"}, {"d/", ""}, {"d/x", "x"}, {"d/y", "y"}, {"z", "z"}};
    const std::string added = Text(random, Full() ? 300000 : 3000, false);
    scenario.change = [added](const std::string& archive, const std::string&) {
        ResourceArchive edited;
        if (!edited.Open(archive.c_str())) return false;
        const Bytes stored = Deflate(added), small = Deflate("replaced");
        const auto size = [](const Bytes& b) { return static_cast<std::int32_t>(b.size()); };
        // Idempotent, so that it can be run again on the old or the new archive.
        return edited.ReplaceFile("a.txt", small.data(), size(small), 8) && edited.Remove("z") &&
               edited.MakeDirectory("made") && edited.ChangeDirectory("made") &&
               edited.ReplaceFile("big", stored.data(), size(stored), static_cast<std::int32_t>(added.size())) &&
               edited.ChangeDirectory("/d") && edited.Remove("x") &&
               edited.ReplaceFile("w", small.data(), size(small), 8) && edited.Flush();
    };
    Replay("add, remove, mkdir", scenario);
}

}  // namespace
}  // namespace quiv::test
