#pragma once

#include <cstdint>
#include <span>

#include "memory/buffer_objects.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"

namespace mabrin {

// A block in an unnamed shared section whose handle can be passed to another process. Sections made here
// are sealed against growing and shrinking before their handle is handed out; a section from a peer is
// taken only when it holds the asked size and is sealed against shrinking, so no view can run past its end.
class CSharedMemoryBuffer final
    : public vesksdk::CComObject<CSharedMemoryBuffer, vesksdk::CMultiThreadModelObject, IBuffer> {
public:
    CSharedMemoryBuffer() noexcept = default;
    ~CSharedMemoryBuffer() override;

    HRESULT GetHandle(void** handle, uint64_t* size) noexcept override;
    // Takes the section over on success only; E_UNEXPECTED leaves the handle with the caller.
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
    void Destroy() noexcept;

    HANDLE m_section = nullptr;
    void* m_view = nullptr;
    uint64_t m_size = 0;
    uint32_t m_base = 0;
    bool m_readOnly = false;  // a peer's section we may only read
    CBufferObjects m_objects;
};

// A new shared buffer without a section, one reference.
HRESULT NewSharedMemoryBuffer(IBuffer** ppBuffer) noexcept;

}  // namespace mabrin
