/*
 * Looks up stored folder texts and creates named objects through an instances manager. The folder
 * lookup picks an instance name by kind and code page, reads the text from the setter found there
 * and converts it when needed. The creators wrap the name in a string setter and pass it, followed
 * by the given object, to NewInstance. Failed lookups yield an empty string and failed creations a
 * null pointer, not an error code.
 */
#include "tavrin/sdk/instance_lookups.h"

#include "tavrin/sdk/codepage.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"

namespace vesksdk {

namespace {

// NewInstance with the objects { a setter holding name, object }.
template <class I>
I* NewNamedInstance(InstancesManager* manager, const char* name, IUnknown* object, uint64_t param) noexcept {
    if (manager == nullptr) return nullptr;
    CInterfacePtr<IStringSetter> setter;
    if (CreateObject<CStringSetter>(setter.put(), 0, name) != S_OK) return nullptr;
    IUnknown* objects[2] = {setter.get(), object};
    I* result = nullptr;
    // Anything but S_OK counts as failure, so an object that came with another code is released
    // rather than leaked.
    if (manager->NewInstance(objects, param, iid_of<I>(), reinterpret_cast<void**>(&result)) != S_OK) {
        if (result != nullptr) result->Release();
        return nullptr;
    }
    return result;
}

}  // namespace

std::string* GetSysrootOrAppdata(std::string* out, InstancesManager* manager, bool bAppdata,
                                 uint32_t codepage) noexcept {
    out->clear();
    if (manager == nullptr) return out;
    const bool utf8 = codepage == kCodePageUtf8;
    const char* name = bAppdata ? (utf8 ? "appdata" : "appdata_ansi") : (utf8 ? "sysroot" : "sysroot_ansi");
    CInterfacePtr<IStringSetter> setter;
    if (manager->GetInstance(MakeStringPair(name), IID_IStringSetter,
                             reinterpret_cast<void**>(setter.put())) != S_OK ||
        !setter) {
        return out;
    }
    tagSTRING text{0, kEmptyText};
    if (setter->Get(&text) != S_OK) return out;
    const std::string_view stored = ViewOf(text);
    // kCodePageUtf8 reads the plain name and 0 the "_ansi" one, and both are copied as they are. A
    // failed allocation gives an empty string, since this function must not throw.
    if (utf8 || codepage == 0) {
        try {
            out->assign(stored);
        } catch (...) {
            out->clear();
        }
        return out;
    }
    // The ANSI code page is UTF-8 here.
    ConvertCodePage(0, stored.data(), static_cast<int32_t>(stored.size()), codepage, out);
    return out;
}

IOsCommand* NewOsCommand(InstancesManager* manager, const char* name, IUnknown* object,
                         uint64_t param) noexcept {
    if (name == nullptr || *name == '\0') name = "cmd";
    return NewNamedInstance<IOsCommand>(manager, name, object, param);
}

IDataTransmit* NewDataTransmit(InstancesManager* manager, const char* name, IUnknown* object,
                               uint64_t param) noexcept {
    return NewNamedInstance<IDataTransmit>(manager, name, object, param);
}

}  // namespace vesksdk
