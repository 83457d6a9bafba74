#pragma once

// The process-wide state behind the core's three exports.

#include "tavrin/interfaces.h"

namespace mabrin {

// 1 when the core is already initialised (nothing done), else 0.
HRESULT InitializeCore(IVeskMessageEvents* host, IKeyvalSetter* settings) noexcept;
// The manager without an added reference; null when the core is not initialised.
InstancesManager* CoreInstancesManager() noexcept;
// 1 when the core is not initialised, else 0.
HRESULT DestoryCore() noexcept;

// Optional kernel entry points looked up at start-up (null when the platform lacks them).
struct KernelEntries {
    void* cancelIoEx = nullptr;
    void* getQueuedCompletionStatusEx = nullptr;
    void* getQueuedCompletionStatus = nullptr;
};
const KernelEntries& CoreKernelEntries() noexcept;

// Configures log4cplus from path unless the file is writable by others or owned by someone else than the
// effective user or root (one warning on stderr then, as if the file were missing).
void ConfigureLogging(const char* path) noexcept;

}  // namespace mabrin
