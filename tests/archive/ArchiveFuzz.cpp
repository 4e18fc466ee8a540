// libFuzzer target: any bytes as an archive. Opens it, walks every listing,
// opens every entry inflated and raw, reads inflated entries line by line,
// rebuilds it, checks it as a patch and merges it into a sound archive, and
// merges a sound patch into it. Then the same bytes as a rollback journal
// left beside a sound archive, which the next open applies.
// Built with -DQUIV_FUZZ=ON by clang; run by tests/archive/run-fuzz.sh.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/ArchivePatchCheck.h"
#include "archive/ResourceArchive.h"

namespace {

std::string ScratchPath(const char* what) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(base) + "/quiv-fuzz-" + std::to_string(getpid()) + "-" + what;
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    if (size > 0) std::fwrite(data, 1, size, file);
    std::fclose(file);
}

// Walks like a careful caller: a listing reached twice is not walked again,
// and a budget bounds what a tree of many names for one listing can cost.
void Walk(ResourceArchive& archive, std::unordered_set<std::int32_t>& heads, int& budget) {
    if (archive.GetListing().empty() || !heads.insert(archive.GetListing().front()->recordOffset).second) return;
    std::vector<EntryRecord> records;
    for (const auto& entry : archive.GetListing()) records.push_back(entry->record);
    char line[512];
    for (const EntryRecord& record : records) {
        if (--budget < 0) return;
        const std::string name = record.name;
        if (record.kind == 1) {
            if (ArchiveEntry* entry = archive.OpenEntry(name.c_str())) {
                while (entry->ReadLine(line, 511) != nullptr) {
                }
                archive.CloseEntry(entry);
            }
            if (ArchiveEntry* raw = archive.OpenEntryRaw(name.c_str())) {
                std::uint8_t chunk[256];
                while (raw->Read(chunk, sizeof chunk) > 0) {
                }
                archive.CloseEntry(raw);
            }
        } else if (name != "." && name != ".." && archive.ChangeDirectory(name.c_str())) {
            Walk(archive, heads, budget);
            archive.ChangeDirectory("..");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string input = ScratchPath("input.cvf");
    static const std::string output = ScratchPath("output.cvf");
    static const std::string sound = ScratchPath("sound.cvf");
    WriteFile(input, data, size);

    ResourceArchive archive;
    if (archive.Open(input.c_str())) {
        std::unordered_set<std::int32_t> heads;
        int budget = 4096;
        Walk(archive, heads, budget);
        archive.OpenEntry("UpdaterMsg.dat");
        archive.OpenEntry("/data/../UpdaterMsg.dat");
        archive.CopyTo(output.c_str());
        ResourceArchive::Create(sound.c_str());
        quiv::archive::CheckPatch(archive);
        archive.MergeInto(sound.c_str());
        archive.Close();

        // The other way round: a sound archive merged into the damaged one.
        ResourceArchive patch;
        if (patch.Open(sound.c_str())) {
            patch.MakeDirectory("data");
            patch.MergeInto(input.c_str());
        }
    }

    if (ResourceArchive::Create(sound.c_str())) {
        {
            ResourceArchive made;
            if (made.Open(sound.c_str())) {
                made.MakeDirectory("data");
                made.ChangeDirectory("data");
                made.AddFile("UpdaterMsg.dat", "x\x9c\x03\x00\x00\x00\x00\x01", 8, 0);
            }
        }
        WriteFile(sound + ".journal", data, size);
        ResourceArchive recovered;
        if (recovered.Open(sound.c_str())) {
            std::unordered_set<std::int32_t> heads;
            int budget = 4096;
            Walk(recovered, heads, budget);
        }
    }
    std::remove(input.c_str());
    std::remove(output.c_str());
    std::remove(sound.c_str());
    std::remove((input + ".journal").c_str());
    std::remove((sound + ".journal").c_str());
    return 0;
}
