/*
 * Keeps loaded modules by path and frees the ones still registered when the manager is destroyed.
 */
#include "tavrin/sdk/dll_manager.h"

#include "pal/modules.h"

namespace common {

CDllManager::~CDllManager() {
    for (auto& [path, module] : m_modules) FreeModuleHandle(&module);
}

// An existing path keeps its module and gives false; the handle passed in is then not stored, so
// it stays with the caller.
bool CDllManager::Add(const std::string& path, HMODULE module) {
    return m_modules.emplace(path, module).second;
}

HMODULE CDllManager::Find(const std::string& path) const {
    const auto it = m_modules.find(path);
    return it != m_modules.end() ? it->second : nullptr;
}

void CDllManager::Remove(const std::string& path, bool bFree) {
    const auto it = m_modules.find(path);
    if (it == m_modules.end()) return;
    if (bFree) FreeModuleHandle(&it->second);
    m_modules.erase(it);
}

void CDllManager::FreeModuleHandle(HMODULE* slot) noexcept {
    if (slot == nullptr || *slot == nullptr) return;
    FreeLibrary(*slot);
    *slot = nullptr;
}

}  // namespace common
