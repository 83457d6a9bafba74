#pragma once

// Objects and texts a module asks the instances manager for.

#include <cstdint>

#include "tavrin/interfaces.h"

namespace vesksdk {

// A command object by name ("cmd" for a null or empty name), one reference; null on failure.
IOsCommand* NewOsCommand(InstancesManager* manager, const char* name, IUnknown* object,
                         uint64_t param) noexcept;
// A data-transmit object by name, one reference; null on failure.
IDataTransmit* NewDataTransmit(InstancesManager* manager, const char* name, IUnknown* object,
                               uint64_t param) noexcept;

}  // namespace vesksdk
