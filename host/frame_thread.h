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

// Has sink take MSG_EXECUTE(lparam1, lparam2) on thread's loop and returns once it ran. A refused Dispatch
// (it may need a descriptor the process has not got) becomes a post and a wait of the host's own. false,
// with a line on stderr, when the request never ran.
bool RunOnThread(ITavrinThread* thread, IVeskMessageEvents* sink, uint64_t lparam1, uint64_t lparam2);

}  // namespace host
