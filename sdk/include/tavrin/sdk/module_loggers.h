#pragma once

// For a module that stays loaded past the core's end (never unloaded): what it must let go of when it stops.

namespace vesksdk {

// Releases every logger this module keeps, now rather than at its unloading; call it after
// SetInstancesManager(nullptr). A later manager gets new loggers on first use.
void DropModuleLoggers() noexcept;

}  // namespace vesksdk
