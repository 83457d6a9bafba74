#pragma once

#include <span>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/pulvo_stub.h"

namespace mabrin {

// The process pool when the external pool library is bound: blocks come from the module's pool stub, and
// tuning goes on to the library.
class CMemoryPool4stub final
    : public vesksdk::CComObjectChain<CMemoryPool4stub, vesksdk::CMultiThreadModelObject, IMemoryPool> {
public:
    explicit CMemoryPool4stub(vesksdk::CPulvo_stub& stub = vesksdk::PulvoStub()) noexcept : m_stub(stub) {}
    ~CMemoryPool4stub() override;

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;
    HRESULT SetMaxMemSize(uint32_t perThread, uint32_t blockSize, uint64_t amount) noexcept override;
    HRESULT CreateBuffer(IBuffer** ppBuffer) noexcept override;

private:
    vesksdk::CPulvo_stub& m_stub;
};

}  // namespace mabrin
