#pragma once

// The table of loaded protocol modules, by full path. Not locked: its owner guards it.

#include <map>
#include <string>

#include "tavrin/types.h"

namespace common {

class CDllManager {
public:
    CDllManager() = default;
    CDllManager(const CDllManager&) = delete;
    CDllManager& operator=(const CDllManager&) = delete;
    // Frees every stored module.
    ~CDllManager();

    // False when path is there already: the stored module stays and module is not taken.
    bool Add(const std::string& path, HMODULE module);
    HMODULE Find(const std::string& path) const;
    // Erases the entry, freeing its module first when bFree is set.
    void Remove(const std::string& path, bool bFree);
    // Frees the module in slot and clears it.
    static void FreeModuleHandle(HMODULE* slot) noexcept;

private:
    std::map<std::string, HMODULE> m_modules;
};

}  // namespace common
