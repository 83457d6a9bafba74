#pragma once

// The data of a key-value set: each key holds any number of values in the order they were added, each value
// either bytes or an interface pointer. Keys compare without ASCII case; keys beginning with ";" are private
// (never serialised, their byte values never exported).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/text_fold.h"

namespace vesksdk {

// length > 0: pointer owns length bytes from the module's operator new; length 0: pointer is an IUnknown
// holding one reference (or null once a sink took it).
class KeyvalValue {
public:
    KeyvalValue() noexcept = default;
    // Copies the bytes, or adds a reference to the object of a {0, object} value. Throws std::bad_alloc.
    explicit KeyvalValue(tagSTRING value);
    KeyvalValue(KeyvalValue&& other) noexcept;
    KeyvalValue& operator=(KeyvalValue&& other) noexcept;
    KeyvalValue(const KeyvalValue&) = delete;
    KeyvalValue& operator=(const KeyvalValue&) = delete;
    ~KeyvalValue();

    bool IsObject() const noexcept { return m_length == 0; }
    std::string_view Bytes() const noexcept { return {static_cast<const char*>(m_pointer), m_length}; }
    IUnknown* Object() const noexcept { return IsObject() ? static_cast<IUnknown*>(m_pointer) : nullptr; }
    // The value as it crosses an interface: {length, bytes} or {0, object}.
    tagSTRING Pair() const noexcept { return {m_length, static_cast<const char*>(m_pointer)}; }
    // The slot a sink receives for an object value.
    IUnknown** ObjectSlot() noexcept { return reinterpret_cast<IUnknown**>(&m_pointer); }

private:
    void Reset() noexcept;

    void* m_pointer = nullptr;
    uint32_t m_length = 0;
};

class CKeyvalMap {
public:
    using Map = std::multimap<std::string, KeyvalValue, FoldLess>;

    // The IKeyvalSetter operations with their results.
    HRESULT Get(tagSTRING key, uint32_t index, uint32_t bRemove, IStringSetter* value) noexcept;
    HRESULT Set(tagSTRING key, uint32_t bAppend, tagSTRING value) noexcept;
    HRESULT Remove(tagSTRING key, uint32_t index) noexcept;
    HRESULT Count(tagSTRING key, uint32_t* count) const noexcept;
    HRESULT Serialize(tagSTRING separator, tagSTRING lineEnd, SerializeBuffer* out) const noexcept;
    // The sink must not change this set while it is called.
    HRESULT Export(IUnknown* sink) noexcept;

    const Map& Entries() const noexcept { return m_map; }
    bool Empty() const noexcept { return m_map.empty(); }
    void Clear() noexcept { m_map.clear(); }

private:
    Map::iterator Find(std::string_view key, uint32_t index) noexcept;

    Map m_map;
};

inline bool IsPrivateKey(std::string_view key) noexcept { return !key.empty() && key.front() == ';'; }

}  // namespace vesksdk
