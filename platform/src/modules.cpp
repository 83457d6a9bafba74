// Modules over dlopen. A module's absolute path is taken once, when it is loaded: the loader may know it by a
// relative name that breaks after a chdir. The current folder is never searched: a bare name goes to the
// loader's own folders and a relative path with "/" is refused before anything is opened.

#include "pal/modules.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "pal_internal.h"

namespace pal::detail {
namespace {

alignas(16) const char kPseudoModule[16] = "pal-kernel32";
HMODULE PseudoModule() noexcept { return const_cast<char*>(kPseudoModule); }

thread_local char t_loadError[512] = "";

void KeepLoadError(const char* text) noexcept {
    std::strncpy(t_loadError, text != nullptr ? text : "", sizeof t_loadError - 1);
    t_loadError[sizeof t_loadError - 1] = '\0';
}

bool NamesTheLayer(const char* name) noexcept {
    return strcasecmp(name, "kernel32.dll") == 0 || strcasecmp(name, "IPHlpApi.dll") == 0 ||
           strcasecmp(name, "SCHANNEL.DLL") == 0;
}

std::string RealPath(const char* path) {
    if (path == nullptr || path[0] == '\0') return {};
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) return path;
    return resolved;
}

// The path the loader keeps for a handle.
std::string LoaderPath(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
    if (map->l_name == nullptr || map->l_name[0] == '\0') return RealPath("/proc/self/exe");
    return RealPath(map->l_name);
}

struct Module {
    std::string path;
    uint32_t loads = 0;  // LoadLibraryA calls not yet freed
};

struct Modules {
    std::mutex lock;
    std::unordered_map<void*, Module> byHandle;
};

Modules& TheModules() noexcept {
    static Modules* modules = new Modules;  // never destroyed: unloading may happen during exit
    return *modules;
}

// Records a handle the layer gave out; loads counts LoadLibraryA references.
void Remember(void* handle, std::string path, bool load) {
    Modules& m = TheModules();
    std::lock_guard<std::mutex> lock(m.lock);
    Module& module = m.byHandle[handle];
    if (module.path.empty()) module.path = std::move(path);
    if (load) ++module.loads;
}

bool Known(void* handle, std::string* path = nullptr) {
    Modules& m = TheModules();
    std::lock_guard<std::mutex> lock(m.lock);
    auto it = m.byHandle.find(handle);
    if (it == m.byHandle.end()) return false;
    if (path != nullptr) *path = it->second.path;
    return true;
}

std::string LayerPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&NamesTheLayer), &info) == 0) return {};
    return RealPath(info.dli_fname);
}

}  // namespace

HMODULE LoadWithFlags(const char* name, int extraFlags) noexcept {
    if (name == nullptr || name[0] == '\0') {
        SetError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (NamesTheLayer(name)) return PseudoModule();
    if (name[0] != '/' && std::strchr(name, '/') != nullptr) {
        KeepLoadError("relative paths are not loaded");
        SetError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    try {
        // Taken before dlopen, so a chdir meanwhile cannot change what the name means.
        std::string path = name[0] == '/' ? RealPath(name) : std::string();
        void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL | extraFlags);
        if (handle == nullptr) {
            KeepLoadError(dlerror());
            struct stat st {};
            SetError(name[0] == '/' && stat(name, &st) == 0 ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        if (path.empty()) path = LoaderPath(handle);
        Remember(handle, std::move(path), true);
        t_loadError[0] = '\0';
        return handle;
    } catch (...) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API HMODULE LoadLibraryA(const char* name) noexcept { return pal::detail::LoadWithFlags(name, 0); }

PAL_API FARPROC GetProcAddress(HMODULE module, const char* name) noexcept {
    // Names only: a value below 64 Ki is an ordinal, which nothing here has.
    if (name == nullptr || reinterpret_cast<uintptr_t>(name) < 0x10000) {
        SetError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* address = nullptr;
    if (module == PseudoModule()) {
        address = FindModuleEntry(name);
    } else {
        bool known = false;
        try {
            known = Known(module);
        } catch (...) {
        }
        if (!known) {
            SetError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        address = dlsym(module, name);
    }
    if (address == nullptr) {
        SetError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(address);
}

PAL_API BOOL FreeLibrary(HMODULE module) noexcept {
    if (module == PseudoModule()) return 1;
    {
        Modules& m = TheModules();
        std::lock_guard<std::mutex> lock(m.lock);
        auto it = m.byHandle.find(module);
        if (it == m.byHandle.end() || it->second.loads == 0) {
            SetError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        // The record goes with the last reference: the loader may give the same handle to another module.
        if (--it->second.loads == 0) m.byHandle.erase(it);
    }
    if (dlclose(module) != 0) {
        KeepLoadError(dlerror());
        SetError(ERROR_GEN_FAILURE);
        return 0;
    }
    return 1;
}

PAL_API HMODULE GetModuleHandleA(const char* name) noexcept {
    try {
        if (name == nullptr) {
            void* main = dlopen(nullptr, RTLD_NOW);
            if (main == nullptr) return nullptr;
            dlclose(main);
            Remember(main, RealPath("/proc/self/exe"), false);
            return main;
        }
        if (NamesTheLayer(name)) return PseudoModule();
        if (name[0] != '/' && std::strchr(name, '/') != nullptr) {
            SetError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (handle == nullptr) {
            SetError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        dlclose(handle);  // no reference is added
        std::string path;
        if (!Known(handle, &path)) Remember(handle, LoaderPath(handle), false);
        return handle;
    } catch (...) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

PAL_API DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) noexcept {
    std::string path;
    try {
        if (module == nullptr) {
            path = RealPath("/proc/self/exe");
        } else if (module == PseudoModule()) {
            path = LayerPath();
        } else if (!Known(module, &path)) {
            SetError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
    } catch (...) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (buffer == nullptr || size == 0) {
        SetError(122);  // ERROR_INSUFFICIENT_BUFFER
        return 0;
    }
    if (path.size() >= size) {
        std::memcpy(buffer, path.data(), size - 1);
        buffer[size - 1] = '\0';
        SetError(122);
        return size;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

}  // extern "C"

namespace pal {

HMODULE LoadLibraryKeep(const char* fileName) noexcept { return LoadWithFlags(fileName, RTLD_NODELETE); }

HMODULE ModuleOfAddress(const void* address) noexcept {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
        SetError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The loader's handle is its link map; a module the layer loaded keeps the path taken at load.
    try {
        if (!Known(map)) {
            const bool isMain = map->l_name == nullptr || map->l_name[0] == '\0';
            Remember(map, isMain ? RealPath("/proc/self/exe") : RealPath(info.dli_fname), false);
        }
    } catch (...) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return map;
}

bool IsReadable(const void* address, size_t size) noexcept {
    if (address == nullptr) return false;
    if (size == 0) size = 1;
    // One byte per page, read through the kernel: an unmapped page gives EFAULT, never SIGSEGV.
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(address);
    const uintptr_t last = start + size - 1;
    if (last < start) return false;
    for (uintptr_t p = start;; p = (p & ~(page - 1)) + page) {
        char byte = 0;
        iovec local{&byte, 1};
        iovec remote{reinterpret_cast<void*>(p), 1};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1) return false;
        if ((p & ~(page - 1)) == (last & ~(page - 1))) break;
    }
    return true;
}

const char* LastLoadErrorText() noexcept { return t_loadError; }

}  // namespace pal
