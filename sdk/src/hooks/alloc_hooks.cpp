// The global allocation operators of a deliverable: every block goes through the module's pool stub with the
// module's tag. Linked into deliverables only (never into the SDK library, whose hosts keep libstdc++'s).
// The align_val_t forms stay with libstdc++.

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdint>
#include <new>
#include <string>

#include "tavrin/sdk/pulvo_stub.h"

namespace vesksdk {
extern const char kModuleTag[];
}  // namespace vesksdk

namespace {

void* TryAllocate(std::size_t size) noexcept {
    uint32_t size32 = static_cast<uint32_t>(size);
    return vesksdk::PulvoStub().Alloc(&size32, vesksdk::kModuleTag, 0);
}

void* AllocateOrThrow(std::size_t size) {
    // The stub's size is 32 bits wide; no new-handler can make a larger request fit.
    if (size > UINT32_MAX) throw std::bad_alloc();
    for (;;) {
        if (void* block = TryAllocate(size)) return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* AllocateOrNull(std::size_t size) noexcept {
    try {
        return AllocateOrThrow(size);
    } catch (...) {
        return nullptr;
    }
}

// The folder of this module's file, symlinks resolved.
std::string ModuleFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ModuleFolder), &info) == 0 || info.dli_fname == nullptr) return {};
    char* real = realpath(info.dli_fname, nullptr);
    if (real == nullptr) return {};
    std::string path(real);
    free(real);
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

__attribute__((constructor)) void BindPool() noexcept {
    try {
        const std::string folder = ModuleFolder();
        vesksdk::PulvoStub().Bind(folder.empty() ? nullptr : folder.c_str());
    } catch (...) {
        vesksdk::PulvoStub().Bind(nullptr);
    }
}

__attribute__((destructor)) void UnbindPool() noexcept { vesksdk::PulvoStub().Unbind(); }

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }

void operator delete(void* block) noexcept { vesksdk::CPulvo_stub::Free(block); }
void operator delete[](void* block) noexcept { vesksdk::CPulvo_stub::Free(block); }
void operator delete(void* block, std::size_t) noexcept { vesksdk::CPulvo_stub::Free(block); }
void operator delete[](void* block, std::size_t) noexcept { vesksdk::CPulvo_stub::Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { vesksdk::CPulvo_stub::Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { vesksdk::CPulvo_stub::Free(block); }
