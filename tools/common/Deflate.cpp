#include "Deflate.h"

#include <cstdio>
#include <memory>

#include <zlib.h>

namespace quiv::tools {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct StreamEnder {
    void operator()(z_stream* stream) const { deflateEnd(stream); }
};

}  // namespace

bool DeflateFile(const std::string& path, int level, std::uint64_t maxSize, std::vector<std::uint8_t>& stored,
                 std::uint64_t& unpacked, const std::function<void(std::uint64_t)>& onRead, std::string& why) {
    stored.clear();
    unpacked = 0;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        why = path + ": cannot be read";
        return false;
    }
    z_stream stream{};
    if (deflateInit(&stream, level) != Z_OK) {
        why = path + ": cannot be compressed";
        return false;
    }
    const std::unique_ptr<z_stream, StreamEnder> ender(&stream);
    std::vector<std::uint8_t> input(1 << 20);
    std::uint8_t output[1 << 16];
    for (bool end = false; !end;) {
        const std::size_t got = std::fread(input.data(), 1, input.size(), file.get());
        if (got < input.size()) {
            if (std::ferror(file.get())) {
                why = path + ": cannot be read";
                return false;
            }
            end = true;
        }
        unpacked += got;
        if (unpacked >= maxSize) {
            why = path + ": too big for an archive entry (" + std::to_string(maxSize) + " bytes at most)";
            return false;
        }
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(got);
        int result;
        do {
            stream.next_out = output;
            stream.avail_out = sizeof output;
            result = deflate(&stream, end ? Z_FINISH : Z_NO_FLUSH);
            if (result == Z_STREAM_ERROR) {
                why = path + ": cannot be compressed";
                return false;
            }
            stored.insert(stored.end(), output, output + (sizeof output - stream.avail_out));
        } while (stream.avail_out == 0 || (end && result != Z_STREAM_END));
        if (onRead && got > 0) onRead(got);
    }
    return true;
}

}  // namespace quiv::tools
