#pragma once

// Setters through which a callee hands text back to its caller. Their counts are interlocked: a setter may
// be published as a named instance and reached from every thread.

#include <string>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/model_object.h"
#include "tavrin/sdk/string_pair.h"

namespace vesksdk {

// Owns its text. A setter on the stack is made with count 1 so that no Release deletes it.
class CStringSetter : public CComObject<CStringSetter, CMultiThreadModelObject, IStringSetter> {
public:
    explicit CStringSetter(int32_t count = 0, const char* text = nullptr);

    // value = {length, bytes}, or {0, kEmptyText} when empty; 1 when empty.
    HRESULT Get(tagSTRING* value) noexcept override;
    // Replaces the text; length 0 (an object or an empty text) empties it.
    HRESULT Set(tagSTRING value) noexcept override;
    // Replaces the text with a zero-terminated one; null empties it.
    void Set(const char* text);

    const std::string& Text() const noexcept { return m_text; }
    std::string& Text() noexcept { return m_text; }

private:
    std::string m_text;
};

// Reads and writes the caller's string, which must outlive the setter.
class CStringSetterRef : public CComObject<CStringSetterRef, CMultiThreadModelObject, IStringSetter> {
public:
    CStringSetterRef(int32_t count, std::string* target) noexcept;

    HRESULT Get(tagSTRING* value) noexcept override;
    HRESULT Set(tagSTRING value) noexcept override;

private:
    std::string* m_target;
};

}  // namespace vesksdk
