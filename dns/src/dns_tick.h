#pragma once

// The plug-in's millisecond clock for request deadlines: 64-bit and monotonic, so nothing wraps. Tests
// replace it to move time without sleeping.

#include <cstdint>

namespace dns {

using TickSource = uint64_t (*)() noexcept;

uint64_t DnsTick() noexcept;
// Replaces the clock (null restores the system's); the previous source.
TickSource SetDnsTickSource(TickSource source) noexcept;

}  // namespace dns
