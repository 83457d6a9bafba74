#pragma once

// The one ASCII case fold of the SDK: key order of key-value sets and CompareNoCase both use it, so "A_"
// sorts before "AA" (folded '_' is 0x5F, folded 'A' is 0x61).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesksdk {

constexpr unsigned char FoldAscii(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Compares two texts without ASCII case, each ending at its length or at its first zero byte.
constexpr int FoldCompare(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char ca = FoldAscii(static_cast<unsigned char>(a[i]));
        const unsigned char cb = FoldAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
    // A longer text counts as ending here when its next byte is zero.
    const unsigned char na = a.size() > n ? static_cast<unsigned char>(a[n]) : 0;
    const unsigned char nb = b.size() > n ? static_cast<unsigned char>(b[n]) : 0;
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

struct FoldLess {
    using is_transparent = void;
    constexpr bool operator()(std::string_view a, std::string_view b) const noexcept {
        return FoldCompare(a, b) < 0;
    }
};

}  // namespace vesksdk
