/*
 * Finds the paths of the running executable and of the module containing this code, and describes
 * addresses by module and offset. The path getters share one growing-buffer lookup, then cut the
 * result down to a folder or a name in place. They fill the caller's string and return the same
 * pointer, so calls can be nested; an empty string means the lookup failed. Memory probes guard
 * reads through pointers that may be bad.
 */
#include "tavrin/sdk/module_path.h"

#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "pal/modules.h"
#include "pal/sysinfo.h"
#include "tavrin/sdk/text.h"

namespace vesksdk {

namespace {

// Its address tells which module holds this copy of the SDK.
void ModuleAnchor() {}

std::string ModuleFileName(HMODULE module) {
    std::vector<char> buffer(256);
    for (;;) {
        const DWORD length = GetModuleFileNameA(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        // A length equal to the buffer size means the path was cut off. A path of 300 characters
        // fills the first 256 bytes, so the buffer doubles to 512 and the next call returns 300.
        if (length < buffer.size()) return std::string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

std::string* Folder(std::string* out) {
    const size_t cut = out->find_last_of('/');
    if (cut == std::string::npos) {
        out->clear();
    } else {
        // Keeps the slash when it is the root: "/x.so" becomes "/", while "/usr/x.so" becomes
        // "/usr". Without any slash the result is empty.
        out->erase(cut == 0 ? 1 : cut);
    }
    return out;
}

std::string* Name(std::string* out) {
    // Text without a slash is already a bare name and stays as it is.
    if (const size_t cut = out->find_last_of('/'); cut != std::string::npos) out->erase(0, cut + 1);
    return out;
}

}  // namespace

std::string* GetModulePath(std::string* out) {
    out->clear();
    const void* anchor = reinterpret_cast<const void*>(&ModuleAnchor);
    if (!pal::IsReadable(anchor, 1)) return out;
    if (HMODULE module = pal::ModuleOfAddress(anchor)) *out = ModuleFileName(module);
    return out;
}

std::string* GetModuleFolder(std::string* out) { return Folder(GetModulePath(out)); }
std::string* GetModuleName(std::string* out) { return Name(GetModulePath(out)); }

std::string* GetExecutablePath(std::string* out) {
    *out = ModuleFileName(nullptr);
    return out;
}

std::string* GetExecutableFolder(std::string* out) { return Folder(GetExecutablePath(out)); }
std::string* GetExecutableName(std::string* out) { return Name(GetExecutablePath(out)); }

// With the offset, an address 0x1A2B past base 0x7F0000000000 in libx.so gives
// "libx.so:0x00007F0000000000[1A2B]". Without it, the result is just "libx.so".
std::string* GetModuleNameOfAddress(std::string* out, const void* address, bool bWithOffset) {
    out->clear();
    if (address == nullptr) return out;
    HMODULE module = pal::ModuleOfAddress(address);
    if (module == nullptr) return out;
    std::string name = ModuleFileName(module);
    Name(&name);
    if (!bWithOffset) {
        *out = std::move(name);
        return out;
    }
    Dl_info info{};
    // When the base can't be found the result stays empty, even though the module name is known.
    if (::dladdr(address, &info) == 0 || info.dli_fbase == nullptr) return out;
    // The base as 16 upper-case digits behind a single "0x".
    std::string base;
    PointerToString(&base, info.dli_fbase);
    char offset[24];
    std::snprintf(offset, sizeof(offset), "[%" PRIXPTR "]",
                  reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase));
    *out = name + ":0x" + base + offset;
    return out;
}

const void* GetVirtualFunctionAddress(const void* object, int32_t index) noexcept {
    if (object == nullptr || !pal::IsReadable(object, sizeof(void*))) return nullptr;
    // The first word of a polymorphic object is taken as its table pointer, and index counts
    // pointer-sized entries, so index 2 lies 16 bytes in on a 64-bit build. The entry is probed
    // separately because a readable object says nothing about its table.
    const void* const* table = *static_cast<const void* const* const*>(object);
    const void* const* entry = table + index;
    if (!pal::IsReadable(entry, sizeof(void*))) return nullptr;
    return *entry;
}

bool GetFileVersion(const char*, uint16_t*, uint16_t*, uint16_t*, uint16_t*) { return false; }

std::string* GetFileVersionText(std::string* out, const char* path, bool bFull) {
    out->clear();
    uint16_t major = 0, minor = 0, build = 0, revision = 0;
    if (!GetFileVersion(path, &major, &minor, &build, &revision)) return out;
    *out = std::to_string(major) + "." + std::to_string(minor);
    if (bFull) *out += "." + std::to_string(build) + "." + std::to_string(revision);
    return out;
}

bool GetOsVersion(OSVERSIONINFOEXA* info) {
    if (info == nullptr) return false;
    auto* plain = reinterpret_cast<OSVERSIONINFOA*>(info);
    // The size field tells the call which structure it was given. If the extended size is refused,
    // the shorter one is tried, and the extra fields of info then keep their earlier contents.
    plain->dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
    if (GetVersionExA(plain) != 0) return true;
    plain->dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    return GetVersionExA(plain) != 0;
}

}  // namespace vesksdk
