#pragma once
// The launcher's log: one time-stamped line per event in "QuivLauncher.log".

#include <cstddef>
#include <ctime>

namespace quiv {

constexpr std::size_t kLogLineSize = 256;

// "MM/DD/YYYY hh:mm:ss : text" and a line feed, in at most 255 characters: a
// text too long for the line is cut so that the line always ends with its
// line feed. The text is copied as it is (a per cent sign stays one).
// Returns the length of the line.
std::size_t FormatLogLine(char (&line)[kLogLineSize], const std::tm& time, const char* text);

// Writes the line for the local time now into the log file at path: the file
// is emptied first when startNewFile is set, else the line is appended (the
// file is created when missing). Text mode, so the line feed becomes CR LF on
// Windows. The file is opened and closed for every line; one lock for the
// process keeps lines of different threads whole and in order. A file that
// cannot be opened loses the line, silently.
void WriteLogLine(const char* path, const char* text, bool startNewFile);

}  // namespace quiv
