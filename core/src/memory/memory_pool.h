#pragma once

#include <span>

#include "memory/pulvo.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"

namespace mabrin {

// The in-process pool: size classes over the C heap, asked for blocks with message 7 and given them back
// with message 6.
class CMemoryPool final
    : public vesksdk::CComObjectChain<CMemoryPool, vesksdk::CMultiThreadModelObject, IMemoryPool> {
public:
    // inner, when given, is asked first for buffers; byteLimit 0 keeps the core's default.
    explicit CMemoryPool(IVeskMessageEvents* inner = nullptr, uint64_t byteLimit = 0);

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;
    HRESULT SetMaxMemSize(uint32_t perThread, uint32_t blockSize, uint64_t amount) noexcept override;
    HRESULT CreateBuffer(IBuffer** ppBuffer) noexcept override;

    common::mem::CPulvo& Engine() noexcept { return m_engine; }

private:
    CInterfacePtr<IVeskMessageEvents> m_inner;
    common::mem::CPulvo m_engine;
};

}  // namespace mabrin
