#pragma once

// The SDK's key-value set and the helpers every caller of an IKeyvalSetter uses.

#include <string>
#include <string_view>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/keyval_map.h"
#include "tavrin/sdk/model_object.h"
#include "tavrin/sdk/string_pair.h"

namespace vesksdk {

// Takes no lock of its own: one thread at a time, or under the lock of an object that wraps it.
class CKeyvalSetter : public CComObject<CKeyvalSetter, CMultiThreadModelObject, IKeyvalSetter> {
public:
    // An empty set with one reference, or null when memory is short.
    static CKeyvalSetter* New() noexcept;

    HRESULT Get(tagSTRING key, uint32_t index, uint32_t bRemove, IStringSetter* value) noexcept override;
    HRESULT Set(tagSTRING key, uint32_t bAppend, tagSTRING value) noexcept override;
    HRESULT Remove(tagSTRING key, uint32_t index) noexcept override;
    HRESULT Count(tagSTRING key, uint32_t* count) noexcept override;
    HRESULT Serialize(tagSTRING separator, tagSTRING lineEnd, SerializeBuffer* out) noexcept override;
    HRESULT Export(IUnknown* sink) noexcept override;

    CKeyvalMap& Map() noexcept { return m_map; }
    const CKeyvalMap& Map() const noexcept { return m_map; }

private:
    CKeyvalMap m_map;
};

// Serialises set into out in one consistent pass: the set is exported once into a private copy, so a set
// that changes meanwhile cannot make the two passes of Serialize disagree. E_INVALIDARG for a null set or
// out.
HRESULT SerializeToString(IKeyvalSetter* set, std::string_view separator, std::string_view lineEnd,
                          std::string* out) noexcept;

// Value number index of key as text: 0 with the bytes, 1 when missing or an object (out empty).
HRESULT GetKeyvalString(IKeyvalSetter* set, std::string_view key, std::string* out,
                        uint32_t index = 0) noexcept;

// Replaces every value of key by value; an empty value erases the key.
HRESULT SetKeyvalString(IKeyvalSetter* set, std::string_view key, std::string_view value) noexcept;

// Appends value to key; an empty value is refused with E_INVALIDARG.
HRESULT AddKeyvalString(IKeyvalSetter* set, std::string_view key, std::string_view value) noexcept;

}  // namespace vesksdk
