#pragma once

// Thin wrappers of the layer's library calls, which never search the current folder.

#include "pal/modules.h"
#include "tavrin/iid.h"
#include "tavrin/interfaces.h"

// The class factory a library hands out through "DllGetClassObject".
inline constexpr IID IID_IClassFactory{
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept = 0;
    virtual HRESULT LockServer(BOOL lock) noexcept = 0;

protected:
    ~IClassFactory() = default;
};
template <>
constexpr const IID& iid_of<IClassFactory>() {
    return IID_IClassFactory;
}

namespace vesksdk {

// HRESULT DllGetClassObject(REFCLSID, REFIID, void**)
using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**) noexcept;

HMODULE GetModuleHandleSafe(const char* name) noexcept;
HMODULE LoadLibrarySafe(const char* name) noexcept;
void FreeLibrarySafe(HMODULE module) noexcept;
// Null for a null module.
FARPROC GetProcAddressSafe(HMODULE module, const char* name) noexcept;
// Through the module's "DllGetClassObject" and the class factory it gives; true when *ppv is set.
bool CreateObjectFromModule(HMODULE module, REFCLSID clsid, REFIID riid, void** ppv) noexcept;

}  // namespace vesksdk
