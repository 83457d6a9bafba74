#pragma once

#include <cstdint>

#include "tavrin/results.h"

namespace mabrin {

// Room a Write needs: the larger of size and offset + length, above the base, counted in 64 bits so no
// caller value wraps it. False when it does not fit a u32.
constexpr bool NeededRoom(uint32_t base, uint32_t offset, uint32_t length, uint32_t size,
                          uint32_t* needed) noexcept {
    uint64_t end = uint64_t{offset} + length;
    if (end < size) end = size;
    const uint64_t total = end + base;
    if (total > UINT32_MAX) return false;
    *needed = static_cast<uint32_t>(total);
    return true;
}

// Length seen above the base: nothing once the base reaches the end of the block.
constexpr uint32_t LengthAbove(uint32_t base, uint32_t size) noexcept {
    return base >= size ? 0 : size - base;
}

// The base moved by delta; E_INVALIDARG below 0 or above UINT32_MAX.
constexpr HRESULT MovedBase(uint32_t base, int32_t delta, uint32_t* out) noexcept {
    const int64_t moved = int64_t{base} + delta;
    if (moved < 0 || moved > int64_t{UINT32_MAX}) return E_INVALIDARG;
    *out = static_cast<uint32_t>(moved);
    return S_OK;
}

}  // namespace mabrin
