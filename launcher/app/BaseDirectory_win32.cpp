#include "app/BaseDirectory.h"

#include <windows.h>

#include <cstring>

namespace quiv {

bool ComputeBaseDirectory(std::string& baseDir) {
    char module[1024] = {};
    const DWORD length = ::GetModuleFileNameA(nullptr, module, sizeof module);
    if (length == 0 || length >= sizeof module) return false;
    if (char* cut = std::strrchr(module, '\\')) *cut = '\0';
    if (std::strlen(module) >= 256) return false;
    baseDir = module;
    return true;
}

}  // namespace quiv
