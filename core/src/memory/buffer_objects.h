#pragma once

#include <cstdint>
#include <map>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/mutex.h"

namespace mabrin {

// The numbered objects attached to a buffer, one reference each. Only this map is locked: the block and
// its base belong to whoever holds the buffer at the time.
class CBufferObjects {
public:
    CBufferObjects() = default;
    CBufferObjects(const CBufferObjects&) = delete;
    CBufferObjects& operator=(const CBufferObjects&) = delete;
    ~CBufferObjects();

    // 1 when the key is absent (ppBuffer untouched); else QueryInterface of the object for IBuffer.
    HRESULT Get(uint32_t key, void** ppBuffer) noexcept;
    // A null object removes the key.
    HRESULT Set(uint32_t key, IUnknown* object) noexcept;
    // 1 when nothing was attached.
    HRESULT Clear() noexcept;

private:
    common::CMutex m_lock;
    std::map<uint32_t, IUnknown*> m_objects;
};

}  // namespace mabrin
