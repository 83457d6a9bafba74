#pragma once

// A string setter that also takes an object: how a caller gets back the object a host stored under a key of
// a key-value set (the set hands an object value over as Set({0, object})).

#include <string>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/model_object.h"

namespace vesksdk {

// One thread at a time; made on the stack with count 1.
class CObjectSetter final : public CComObject<CObjectSetter, CSingleThreadModelObject, IStringSetter> {
public:
    // object (may be null) is taken over with the caller's reference.
    explicit CObjectSetter(int32_t count = 0, IUnknown* object = nullptr) noexcept;

    // With an object: {0, object} and 1; otherwise the text (also when empty) and 0.
    HRESULT Get(tagSTRING* value) noexcept override;
    // A length above 0 copies the text; length 0 holds the pointer as an object (null keeps the one held).
    HRESULT Set(tagSTRING value) noexcept override;

    void Reset() noexcept;
    IUnknown* Object() const noexcept { return m_object.get(); }
    const std::string& Text() const noexcept { return m_text; }

private:
    std::string m_text;
    CInterfacePtr<IUnknown> m_object;
};

}  // namespace vesksdk
