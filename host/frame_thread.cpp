#include "frame_thread.h"

#include <cstdio>

#include "tavrin/codes.h"
#include "tavrin/sdk/frame_thread_start.h"

namespace host {

bool RunOnThread(ITavrinThread* thread, IVeskMessageEvents* sink, uint64_t lparam1, uint64_t lparam2) {
    const HRESULT hr = vesksdk::RunOnThread(thread, sink, lparam1, lparam2, 30000);
    if (hr != S_OK)
        fprintf(stderr, "tavrin-host: a request to a frame thread was refused (%d)\n", static_cast<int>(hr));
    return hr == S_OK;
}

uint32_t EngineChoice(const std::string& engine) noexcept {
    if (engine == "port") return ENGINE_COMPLETION_PORT;
    if (engine == "apc") return ENGINE_APC;
    return ENGINE_FROM_SETTING;
}

CInterfacePtr<ITavrinThread> StartFrameThread(InstancesManager* manager, uint32_t engine) {
    CInterfacePtr<ITavrinThread> thread;
    if (const HRESULT hr = vesksdk::StartFrameThread(manager, engine, nullptr, thread.put(), 30000);
        hr != S_OK)
        fprintf(stderr, "tavrin-host: no frame thread (%d)\n", static_cast<int>(hr));
    return thread;
}

}  // namespace host
