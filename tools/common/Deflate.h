#pragma once
// A local file compressed into one zlib stream, as archive entries are
// stored, read piece by piece so that a progress line can follow it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quiv::tools {

// Reads the file at `path` and compresses it at zlib `level` (0 to 9) into
// `stored`; `unpacked` gets its length. Files of maxSize bytes or more are
// refused. onRead, when given, is told of every piece read. On failure, why
// says what went wrong, naming the file.
bool DeflateFile(const std::string& path, int level, std::uint64_t maxSize, std::vector<std::uint8_t>& stored,
                 std::uint64_t& unpacked, const std::function<void(std::uint64_t)>& onRead, std::string& why);

}  // namespace quiv::tools
