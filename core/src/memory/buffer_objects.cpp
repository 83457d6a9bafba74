/*
 * Keeps objects under numeric keys and owns a reference to each while it is in the map. Set and
 * Clear move the old pointers out under the lock and release them after it, since a last Release
 * may run a destructor that comes back here. Get takes a reference of its own, so a concurrent Set
 * or Clear cannot destroy the object while it is queried.
 */
#include "memory/buffer_objects.h"

#include <new>
#include <utility>

#include "tavrin/results.h"

namespace mabrin {

CBufferObjects::~CBufferObjects() { Clear(); }

HRESULT CBufferObjects::Get(uint32_t key, void** ppBuffer) noexcept {
    IUnknown* object = nullptr;
    {
        common::CMutexGuard guard(m_lock);
        auto it = m_objects.find(key);
        if (it == m_objects.end()) return S_FALSE;
        object = it->second;
        object->AddRef();
    }
    // Asked outside the lock: the object may be a buffer that locks its own map.
    const HRESULT hr = object->QueryInterface(IID_IBuffer, ppBuffer);
    object->Release();
    return hr;
}

HRESULT CBufferObjects::Set(uint32_t key, IUnknown* object) noexcept {
    IUnknown* old = nullptr;
    {
        common::CMutexGuard guard(m_lock);
        auto it = m_objects.find(key);
        if (object == nullptr) {
            if (it != m_objects.end()) {
                old = it->second;
                m_objects.erase(it);
            }
        } else if (it != m_objects.end()) {
            // Taken before the old reference is dropped, so setting the same object again never
            // brings its count to zero.
            object->AddRef();
            old = std::exchange(it->second, object);
        } else {
            try {
                m_objects.emplace(key, object);
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
            // Only after emplace succeeded: a failed insertion leaves the caller's count
            // unchanged.
            object->AddRef();
        }
    }
    if (old != nullptr) old->Release();
    return S_OK;
}

HRESULT CBufferObjects::Clear() noexcept {
    std::map<uint32_t, IUnknown*> taken;
    {
        common::CMutexGuard guard(m_lock);
        if (m_objects.empty()) return S_FALSE;
        taken.swap(m_objects);
    }
    for (auto& [key, object] : taken) object->Release();
    return S_OK;
}

}  // namespace mabrin
