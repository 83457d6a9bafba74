#pragma once

#include <cstdint>
#include <span>

#include "memory/buffer_objects.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace mabrin {

// A heap block with a movable base, taken from a memory pool when there is one, else from the C heap.
class CNormalMemoryBuffer final
    : public vesksdk::CComObject<CNormalMemoryBuffer, vesksdk::CMultiThreadModelObject, IBuffer> {
public:
    explicit CNormalMemoryBuffer(IMemoryPool* pool = nullptr) noexcept;
    ~CNormalMemoryBuffer() override;

    HRESULT GetHandle(void** handle, uint64_t* size) noexcept override;
    HRESULT Attach(void* handle, uint32_t size) noexcept override;
    HRESULT Write(const void* src, uint32_t offset, uint32_t length, uint32_t size) noexcept override;
    HRESULT GetData(void** data, uint32_t* length) noexcept override;
    HRESULT GetOffset(uint32_t* offset) noexcept override;
    HRESULT SetOffset(uint32_t offset) noexcept override;
    HRESULT AddOffset(int32_t delta) noexcept override;
    HRESULT GetObject(uint32_t key, void** ppBuffer) noexcept override;
    HRESULT SetObject(uint32_t key, IUnknown* object) noexcept override;
    HRESULT ClearObjects() noexcept override;

private:
    void GiveBack(void* block, bool fromPool) noexcept;

    CInterfacePtr<IMemoryPool> m_pool;
    void* m_block = nullptr;
    uint32_t m_size = 0;
    uint32_t m_base = 0;
    bool m_fromPool = false;  // a block the C heap gave goes back to the C heap, never to the pool
    uint64_t m_tag;
    CBufferObjects m_objects;
};

// A new plain buffer over pool (null: the C heap), one reference. The pools' CreateBuffer makes theirs here.
HRESULT NewMemoryBuffer(IMemoryPool* pool, IBuffer** ppBuffer) noexcept;
// A new buffer holding length zeroed bytes: address buffers and attachments made on demand.
HRESULT NewZeroedBuffer(IMemoryPool* pool, uint32_t length, IBuffer** ppBuffer) noexcept;

}  // namespace mabrin
