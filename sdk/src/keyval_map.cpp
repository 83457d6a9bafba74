/*
 * Stores values under text keys, with several values per key if wanted. The length tells what a
 * value is: above 0 an owned copy of bytes, 0 a counted reference to an object. Set builds a value
 * and moves it into the map, Get and Remove reach it through Find, and Serialize and Export walk
 * the entries. An entry keeps its memory or reference until it is erased.
 */
#include "tavrin/sdk/keyval_map.h"

#include <cstring>
#include <new>
#include <utility>

#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/string_pair.h"

namespace vesksdk {

// With length 0 the text pointer is really an IUnknown pointer and gains a reference; a null one
// is stored as it is.
KeyvalValue::KeyvalValue(tagSTRING value) : m_length(value.length) {
    const char* text = value.text;
    if (m_length > 0) {
        char* bytes = new char[m_length];
        std::memcpy(bytes, text, m_length);
        m_pointer = bytes;
    } else {
        m_pointer = const_cast<char*>(text);
        if (m_pointer != nullptr) static_cast<IUnknown*>(m_pointer)->AddRef();
    }
}

KeyvalValue::KeyvalValue(KeyvalValue&& other) noexcept
    : m_pointer(std::exchange(other.m_pointer, nullptr)), m_length(std::exchange(other.m_length, 0)) {}

KeyvalValue& KeyvalValue::operator=(KeyvalValue&& other) noexcept {
    if (this != &other) {
        Reset();
        m_pointer = std::exchange(other.m_pointer, nullptr);
        m_length = std::exchange(other.m_length, 0);
    }
    return *this;
}

KeyvalValue::~KeyvalValue() { Reset(); }

void KeyvalValue::Reset() noexcept {
    void* pointer = std::exchange(m_pointer, nullptr);
    if (pointer == nullptr) return;
    // The length must still be the old one here, since it selects delete[] or Release; it is
    // cleared last.
    if (m_length > 0) {
        delete[] static_cast<char*>(pointer);
    } else {
        static_cast<IUnknown*>(pointer)->Release();
    }
    m_length = 0;
}

namespace {

bool BadKey(const tagSTRING& key) noexcept { return key.text == nullptr || key.length == 0; }

}  // namespace

// The index counts from 0 among the values of one key. An unknown key or an index past the last
// value gives the map's end.
CKeyvalMap::Map::iterator CKeyvalMap::Find(std::string_view key, uint32_t index) noexcept {
    auto [it, end] = m_map.equal_range(key);
    for (uint32_t i = 0; it != end; ++it, ++i) {
        if (i == index) return it;
    }
    return m_map.end();
}

HRESULT CKeyvalMap::Get(tagSTRING key, uint32_t index, uint32_t bRemove, IStringSetter* value) noexcept {
    if (BadKey(key)) return E_INVALIDARG;
    const auto it = Find(ViewOf(key), index);
    if (it == m_map.end()) return S_FALSE;
    // Read before the erase destroys the entry. S_FALSE means either no entry or an object; an
    // object is still handed to value, and still removed if asked.
    const bool object = it->second.IsObject();
    if (value != nullptr) value->Set(it->second.Pair());
    if (bRemove != 0) m_map.erase(it);
    return object ? S_FALSE : S_OK;
}

HRESULT CKeyvalMap::Set(tagSTRING key, uint32_t bAppend, tagSTRING value) noexcept {
    // {0, kEmptyText} is an empty text, not an object: an empty value is refused.
    if (BadKey(key) || value.text == nullptr || (value.length == 0 && value.text == kEmptyText)) {
        return E_INVALIDARG;
    }
    try {
        // The new value is made first: it may point at bytes this call erases.
        KeyvalValue made(value);
        // The key is copied before the erase too, as it may point into the map. With bAppend 0 all
        // values of the key go.
        std::string name(ViewOf(key));
        if (bAppend == 0) m_map.erase(name);
        m_map.emplace(std::move(name), std::move(made));  // after the values of an equal key
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CKeyvalMap::Remove(tagSTRING key, uint32_t index) noexcept {
    if (BadKey(key)) return E_INVALIDARG;
    const auto it = Find(ViewOf(key), index);
    if (it == m_map.end()) return S_FALSE;
    m_map.erase(it);
    return S_OK;
}

HRESULT CKeyvalMap::Count(tagSTRING key, uint32_t* count) const noexcept {
    if (BadKey(key)) return E_INVALIDARG;
    const auto n = static_cast<uint32_t>(m_map.count(ViewOf(key)));
    // A key without values writes 0 and answers S_FALSE.
    if (count != nullptr) *count = n;
    return n > 0 ? S_OK : S_FALSE;
}

HRESULT CKeyvalMap::Serialize(tagSTRING separator, tagSTRING lineEnd, SerializeBuffer* out) const noexcept {
    if (out == nullptr) return E_INVALIDARG;
    const std::string_view sep = separator.length > 0 ? ViewOf(separator) : std::string_view("=");
    const std::string_view end = lineEnd.length > 0 ? ViewOf(lineEnd) : std::string_view("\r\n");
    char* buffer = out->buffer;
    // Counted in 64 bits so that the check at the end sees the true sum. A null buffer only
    // measures; any other must have room for the whole text. From position 10, key "a" with value
    // "bc" and the default separators adds 1 + 1 + 2 + 2 and ends at 16.
    uint64_t position = out->position;
    for (const auto& [key, value] : m_map) {
        if (value.IsObject() || IsPrivateKey(key)) continue;
        const std::string_view parts[] = {key, sep, value.Bytes(), end};
        for (const std::string_view part : parts) {
            if (buffer != nullptr) std::memcpy(buffer + position, part.data(), part.size());
            position += part.size();
        }
    }
    // A size that does not fit the record's 32-bit position cannot be written at all.
    if (position > UINT32_MAX) return E_OUTOFMEMORY;
    out->position = static_cast<uint32_t>(position);
    return S_OK;
}

HRESULT CKeyvalMap::Export(IUnknown* sink) noexcept {
    CInterfaceQIPtr<IVeskMessageEvents> events(sink);
    if (!events) return E_NOTIMPL;
    for (auto it = m_map.begin(); it != m_map.end();) {
        auto& [key, value] = *it;
        const bool object = value.IsObject();
        // Private keys are held back only for bytes; objects under such keys are still sent.
        if (!object && IsPrivateKey(key)) {
            ++it;
            continue;
        }
        // Both pairs are locals, so their addresses are valid only during the call. For an object
        // lparam2 is 0 and the object travels in the last parameter.
        tagSTRING name = MakeStringPair(key);
        tagSTRING bytes = value.Pair();
        const HRESULT answer =
            object ? events->OnMessage(MSG_STATE, reinterpret_cast<uint64_t>(&name), 0, value.ObjectSlot())
                   : events->OnMessage(MSG_STATE, reinterpret_cast<uint64_t>(&name),
                                       reinterpret_cast<uint64_t>(&bytes), nullptr);
        // A nonzero answer removes the entry, and erase supplies the next iterator because the old
        // one is no longer valid.
        it = answer != 0 ? m_map.erase(it) : std::next(it);
    }
    return S_OK;
}

}  // namespace vesksdk
