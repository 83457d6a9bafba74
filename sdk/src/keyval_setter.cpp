/*
 * Exposes a key-to-values map as a reference-counted object and adds free helpers that work on any
 * IKeyvalSetter with ordinary strings. The class methods forward straight to m_map, so the rules
 * for keys, indexes and removal live in the map. The helpers turn string views into tagSTRING
 * pairs before calling the interface. Serializing through the interface first exports the set into
 * a private map, then runs over that copy twice, once to measure and once to write.
 */
#include "tavrin/sdk/keyval_setter.h"

#include <new>

#include "tavrin/codes.h"
#include "tavrin/sdk/string_setter.h"

namespace vesksdk {

CKeyvalSetter* CKeyvalSetter::New() noexcept {
    auto* set = new (std::nothrow) CKeyvalSetter();
    // The caller receives one reference and must release it; null means the allocation failed.
    if (set != nullptr) set->AddRef();
    return set;
}

HRESULT CKeyvalSetter::Get(tagSTRING key, uint32_t index, uint32_t bRemove, IStringSetter* value) noexcept {
    return m_map.Get(key, index, bRemove, value);
}
HRESULT CKeyvalSetter::Set(tagSTRING key, uint32_t bAppend, tagSTRING value) noexcept {
    return m_map.Set(key, bAppend, value);
}
HRESULT CKeyvalSetter::Remove(tagSTRING key, uint32_t index) noexcept { return m_map.Remove(key, index); }
HRESULT CKeyvalSetter::Count(tagSTRING key, uint32_t* count) noexcept { return m_map.Count(key, count); }
HRESULT CKeyvalSetter::Serialize(tagSTRING separator, tagSTRING lineEnd, SerializeBuffer* out) noexcept {
    return m_map.Serialize(separator, lineEnd, out);
}
HRESULT CKeyvalSetter::Export(IUnknown* sink) noexcept { return m_map.Export(sink); }

namespace {

// Copies every exported byte value into a private map and keeps the source unchanged (answers 0).
class CCopyBytesSink final : public CComObject<CCopyBytesSink, CSingleThreadModelObject, IVeskMessageEvents> {
public:
    // The sink lives on the stack, so it holds a reference to itself: balanced AddRef and Release
    // calls during an export can't bring the count to zero.
    explicit CCopyBytesSink(CKeyvalMap* copy) noexcept : m_copy(copy) { AddRef(); }

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
        // Both parameters carry tagSTRING pointers, the key first and the value second, so a zero
        // in either leaves nothing to copy.
        if (message != MSG_STATE || lparam1 == 0 || lparam2 == 0) return S_OK;
        // Appending keeps several values under one key; replacing would leave just the last one.
        const HRESULT hr = m_copy->Set(*reinterpret_cast<const tagSTRING*>(lparam1), 1,
                                       *reinterpret_cast<const tagSTRING*>(lparam2));
        // The export is told S_OK regardless, so a lack of memory is remembered here and read
        // through Failed() afterwards.
        if (hr == E_OUTOFMEMORY) m_failed = true;
        return S_OK;
    }
    bool Failed() const noexcept { return m_failed; }

private:
    CKeyvalMap* m_copy;
    bool m_failed = false;
};

}  // namespace

HRESULT SerializeToString(IKeyvalSetter* set, std::string_view separator, std::string_view lineEnd,
                          std::string* out) noexcept {
    if (set == nullptr || out == nullptr) return E_INVALIDARG;
    out->clear();
    CKeyvalMap copy;
    {
        CCopyBytesSink sink(&copy);
        const HRESULT hr = set->Export(static_cast<IVeskMessageEvents*>(&sink));
        if (hr != S_OK) return hr;
        if (sink.Failed()) return E_OUTOFMEMORY;
    }
    const tagSTRING sep = MakeStringPair(separator);
    const tagSTRING end = MakeStringPair(lineEnd);
    // With a null destination the first pass only advances position. If it ends at 12, out grows
    // to 12 bytes and the second pass starts again at 0. Both passes read the copy, so changes to
    // set in between can't upset the size.
    SerializeBuffer buffer{0, nullptr};
    HRESULT hr = copy.Serialize(sep, end, &buffer);
    if (hr != S_OK) return hr;
    try {
        out->resize(buffer.position);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    buffer = {0, out->data()};
    return copy.Serialize(sep, end, &buffer);
}

HRESULT GetKeyvalString(IKeyvalSetter* set, std::string_view key, std::string* out, uint32_t index) noexcept {
    if (set == nullptr || out == nullptr) return E_INVALIDARG;
    out->clear();
    CStringSetterRef value(1, out);
    return set->Get(MakeStringPair(key), index, 0, &value);
}

HRESULT SetKeyvalString(IKeyvalSetter* set, std::string_view key, std::string_view value) noexcept {
    if (set == nullptr) return E_INVALIDARG;
    if (value.empty()) {
        // Erases every value of key.
        uint32_t count = 0;
        // The result isn't checked: count starts at 0, so if nothing is written to it the loop
        // does nothing.
        set->Count(MakeStringPair(key), &count);
        // Index 0 is removed each time, which relies on the remaining values moving down.
        for (uint32_t i = 0; i < count; ++i) set->Remove(MakeStringPair(key), 0);
        return key.empty() ? E_INVALIDARG : S_OK;
    }
    return set->Set(MakeStringPair(key), 0, MakeValuePair(value));
}

HRESULT AddKeyvalString(IKeyvalSetter* set, std::string_view key, std::string_view value) noexcept {
    if (set == nullptr) return E_INVALIDARG;
    return set->Set(MakeStringPair(key), 1, MakeValuePair(value));
}

}  // namespace vesksdk
