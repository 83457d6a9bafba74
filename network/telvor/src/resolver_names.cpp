/*
 * Brings host names into one lower-case spelling and tests them against the DNS length limits and
 * the .onion ending. It works byte by byte on ASCII, without locale or allocation.
 */
#include "resolver_names.h"

#include <string_view>

namespace telvor {

int32_t NormalizeHostName(char* text, size_t length, size_t* newLength) noexcept {
    int32_t changes = 0;
    size_t kept = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            ++changes;
        } else if (c == '-' || c == '.') {
            // Compared with the last character kept, so "a--b" shrinks to "a-b" while "a.-b"
            // stays. "-Foo..Com-" ends as "foo.com" with 5 changes.
            if (kept == 0 || text[kept - 1] == c) {
                ++changes;
                continue;
            }
        } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return -1;
        }
        text[kept++] = c;
    }
    if (kept > 0 && text[kept - 1] == '-') {
        --kept;
        ++changes;
    }
    *newLength = kept;
    return kept == 0 ? -1 : changes;
}

void NormalizeHostName(std::string& text, int32_t* changes) noexcept {
    size_t length = 0;
    *changes = NormalizeHostName(text.data(), text.size(), &length);
    // On -1 the length stays, though characters before the refused one may already be rewritten.
    if (*changes >= 0) text.resize(length);
}

bool FitsDnsLimits(std::string_view name) noexcept {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.size() > 253) return false;
    size_t label = 0;
    for (const char c : name) {
        // A dot starts a new label at 0, so the limit applies to each label separately.
        label = c == '.' ? 0 : label + 1;
        if (label > 63) return false;
    }
    return true;
}

bool IsOnionName(std::string_view name) noexcept {
    constexpr std::string_view kOnion = ".onion";
    return name.size() > kOnion.size() && name.ends_with(kOnion);
}

}  // namespace telvor
