/*
 * Keeps its own copy of the text a callee passes to Set, so the code that made the object can read
 * it afterwards through Text or Get.
 */
#pragma once

#include <string>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/model_object.h"

namespace mabrin {

// Receives one text from a callee (a setting's value).
class CTextSetter final
    : public vesksdk::CComObject<CTextSetter, vesksdk::CMultiThreadModelObject, IStringSetter> {
public:
    // The text handed out points into m_text, so it holds only until the next Set or the object's
    // end.
    HRESULT Get(tagSTRING* value) noexcept override {
        if (value == nullptr) return E_INVALIDARG;
        *value = tagSTRING{static_cast<uint32_t>(m_text.size()), m_text.c_str()};
        return m_text.empty() ? S_FALSE : S_OK;
    }
    HRESULT Set(tagSTRING value) noexcept override {
        // A null text is stored as empty, whatever its length says.
        const char* text = value.text;
        try {
            m_text.assign(text != nullptr ? text : "", text != nullptr ? value.length : 0);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    const std::string& Text() const noexcept { return m_text; }

private:
    std::string m_text;
};

}  // namespace mabrin
