#pragma once
// Checking a downloaded patch archive before it is merged, and how much room a
// merge needs.
//
// CheckPatch walks the patch exactly as MergeInto does (the same listings, in
// the same order, with the same skips) and inflates every file it would copy.
// It refuses the patch only for what would make the merge fail or put into
// the destination an entry that cannot be read back whole: a listing that
// runs outside the file or comes back on itself, a directory met twice, a
// name without a terminator or one the merge cannot store, a path too long,
// stored bytes outside the file, a zlib stream that is damaged or cut short,
// an inflated size that differs from the record, a directory named like a
// file merged before it in the same listing. Everything the merge skips or
// ignores is accepted and listed as unusual: file entries with no stored
// bytes and records of unknown kinds (skipped), sizes on directory records
// and listing offsets on file records (not copied), listing heads that are
// not shaped as they should be, names met twice in a listing (the later entry
// wins), and bytes after the end of a zlib stream: those are dropped by a
// MergeInto on the same open object, which copies the stream alone.
//
// cvftool verify -m gives the same verdict from the command line.

#include <cstdint>
#include <string>
#include <vector>

#include "archive/ResourceArchive.h"

namespace quiv::archive {

// The most a merge appends: to the destination archive (a record and the
// stored bytes per file, three records per directory), and the largest its
// journal beside it grows to while the merge runs.
struct MergeGrowth {
    std::uint64_t archiveBytes = 0;
    std::uint64_t journalBytes = 0;
    std::uint64_t Total() const { return archiveBytes + journalBytes; }
};

struct PatchProblem {
    std::string where;  // an archive path, "/" for the root listing
    std::string what;
};

struct PatchVerdict {
    bool mergeable = false;
    // When not mergeable: the first harmful thing, in the order of the merge.
    PatchProblem harm;
    // What the merge skips, ignores or trims, in walk order; the first
    // kMaxListed of them, and their number.
    static constexpr std::size_t kMaxListed = 100;
    std::vector<PatchProblem> unusual;
    unsigned unusualCount = 0;
    unsigned directories = 0;
    unsigned files = 0;  // files the merge copies
    MergeGrowth growth;
};

// Checks an open patch archive. Leaves it in its root, and notes on it the
// length of every zlib stream that has bytes after its end
// (ResourceArchive::LimitStoredBytes), so that a MergeInto on the same open
// object copies the streams alone.
PatchVerdict CheckPatch(ResourceArchive& patch);

// The growth of a merge of `patch` into any archive, from the records alone
// (nothing is inflated); the check's walk, so a damaged patch gives what its
// walk reached. Leaves the patch in its root.
MergeGrowth MaxMergeGrowth(ResourceArchive& patch);

// "where: what", for messages and logs.
std::string Describe(const PatchProblem& problem);

}  // namespace quiv::archive
