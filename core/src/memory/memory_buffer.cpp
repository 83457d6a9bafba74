/*
 * A byte buffer over one block, which comes from the pool if that supplies one and from malloc
 * otherwise. Write counts its offsets from a movable base and replaces the block when it is too
 * small; GetData shows the part from the base to the end. m_fromPool records where the current
 * block came from, so that GiveBack offers it to the pool or frees it.
 */
#include "memory/memory_buffer.h"

#include <cstdlib>
#include <cstring>

#include "memory/buffer_base.h"
#include "tavrin/codes.h"

namespace mabrin {

CNormalMemoryBuffer::CNormalMemoryBuffer(IMemoryPool* pool) noexcept
    : m_pool(pool), m_tag(reinterpret_cast<uintptr_t>(this)) {}

CNormalMemoryBuffer::~CNormalMemoryBuffer() {
    if (m_block != nullptr) GiveBack(m_block, m_fromPool);
}

void CNormalMemoryBuffer::GiveBack(void* block, bool fromPool) noexcept {
    // S_OK means the pool has taken the block over. After any other answer it is freed here, so a
    // pool must hand out blocks that free accepts.
    if (fromPool && m_pool &&
        m_pool->OnMessage(MSG_STATE, m_tag, reinterpret_cast<uintptr_t>(block), nullptr) == S_OK) {
        return;
    }
    std::free(block);
}

// There is no handle to give: size receives the tag, which is the buffer's own address until
// Attach replaces it.
HRESULT CNormalMemoryBuffer::GetHandle(void** handle, uint64_t* size) noexcept {
    if (handle != nullptr) *handle = nullptr;
    if (size != nullptr) *size = m_tag;
    return S_FALSE;
}

HRESULT CNormalMemoryBuffer::Attach(void*, uint32_t size) noexcept {
    m_tag = size;
    return S_OK;
}

HRESULT CNormalMemoryBuffer::Write(const void* src, uint32_t offset, uint32_t length,
                                   uint32_t size) noexcept {
    uint32_t needed = 0;
    if (!NeededRoom(m_base, offset, length, size, &needed)) return E_INVALIDARG;
    // With base 16, offset 4, length 10 and size 8, needed is 16 + 14 = 30. A block of 100 is kept
    // and m_size stays 100, so a smaller write does not shorten what GetData reports.
    if (m_block != nullptr && m_size >= needed) {
        char* to = static_cast<char*>(m_block) + m_base + offset;
        // A null src only reserves room. memmove is needed because src may overlap the target
        // within this block.
        if (length != 0 && src != nullptr && src != to) std::memmove(to, src, length);
        return S_OK;
    }
    void* block = nullptr;
    bool fromPool = false;
    if (m_pool) {
        uint32_t asked = needed;
        // A pool that answers 0 but hands no block is taken as a refusal.
        if (m_pool->OnMessage(MSG_REQUEST, reinterpret_cast<uintptr_t>(&asked),
                              reinterpret_cast<uintptr_t>(&block), nullptr) == S_OK &&
            block != nullptr) {
            fromPool = true;
        } else {
            block = nullptr;
        }
    }
    // malloc(0) may return null, which would pass for a lack of memory.
    if (block == nullptr) block = std::malloc(needed != 0 ? needed : 1);
    // Nothing has been changed yet, so on failure the old block and its contents remain in use.
    if (block == nullptr) return E_OUTOFMEMORY;
    // The old contents are not carried over; src may still point into the old block.
    if (length != 0 && src != nullptr) std::memcpy(static_cast<char*>(block) + m_base + offset, src, length);
    if (m_block != nullptr) GiveBack(m_block, m_fromPool);
    m_block = block;
    m_size = needed;
    m_fromPool = fromPool;
    return S_OK;
}

HRESULT CNormalMemoryBuffer::GetData(void** data, uint32_t* length) noexcept {
    if (m_block == nullptr) return E_POINTER;
    const uint32_t above = LengthAbove(m_base, m_size);
    // Base 16 in a block of 60 gives block + 16 and length 44. Base 100 gives block + 60 and
    // length 0, so the pointer never passes the end.
    if (data != nullptr) *data = static_cast<char*>(m_block) + (m_size - above);
    if (length != nullptr) *length = above;
    return S_OK;
}

HRESULT CNormalMemoryBuffer::GetOffset(uint32_t* offset) noexcept {
    if (offset == nullptr) return E_POINTER;
    *offset = m_base;
    return S_OK;
}

HRESULT CNormalMemoryBuffer::SetOffset(uint32_t offset) noexcept {
    // The base may lie beyond the block; the next Write then allocates enough to reach it.
    m_base = offset;
    return S_OK;
}

// A move out of range leaves the base as it was.
HRESULT CNormalMemoryBuffer::AddOffset(int32_t delta) noexcept { return MovedBase(m_base, delta, &m_base); }

HRESULT CNormalMemoryBuffer::GetObject(uint32_t key, void** ppBuffer) noexcept {
    if (ppBuffer == nullptr) return E_POINTER;
    return m_objects.Get(key, ppBuffer);
}

HRESULT CNormalMemoryBuffer::SetObject(uint32_t key, IUnknown* object) noexcept {
    return m_objects.Set(key, object);
}

HRESULT CNormalMemoryBuffer::ClearObjects() noexcept { return m_objects.Clear(); }

HRESULT NewMemoryBuffer(IMemoryPool* pool, IBuffer** ppBuffer) noexcept {
    return vesksdk::CreateObject<CNormalMemoryBuffer>(ppBuffer, pool);
}

HRESULT NewZeroedBuffer(IMemoryPool* pool, uint32_t length, IBuffer** ppBuffer) noexcept {
    CInterfacePtr<IBuffer> buffer;
    HRESULT hr = NewMemoryBuffer(pool, buffer.put());
    if (hr != S_OK) return hr;
    // Only makes room: the bytes are whatever malloc or the pool left there, hence the memset
    // below.
    hr = buffer->Write(nullptr, 0, 0, length);
    if (hr != S_OK) return hr;
    void* data = nullptr;
    uint32_t got = 0;
    if (buffer->GetData(&data, &got) == S_OK && got != 0) std::memset(data, 0, got);
    *ppBuffer = buffer.Detach();
    return S_OK;
}

}  // namespace mabrin
