#pragma once

#include <string>
#include <string_view>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/unknown_stub.h"

namespace mabrin {

// The export of a command or transmit library: (manager, objects[1], param, address of the object).
using LibraryObjectFactory = HRESULT (*)(InstancesManager* manager, IUnknown* object, uint64_t param,
                                         void** ppObject) noexcept;

// A command made by a library: the library stays loaded until the command's last reference is gone.
class CCommand_file final : public vesksdk::CUnknown_file<IOsCommand> {
public:
    using CUnknown_file::CUnknown_file;
    HRESULT Execute(IUnknown* output, tagSTRING name, const tagSTRING* argv, uint32_t argc,
                    IKeyvalSetter* env, IUnknown* object) noexcept override {
        return this->object()->Execute(output, name, argv, argc, env, object);
    }
};

// A transmit made by a library, kept loaded the same way.
class CDataTransmit_module final : public vesksdk::CUnknown_file<IDataTransmit> {
public:
    using CUnknown_file::CUnknown_file;
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override {
        return this->object()->Transmit(object, data, length);
    }
};

// Loads "<folder>/<name>.so" and finds exportName in it. A name that is not a module name is refused
// before any file is touched. Null when anything fails (the library is not left loaded then).
HMODULE LoadLibraryExport(const std::string& folder, std::string_view name, const char* exportName,
                          LibraryObjectFactory* factory) noexcept;

}  // namespace mabrin
