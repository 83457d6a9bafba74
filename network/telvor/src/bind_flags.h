#pragma once

#include <cstdint>

namespace telvor {

// A caller's operation bound ahead of an internal one: it shares the internal one's address and keeps its own
// completed object.
constexpr uint32_t kBindAheadFlags = 0x10001;

}  // namespace telvor
