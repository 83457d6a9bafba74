/*
 * Stores text or an object behind a single tagSTRING interface, where a zero length marks a
 * pointer that may be an object.
 */
#include "tavrin/sdk/object_setter.h"

#include <new>

#include "tavrin/results.h"
#include "tavrin/sdk/string_pair.h"

namespace vesksdk {

CObjectSetter::CObjectSetter(int32_t count, IUnknown* object) noexcept {
    for (int32_t i = 0; i < count; ++i) AddRef();
    m_object.Attach(object);
}

HRESULT CObjectSetter::Get(tagSTRING* value) noexcept {
    if (value == nullptr) return E_POINTER;
    // An object takes precedence over text, and S_FALSE tells the caller which kind came back.
    if (m_object) {
        *value = MakeObjectPair(m_object.get());
        return S_FALSE;
    }
    *value = {static_cast<uint32_t>(m_text.size()), m_text.c_str()};
    return S_OK;
}

HRESULT CObjectSetter::Set(tagSTRING value) noexcept {
    const char* text = value.text;
    if (value.length != 0) {
        try {
            m_text.assign(text, value.length);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    // kEmptyText is excluded by address, so that shared empty string isn't mistaken for an object
    // pointer.
    if (text != nullptr && text != kEmptyText)
        m_object = reinterpret_cast<IUnknown*>(const_cast<char*>(text));
    return S_OK;
}

void CObjectSetter::Reset() noexcept {
    m_text.clear();
    m_object = nullptr;
}

}  // namespace vesksdk
