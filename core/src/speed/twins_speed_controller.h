#pragma once

#include <span>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"

namespace mabrin {

// Two controllers acting as one: index 1 is asked first and index 0 decides; readings come from index 0.
class CTwinsSpeedController final
    : public vesksdk::CComObjectChain<CTwinsSpeedController, vesksdk::CMultiThreadModelObject,
                                      ISpeedController> {
public:
    CTwinsSpeedController(ISpeedController* main = nullptr, ISpeedController* second = nullptr) noexcept;

    HRESULT Get(uint32_t index, uint32_t depth, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t depth, IUnknown* object) noexcept override;
    HRESULT Acquire(uint32_t bytes, uint32_t* granted) noexcept override;
    HRESULT Update(uint32_t bytes) noexcept override;
    HRESULT GetSpeed(uint64_t* total, uint32_t* speed) noexcept override;
    HRESULT Reset() noexcept override;
    HRESULT GetLimit(uint32_t withParent, uint32_t* limit) noexcept override;
    HRESULT SetLimit(uint32_t limit) noexcept override;

private:
    // The controller at index with a reference of the caller's own.
    CInterfacePtr<ISpeedController> At(uint32_t index);

    common::CMutex m_lock;  // guards the two pointers only
    CInterfacePtr<ISpeedController> m_controllers[2];
};

}  // namespace mabrin
