/*
 * Puts the CPulvo engine behind the IMemoryPool interface: OnMessage turns one message into
 * Acquire and another into Release, while CreateBuffer lets the inner object supply a buffer
 * before it makes one over this pool.
 */
#include "memory/memory_pool.h"

#include "memory/memory_buffer.h"
#include "tavrin/codes.h"

namespace mabrin {

CMemoryPool::CMemoryPool(IVeskMessageEvents* inner, uint64_t byteLimit)
    : m_inner(inner), m_engine(byteLimit != 0 ? byteLimit : common::mem::CPulvo::kCoreByteLimit) {}

HRESULT CMemoryPool::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept {
    if (message == MSG_REQUEST) {
        auto* size = reinterpret_cast<uint32_t*>(lparam1);
        auto* block = reinterpret_cast<void**>(lparam2);
        if (size == nullptr || block == nullptr) return E_INVALIDARG;
        *block = m_engine.Acquire(*size, size);
        // Returned even when no block could be had: then *block is null and *size 0, so the caller
        // must test the block.
        return S_OK;
    }
    if (message == MSG_STATE) {
        m_engine.Release(reinterpret_cast<void*>(lparam2));
        return S_OK;
    }
    return E_NOTIMPL;
}

HRESULT CMemoryPool::SetMaxMemSize(uint32_t perThread, uint32_t blockSize, uint64_t amount) noexcept {
    return m_engine.SetMaxMemSize(perThread, blockSize, amount);
}

HRESULT CMemoryPool::CreateBuffer(IBuffer** ppBuffer) noexcept {
    if (ppBuffer == nullptr) return E_INVALIDARG;
    *ppBuffer = nullptr;
    if (m_inner) {
        IMemoryPool* self = this;
        // Whatever the inner object left in ppBuffer is dropped unless it answers S_OK, and the
        // buffer is then made over this pool.
        if (m_inner->OnMessage(MSG_REQUEST, reinterpret_cast<uint64_t>(self), 0,
                               reinterpret_cast<IUnknown**>(ppBuffer)) == S_OK) {
            return S_OK;
        }
        *ppBuffer = nullptr;
    }
    return NewMemoryBuffer(this, ppBuffer);
}

}  // namespace mabrin
