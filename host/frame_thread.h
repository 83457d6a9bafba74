#pragma once

#include <cstdint>
#include <string>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/interface_ptr.h"

namespace host {

// The engine argument of ITavrinThreadFactory::CreateTavrinThread for "port" and "apc"; 0 (any other name)
// lets the "mabrin_apc_val" setting decide.
uint32_t EngineChoice(const std::string& engine) noexcept;

// A new frame thread of that engine, handed out once its loop runs: before that, an operation made on one of
// its frames has no owner thread yet. Null, with a line on stderr, when it cannot be made or does not start.
CInterfacePtr<ITavrinThread> StartFrameThread(InstancesManager* manager, uint32_t engine);

}  // namespace host
