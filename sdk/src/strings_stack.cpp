/*
 * Keeps a list of texts that Add extends at the back and that is read, replaced or removed at the
 * front, so texts leave in the order they came. On an empty list Get, Set and Pop return S_FALSE
 * and leave the caller's output alone.
 */
#include "tavrin/sdk/strings_stack.h"

#include "tavrin/sdk/string_pair.h"

namespace vesksdk {

CStringsStack* CStringsStack::New() noexcept {
    IStringsStack* face = nullptr;
    if (CreateObject<CStringsStack>(&face) != S_OK) return nullptr;
    return static_cast<CStringsStack*>(face);
}

std::span<const QIEntry> CStringsStack::InterfaceTable() noexcept {
    static constexpr QIEntry kTable[] = {
        QIFace<CStringsStack, IStringsStack>(),
        QIFace<CStringsStack, IStringSetter, IStringsStack>(),
    };
    return kTable;
}

HRESULT CStringsStack::Get(tagSTRING* value) noexcept {
    if (value == nullptr) return E_INVALIDARG;
    if (m_texts.empty()) return S_FALSE;
    *value = MakeStringPair(m_texts.front());
    return S_OK;
}

HRESULT CStringsStack::Set(tagSTRING value) noexcept {
    if (m_texts.empty()) return S_FALSE;
    try {
        m_texts.front().assign(ViewOf(value));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CStringsStack::Pop(IStringSetter* out) noexcept {
    if (out == nullptr) return E_INVALIDARG;
    if (m_texts.empty()) return S_FALSE;
    // The entry leaves the list before out receives it, so it is gone even when out->Set fails,
    // and that failure is what the caller gets.
    const std::string first = std::move(m_texts.front());
    m_texts.pop_front();
    return out->Set(MakeStringPair(first));
}

HRESULT CStringsStack::Add(tagSTRING text) noexcept {
    if (text.text == nullptr || text.length == 0) return E_INVALIDARG;
    try {
        m_texts.emplace_back(ViewOf(text));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace vesksdk
