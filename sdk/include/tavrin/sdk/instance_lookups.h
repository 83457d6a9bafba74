#pragma once

// Objects and texts a module asks the instances manager for.

#include <cstdint>
#include <string>

#include "tavrin/interfaces.h"

namespace vesksdk {

// The "appdata" or "sysroot" text: as stored in UTF-8 for codepage 65001; else the "_ansi" text, as stored
// for 0 and converted to codepage otherwise. Empty when the instance is missing.
std::string* GetSysrootOrAppdata(std::string* out, InstancesManager* manager, bool bAppdata,
                                 uint32_t codepage) noexcept;
// A command object by name ("cmd" for a null or empty name), one reference; null on failure.
IOsCommand* NewOsCommand(InstancesManager* manager, const char* name, IUnknown* object,
                         uint64_t param) noexcept;
// A data-transmit object by name, one reference; null on failure.
IDataTransmit* NewDataTransmit(InstancesManager* manager, const char* name, IUnknown* object,
                               uint64_t param) noexcept;

}  // namespace vesksdk
