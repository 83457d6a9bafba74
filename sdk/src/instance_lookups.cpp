#include "tavrin/sdk/instance_lookups.h"

#include "tavrin/sdk/interface_ptr.h"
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
    if (manager->NewInstance(objects, param, iid_of<I>(), reinterpret_cast<void**>(&result)) != S_OK) {
        if (result != nullptr) result->Release();
        return nullptr;
    }
    return result;
}

}  // namespace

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
