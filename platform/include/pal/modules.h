#pragma once

// Modules: shared libraries loaded by absolute path or by bare name from the loader's system folders (never
// the current folder). "kernel32.dll" and "IPHlpApi.dll", in any case, name the layer itself: a pseudo module
// whose GetProcAddress finds the calls the layer registered and gives NULL/127 for the rest.

#include <cstddef>

#include "pal/errors.h"
#include "pal/export.h"
#include "tavrin/types.h"

using FARPROC = void (*)();

extern "C" {
// dlopen(RTLD_NOW | RTLD_LOCAL); a relative path with "/" gives NULL/126 without any look-up.
PAL_API HMODULE LoadLibraryA(const char* fileName) noexcept;
// Missing: NULL/127.
PAL_API FARPROC GetProcAddress(HMODULE module, const char* procName) noexcept;
PAL_API BOOL FreeLibrary(HMODULE module) noexcept;
// Adds no reference; null is the main program.
PAL_API HMODULE GetModuleHandleA(const char* moduleName) noexcept;
// The absolute path taken when the module was loaded; null is the main program.
PAL_API DWORD GetModuleFileNameA(HMODULE module, char* fileName, DWORD size) noexcept;
}

namespace pal {

// LoadLibraryA whose code is never unmapped, not even by the last FreeLibrary: for libraries whose code may
// still be reached through objects they handed out.
PAL_API HMODULE LoadLibraryKeep(const char* fileName) noexcept;

// The module holding address (its base is the module's load address), or null.
PAL_API HMODULE ModuleOfAddress(const void* address) noexcept;
// Whether size bytes at address can be read, found without touching them (no fault).
PAL_API bool IsReadable(const void* address, size_t size) noexcept;
// The text of the loader's last failure in this thread ("" when none).
PAL_API const char* LastLoadErrorText() noexcept;
// Test hook: makes a registered pseudo-module entry look missing (or present again).
PAL_API void HideModuleEntry(const char* name, bool hidden) noexcept;

}  // namespace pal
