#pragma once

// A list of texts handed back to a caller, first in, first out. Single-thread model: not locked.

#include <deque>
#include <span>
#include <string>

#include "tavrin/sdk/com_object.h"

namespace vesksdk {

class CStringsStack : public CComObject<CStringsStack, CSingleThreadModelObject, IStringsStack> {
public:
    // A new stack with one reference; null when out of memory.
    static CStringsStack* New() noexcept;
    static std::span<const QIEntry> InterfaceTable() noexcept;

    // The first text, left in place; 1 when empty.
    HRESULT Get(tagSTRING* value) noexcept override;
    // Replaces the first text; 1 when empty.
    HRESULT Set(tagSTRING value) noexcept override;
    // Hands the first text to out and removes it; 1 when empty (out is not called).
    HRESULT Pop(IStringSetter* out) noexcept override;
    // Appends a copy; E_INVALIDARG for an empty text.
    HRESULT Add(tagSTRING text) noexcept override;

    size_t Size() const noexcept { return m_texts.size(); }

protected:
    std::deque<std::string> m_texts;
};

}  // namespace vesksdk
