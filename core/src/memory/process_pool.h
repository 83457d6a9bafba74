#pragma once

#include "tavrin/interfaces.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/logger_client.h"

namespace mabrin {

// The process pool "uniquemempool" of the module's instances manager, or null without one.
inline CInterfacePtr<IMemoryPool> ProcessMemoryPool() noexcept {
    CInterfacePtr<IMemoryPool> pool;
    if (InstancesManager* manager = vesksdk::GetModuleInstancesManager()) {
        static constexpr char kName[] = "uniquemempool";
        if (manager->GetInstance({sizeof kName - 1, kName}, IID_IMemoryPool,
                                 reinterpret_cast<void**>(pool.put())) != S_OK) {
            pool.Attach(nullptr);
        }
    }
    return pool;
}

}  // namespace mabrin
