#pragma once

#include <atomic>
#include <span>
#include <vector>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"

namespace mabrin {

// Two controllers acting as one: index 1 is asked first and index 0 decides; readings come from index 0.
// The two are read through plain pointers without a lock: every controller ever held stays referenced until
// the twins go, so a reader never meets a released one.
class CTwinsSpeedController final
    : public vesksdk::CComObjectChain<CTwinsSpeedController, vesksdk::CMultiThreadModelObject,
                                      ISpeedController> {
public:
    // Throws std::bad_alloc.
    CTwinsSpeedController(ISpeedController* main = nullptr, ISpeedController* second = nullptr);

    HRESULT Get(uint32_t index, uint32_t depth, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t depth, IUnknown* object) noexcept override;
    HRESULT Acquire(uint32_t bytes, uint32_t* granted) noexcept override;
    HRESULT Update(uint32_t bytes) noexcept override;
    HRESULT GetSpeed(uint64_t* total, uint32_t* speed) noexcept override;
    HRESULT Reset() noexcept override;
    HRESULT GetLimit(uint32_t withParent, uint32_t* limit) noexcept override;
    HRESULT SetLimit(uint32_t limit) noexcept override;

private:
    ISpeedController* At(uint32_t index) const noexcept {
        return m_controllers[index].load(std::memory_order_acquire);
    }

    common::CMutex m_lock;  // guards the kept references only
    std::vector<CInterfacePtr<ISpeedController>> m_kept;
    std::atomic<ISpeedController*> m_controllers[2] = {};
};

}  // namespace mabrin
