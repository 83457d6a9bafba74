#pragma once

#include "tavrin/interfaces.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/out_param.h"

namespace mabrin {

// The process pool "uniquemempool" of the module's instances manager, or null without one.
inline CInterfacePtr<IMemoryPool> ProcessMemoryPool() noexcept {
    CInterfacePtr<IMemoryPool> pool;
    if (InstancesManager* manager = vesksdk::GetModuleInstancesManager()) {
        if (vesksdk::GetInstanceInto(manager, "uniquemempool", &pool) != S_OK) pool.Attach(nullptr);
    }
    return pool;
}

}  // namespace mabrin
