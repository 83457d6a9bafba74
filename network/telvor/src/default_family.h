#pragma once

// The process-wide default address family (2, 6 or 23), set when the plug-in starts.

#include <cstdint>

namespace telvor {

uint32_t DefaultFamily() noexcept;
void SetDefaultFamily(uint32_t af) noexcept;
// The family a "telvor_net_iaf" text names: its number truncated to 16 bits when that is 2, 6 or 23, else 2.
uint32_t FamilyOfSetting(const char* text) noexcept;

}  // namespace telvor
