/*
 * Gives get and set access, with HRESULT results, to a std::string through two classes that share
 * the same helpers. One works on its own m_text, the other on a string reached through a pointer
 * given at construction and answers E_POINTER when that pointer is null. Set turns a failed
 * allocation into E_OUTOFMEMORY, since no exception may leave a noexcept method.
 */
#include "tavrin/sdk/string_setter.h"

#include <new>

namespace vesksdk {

namespace {

HRESULT GetText(const std::string& text, tagSTRING* value) noexcept {
    if (value == nullptr) return E_POINTER;
    *value = MakeStringPair(text);
    // An empty text still fills value; S_FALSE only adds that there is nothing in it.
    return text.empty() ? S_FALSE : S_OK;
}

HRESULT SetText(std::string& text, tagSTRING value) noexcept {
    try {
        text.assign(ViewOf(value));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void AddInitialReferences(IUnknown* self, int32_t count) noexcept {
    for (int32_t i = 0; i < count; ++i) self->AddRef();
}

}  // namespace

CStringSetter::CStringSetter(int32_t count, const char* text) : m_text(text != nullptr ? text : "") {
    AddInitialReferences(this, count);
}

HRESULT CStringSetter::Get(tagSTRING* value) noexcept { return GetText(m_text, value); }
HRESULT CStringSetter::Set(tagSTRING value) noexcept { return SetText(m_text, value); }
void CStringSetter::Set(const char* text) { m_text.assign(text != nullptr ? text : ""); }

CStringSetterRef::CStringSetterRef(int32_t count, std::string* target) noexcept : m_target(target) {
    AddInitialReferences(this, count);
}

HRESULT CStringSetterRef::Get(tagSTRING* value) noexcept {
    if (m_target == nullptr) return E_POINTER;
    return GetText(*m_target, value);
}

HRESULT CStringSetterRef::Set(tagSTRING value) noexcept {
    if (m_target == nullptr) return E_POINTER;
    return SetText(*m_target, value);
}

}  // namespace vesksdk
