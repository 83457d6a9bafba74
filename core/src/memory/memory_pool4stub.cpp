#include "memory/memory_pool4stub.h"

#include "memory/memory_buffer.h"
#include "tavrin/codes.h"

namespace vesksdk {
extern const char kModuleTag[];
}  // namespace vesksdk

namespace mabrin {

// Out of line: an inlined deleting destructor behind the second base trips g++'s free-nonheap-object check.
CMemoryPool4stub::~CMemoryPool4stub() = default;

HRESULT CMemoryPool4stub::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                    IUnknown**) noexcept {
    if (message == MSG_REQUEST) {
        auto* size = reinterpret_cast<uint32_t*>(lparam1);
        auto* block = reinterpret_cast<void**>(lparam2);
        if (size == nullptr || block == nullptr) return E_INVALIDARG;
        // The size is passed as asked and comes back unchanged.
        *block = m_stub.Alloc(size, vesksdk::kModuleTag, 0);
        return S_OK;
    }
    if (message == MSG_STATE) {
        vesksdk::CPulvo_stub::Free(reinterpret_cast<void*>(lparam2));
        return S_OK;
    }
    return E_NOTIMPL;
}

HRESULT CMemoryPool4stub::SetMaxMemSize(uint32_t perThread, uint32_t blockSize, uint64_t amount) noexcept {
    m_stub.SetMaxMemSize(perThread != 0, blockSize, amount);
    return S_OK;
}

HRESULT CMemoryPool4stub::CreateBuffer(IBuffer** ppBuffer) noexcept {
    if (ppBuffer == nullptr) return E_INVALIDARG;
    *ppBuffer = nullptr;
    return NewMemoryBuffer(this, ppBuffer);
}

}  // namespace mabrin
