/*
 * Wraps module loading and symbol lookup with null checks, and creates COM-style objects through a
 * module's exported class factory.
 */
#include "tavrin/sdk/library_helpers.h"

#include "tavrin/sdk/interface_ptr.h"

namespace vesksdk {

HMODULE GetModuleHandleSafe(const char* name) noexcept { return GetModuleHandleA(name); }

HMODULE LoadLibrarySafe(const char* name) noexcept { return LoadLibraryA(name); }

void FreeLibrarySafe(HMODULE module) noexcept {
    if (module != nullptr) FreeLibrary(module);
}

FARPROC GetProcAddressSafe(HMODULE module, const char* name) noexcept {
    return module != nullptr ? GetProcAddress(module, name) : nullptr;
}

bool CreateObjectFromModule(HMODULE module, REFCLSID clsid, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return false;
    *ppv = nullptr;
    // A null module gives a null entry point here, so it ends in the same failure as a missing
    // export.
    auto get = reinterpret_cast<DllGetClassObjectFn>(GetProcAddressSafe(module, "DllGetClassObject"));
    if (get == nullptr) return false;
    CInterfacePtr<IClassFactory> factory;
    if (get(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.put())) != S_OK || !factory)
        return false;
    factory->CreateInstance(nullptr, riid, ppv);
    // Success is judged by the pointer, not by CreateInstance's result, which works because *ppv
    // was cleared at the start.
    return *ppv != nullptr;
}

}  // namespace vesksdk
