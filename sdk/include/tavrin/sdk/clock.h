#pragma once

// The microsecond clock of timers, waits and rate windows: the layer's monotonic counter, the clock its
// waits use.

#include <cstdint>

namespace vesksdk {

// The counter's frequency: always 1,000,000.
uint64_t InitPerformanceFrequency() noexcept;
// *out = microseconds of the monotonic counter; returns the unit, always 1,000,000.
uint32_t QueryMicroseconds(uint64_t* out) noexcept;
uint64_t GetMicroseconds() noexcept;
// Milliseconds since 1601-01-01 (UTC).
void GetSystemTimeMs(uint64_t* out) noexcept;

}  // namespace vesksdk
