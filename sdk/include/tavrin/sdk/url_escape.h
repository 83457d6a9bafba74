#pragma once

// Percent-encoding of a text for a URL.

#include <cstddef>
#include <string>

namespace vesksdk {

// Replaces out with text percent-encoded: a valid escape already there is kept, a bare "%" becomes "%25";
// letters, digits and "-._~" stay; any other byte stays when it is in keep, or when it is printable and not
// in escape, and becomes "%" and two upper-case hex digits otherwise. keep and escape may be null.
const std::string& UrlEscape(const char* text, size_t length, std::string* out, const char* keep,
                             const char* escape);

}  // namespace vesksdk
