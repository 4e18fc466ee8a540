#pragma once
// The game folder of the running launcher: its base directory, with the
// Win32 file functions. Paths are "base directory\name".

#include <windows.h>

#include <string>
#include <utility>

#include "update/GameFolder.h"

namespace quiv {

class Win32GameFolder : public GameFolder {
public:
    explicit Win32GameFolder(std::string baseDir) : m_baseDir(std::move(baseDir)) {}

    std::string PathOf(const std::string& name) const override;
    bool MakeDirectory(const std::string& name) override;
    std::unique_ptr<LocalFile> Create(const std::string& name) override;
    std::unique_ptr<LocalFile> OpenForAppend(const std::string& name, std::int64_t& length) override;
    std::unique_ptr<LocalReader> OpenForRead(const std::string& name) const override;
    bool Truncate(const std::string& name, std::int64_t length) override;
    std::int64_t Length(const std::string& name) const override;
    bool Read(const std::string& name, const std::function<bool(const void*, std::size_t)>& sink) const override;
    bool Replace(const std::string& from, const std::string& to) override;
    bool Remove(const std::string& name) override;
    std::int64_t FreeBytes() const override;

private:
    const std::string m_baseDir;
};

}  // namespace quiv
