#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/model_object.h"

namespace mabrin {

class CTavrinThread;

// Makes frame threads and keeps them by OS thread id. Its lock is the global lock of the core.
class CTavrinThreadFactory final
    : public vesksdk::CComObject<CTavrinThreadFactory, vesksdk::CMultiThreadModelObject,
                                 ITavrinThreadFactory> {
public:
    // The manager's settings choose the default engine; no reference: the manager's shut-down calls
    // ForgetManager before it lets the factory go.
    explicit CTavrinThreadFactory(InstancesManager* manager) noexcept : m_manager(manager) {}

    HRESULT GetCurrentThread(ITavrinThread** ppObject) noexcept override;
    HRESULT CreateTavrinThread(HANDLE hThread, void* pParam1, uint32_t engineChoice,
                               IVeskMessageEvents* events, ITavrinThread** ppObject) noexcept override;

    // The start-up step: the build banner.
    void Startup() noexcept;
    // From now on the default engine is the plain APC one.
    void ForgetManager() noexcept { m_manager.store(nullptr, std::memory_order_release); }

    // Under the global lock.
    HRESULT Insert(uint32_t threadId, CTavrinThread* thread) noexcept;
    void Erase(uint32_t threadId, CTavrinThread* thread) noexcept;
    // The calling thread's frame thread with a reference, or null.
    CTavrinThread* FindCurrent() noexcept;

    // The engine a CreateTavrinThread choice stands for: ENGINE_FROM_SETTING reads "mabrin_apc_val" from the
    // settings; any other value is itself.
    uint32_t ResolveEngine(uint32_t engine) noexcept;

private:
    std::atomic<InstancesManager*> m_manager;
    std::map<uint32_t, CTavrinThread*> m_threads;  // no references held
};

}  // namespace mabrin
