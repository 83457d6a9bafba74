#pragma once

// The one millisecond clock of the hosts zone and the resolver: 64-bit and monotonic, so nothing wraps.
// Tests replace it to move time without sleeping.

#include <cstdint>

namespace telvor {

using TickSource = uint64_t (*)() noexcept;

uint64_t ResolverTick() noexcept;
// Replaces the clock (null restores the system's); the previous source.
TickSource SetResolverTickSource(TickSource source) noexcept;

}  // namespace telvor
