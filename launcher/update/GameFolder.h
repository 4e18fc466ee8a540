#pragma once
// The game folder as the update run sees it: files named as the update server
// lists them (relative, backslash separated), created, appended to, moved into
// place and removed. The Windows build works on the launcher's base directory
// with the Win32 file functions; the native build maps the names onto a POSIX
// directory and, as Windows does, matches existing names regardless of case.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "update/AnsiText.h"

namespace quiv {

// A file of the game folder open for writing; closed when it goes.
class LocalFile {
public:
    virtual ~LocalFile() = default;
    // False when not every byte was written.
    virtual bool Write(const void* bytes, std::size_t count) = 0;
    // Pushes what was written down to the disk.
    virtual bool Flush() = 0;
};

// A file of the game folder open for reading from its start; closed when it goes.
class LocalReader {
public:
    virtual ~LocalReader() = default;
    // Up to count bytes; fewer only at the end (0 there) or on a failure.
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
};

class GameFolder {
public:
    virtual ~GameFolder() = default;

    // The path the file functions take for a listed name; empty when it does
    // not fit a path (the operations below then fail).
    virtual std::string PathOf(const std::string& name) const = 0;
    // Whether the file functions take the name as it is: its bytes are text
    // in the code page names are given in (the ANSI code page on Windows). A
    // name that is not would reach a file of another name, or none.
    virtual bool IsTextName(const std::string& name) const = 0;

    // Makes one directory (the one above it must exist); true when it exists.
    virtual bool MakeDirectory(const std::string& name) = 0;
    // Creates the file, emptying an existing one.
    virtual std::unique_ptr<LocalFile> Create(const std::string& name) = 0;
    // Opens the file for appending, creating it when missing; length receives
    // its size.
    virtual std::unique_ptr<LocalFile> OpenForAppend(const std::string& name, std::int64_t& length) = 0;
    // Opens the file for reading while it may be open for appending too.
    virtual std::unique_ptr<LocalReader> OpenForRead(const std::string& name) const = 0;
    // Cuts the file to length bytes (it is not open for writing then).
    virtual bool Truncate(const std::string& name, std::int64_t length) = 0;
    // The file's size; -1 when there is no such file.
    virtual std::int64_t Length(const std::string& name) const = 0;
    // Hands the file's bytes to sink in blocks; false when it cannot be read
    // or sink returns false.
    virtual bool Read(const std::string& name, const std::function<bool(const void*, std::size_t)>& sink) const = 0;
    // Moves from over to in one step, replacing an existing to, and waits
    // until the move is on the disk.
    virtual bool Replace(const std::string& from, const std::string& to) = 0;
    // True when the file is gone afterwards.
    virtual bool Remove(const std::string& name) = 0;
    // Free bytes on the folder's volume for this user; -1 when unknown.
    virtual std::int64_t FreeBytes() const = 0;
};

// The native folder at directory (for tests and tools). Names are passed to
// the system as they are; IsTextName models the code page a launcher's
// names would be in.
std::unique_ptr<GameFolder> OpenPosixGameFolder(const std::string& directory,
                                                AnsiCodePage names = AnsiCodePage::Korean949);

}  // namespace quiv
