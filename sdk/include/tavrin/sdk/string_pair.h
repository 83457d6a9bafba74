#pragma once

// Text as it crosses an interface: a tagSTRING points into the caller's memory for the length of one call.

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/types.h"

namespace vesksdk {

// The module's constant empty text: an empty tagSTRING points here, never at null.
inline constexpr char kEmptyText[] = "";

// {length, bytes} of s; an empty s gives {0, kEmptyText}. For texts passed as texts.
inline tagSTRING MakeStringPair(std::string_view s) noexcept {
    if (s.empty()) return {0, kEmptyText};
    return {static_cast<uint32_t>(s.size()), s.data()};
}

// For values given to IKeyvalSetter::Set: an empty s gives {0, nullptr}, which Set refuses, where
// {0, kEmptyText} would be taken for an object.
inline tagSTRING MakeValuePair(std::string_view s) noexcept {
    if (s.empty()) return {0, nullptr};
    return {static_cast<uint32_t>(s.size()), s.data()};
}

// {0, object}: an interface pointer given as a key-value set value.
inline tagSTRING MakeObjectPair(const void* object) noexcept { return {0, static_cast<const char*>(object)}; }

// The bytes of a tagSTRING; an empty view for length 0 (an object, or empty).
inline std::string_view ViewOf(const tagSTRING& s) noexcept {
    const char* text = s.text;
    if (s.length == 0 || text == nullptr) return {};
    return {text, s.length};
}

}  // namespace vesksdk
