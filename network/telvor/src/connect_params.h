#pragma once

// A finished connect, handed from the socket pool's connect event to its follow-up message: the internal
// operation and the code the caller's operation completes with.

#include <cstdint>

#include "tavrin/interfaces.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/model_object.h"

namespace telvor {

// Answers no interface (QueryInterface is E_NOTIMPL): it is only ever handed as an opaque IUnknown.
class CConnectparams final : public IUnknown, public vesksdk::CMultiThreadModelObject {
public:
    // A new record with one reference; null when out of memory.
    static CConnectparams* New(IVeskIoOperation* operation, uint32_t error) noexcept;

    HRESULT QueryInterface(REFIID, void** ppv) noexcept override {
        if (ppv != nullptr) *ppv = nullptr;
        return E_NOTIMPL;
    }
    uint32_t AddRef() noexcept override { return CMultiThreadModelObject::AddRef(); }
    uint32_t Release() noexcept override { return CMultiThreadModelObject::Release(); }

    IVeskIoOperation* Operation() const noexcept { return m_operation.get(); }
    uint32_t Error() const noexcept { return m_error; }

private:
    CConnectparams(IVeskIoOperation* operation, uint32_t error) noexcept
        : CMultiThreadModelObject(1), m_operation(operation), m_error(error) {}
    ~CConnectparams() override = default;

    CInterfacePtr<IVeskIoOperation> m_operation;
    uint32_t m_error;
};

}  // namespace telvor
