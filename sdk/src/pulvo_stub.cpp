/*
 * Loads libpulvo.so at run time and forwards calls to it, so the program also runs where the
 * library is absent. Bind looks up the symbols, the forwarding methods call them, and Unbind drops
 * them and closes the library, all on the single g_stub that PulvoStub returns. A forwarding call
 * made before Bind, after Unbind or for a symbol that was not found does nothing, and Sync then
 * answers 0.
 */
#include "tavrin/sdk/pulvo_stub.h"

#include <dlfcn.h>

#include <string>

namespace vesksdk {

namespace {

// constinit: operator new may run before any static initialiser of the module.
constinit CPulvo_stub g_stub;

constexpr const char* kLibraryName = "libpulvo.so";
constexpr const char* kSystemFolders[] = {
    "/usr/local/lib/x86_64-linux-gnu", "/usr/local/lib", "/lib/x86_64-linux-gnu",
    "/usr/lib/x86_64-linux-gnu",       "/lib",           "/usr/lib"};

void* OpenIn(const char* folder) noexcept {
    // Absolute paths only: a bare name would let the loader search the current folder and LD_LIBRARY_PATH.
    if (folder == nullptr || folder[0] != '/') return nullptr;
    try {
        std::string path(folder);
        if (path.back() != '/') path += '/';
        path += kLibraryName;
        // RTLD_NOW makes a library with unresolved functions fail here and not at a later call.
        return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

CPulvo_stub& PulvoStub() noexcept { return g_stub; }

void CPulvo_stub::Bind(const char* moduleFolder) noexcept {
    // A bound stub keeps its library until Unbind. Otherwise moduleFolder is tried first, then the
    // system folders in order, up to the first that loads.
    if (m_module != nullptr) return;
    void* module = OpenIn(moduleFolder);
    for (const char* folder : kSystemFolders) {
        if (module != nullptr) break;
        module = OpenIn(folder);
    }
    if (module == nullptr) return;
    m_setMaxMemSize = reinterpret_cast<SetMaxMemSizeFn>(dlsym(module, "SetMaxMemSize"));
    m_acquireBuffer = dlsym(module, "AcquireBuffer");
    m_releaseBuffer = dlsym(module, "ReleaseBuffer");
    m_sync = reinterpret_cast<SyncFn>(dlsym(module, "Sync"));
    m_work = reinterpret_cast<WorkFn>(dlsym(module, "Work"));
    m_module = module;
}

void CPulvo_stub::Unbind() noexcept {
    void* module = m_module;
    if (module == nullptr) return;
    // The pointers are cleared before dlclose because they lead into code it may unmap.
    m_module = nullptr;
    m_setMaxMemSize = nullptr;
    m_acquireBuffer = nullptr;
    m_releaseBuffer = nullptr;
    m_sync = nullptr;
    m_work = nullptr;
    dlclose(module);
}

void CPulvo_stub::SetMaxMemSize(bool flag, uint32_t value, uint64_t amount) noexcept {
    if (m_module != nullptr && m_setMaxMemSize != nullptr) m_setMaxMemSize(flag ? 1 : 0, value, amount);
}

int32_t CPulvo_stub::Sync(bool flag) noexcept {
    if (m_module != nullptr && m_sync != nullptr) return m_sync(flag ? 1 : 0);
    return 0;
}

void CPulvo_stub::Work() noexcept {
    if (m_module != nullptr && m_work != nullptr) m_work();
}

}  // namespace vesksdk
