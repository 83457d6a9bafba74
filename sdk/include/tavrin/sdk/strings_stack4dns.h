#pragma once

// A name look-up's answer: the address texts first in, first out, and the host name they belong to, which
// Get and Set reach in place of the first text.

#include <string>
#include <string_view>

#include "tavrin/sdk/strings_stack.h"

namespace vesksdk {

class CStringsStack4DNS : public CStringsStack {
public:
    // A new, empty stack named name, with one reference; null when out of memory.
    static CStringsStack4DNS* New(std::string_view name) noexcept;
    // Out of line: an inlined deleting destructor behind the count's base trips g++'s free-nonheap-object
    // check in callers that release a stack they made.
    ~CStringsStack4DNS() override;

    // The host name (the canonical one when the answer named one).
    HRESULT Get(tagSTRING* value) noexcept override;
    HRESULT Set(tagSTRING value) noexcept override;

private:
    std::string m_name;
};

}  // namespace vesksdk
