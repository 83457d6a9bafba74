#pragma once

#include <string>

#include "tavrin/interfaces.h"

namespace host {

// Loads a settings file (the SDK's settings text) into set; false when it cannot be read.
bool LoadSettingsFile(IKeyvalSetter* set, const std::string& path);

// The frame-thread demo on one engine ("port", "apc" or "setting"): 0 when every timer and message arrived
// in order, 3 when a check failed, 4 when it did not finish in time.
int RunDemo(InstancesManager* manager, const std::string& engine);

}  // namespace host
