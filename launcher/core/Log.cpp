/*
 * Builds one time-stamped line in a fixed buffer and writes it to the log file, with both steps
 * under one process-wide lock.
 */
#include "core/Log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace quiv {

std::size_t FormatLogLine(char (&line)[kLogLineSize], const std::tm& time, const char* text) {
    const int prefix = std::snprintf(line, kLogLineSize, "%02d/%02d/%04d %02d:%02d:%02d : ", time.tm_mon + 1,
                                     time.tm_mday, time.tm_year + 1900, time.tm_hour, time.tm_min, time.tm_sec);
    std::size_t length = prefix > 0 ? static_cast<std::size_t>(prefix) : 0;
    if (length > kLogLineSize - 2) length = kLogLineSize - 2;
    // The usual prefix is 22 characters, which leaves 256 - 2 - 22 = 232 bytes for the text;
    // anything beyond that is cut.
    const std::size_t room = kLogLineSize - 2 - length;  // keep space for "\n" and the terminator
    // strnlen stops at the room left, so a long text is not scanned to its end, and a null text
    // counts as empty.
    const std::size_t textLength = text ? strnlen(text, room) : 0;
    std::memcpy(line + length, text ? text : "", textLength);
    length += textLength;
    line[length++] = '\n';
    line[length] = '\0';
    return length;
}

void WriteLogLine(const char* path, const char* text, bool startNewFile) {
    static std::mutex lock;
    const std::lock_guard<std::mutex> guard(lock);

    const std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);  // its buffer is only used under the lock
    // Without a local time there is no prefix, so the line is dropped.
    if (local == nullptr) return;
    char line[kLogLineSize];
    const std::size_t length = FormatLogLine(line, *local, text);

    std::FILE* file = std::fopen(path, startNewFile ? "wt" : "at");
    if (file == nullptr) return;
    std::fwrite(line, 1, length, file);
    std::fclose(file);
}

}  // namespace quiv
