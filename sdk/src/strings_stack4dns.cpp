/*
 * Creates a strings stack whose Get and Set work on one name, m_name, which is held apart from the
 * list and may be empty without Get reporting S_FALSE.
 */
#include "tavrin/sdk/strings_stack4dns.h"

#include <new>

#include "tavrin/sdk/string_pair.h"

namespace vesksdk {

CStringsStack4DNS* CStringsStack4DNS::New(std::string_view name) noexcept {
    IStringsStack* face = nullptr;
    if (CreateObject<CStringsStack4DNS>(&face) != S_OK) return nullptr;
    auto* stack = static_cast<CStringsStack4DNS*>(face);
    if (stack->Set(MakeStringPair(name)) != S_OK) {
        // The object is dropped when the name can't be stored, so New returns either a named stack
        // or null.
        stack->Release();
        return nullptr;
    }
    return stack;
}

CStringsStack4DNS::~CStringsStack4DNS() = default;

HRESULT CStringsStack4DNS::Get(tagSTRING* value) noexcept {
    if (value == nullptr) return E_INVALIDARG;
    *value = MakeStringPair(m_name);
    return S_OK;
}

HRESULT CStringsStack4DNS::Set(tagSTRING value) noexcept {
    try {
        m_name.assign(ViewOf(value));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace vesksdk
