/*
 * Holds the default family in one relaxed atomic and turns a setting's text into a family the code
 * knows.
 */
#include "default_family.h"

#include <atomic>
#include <cstdlib>

#include "tavrin/wire_values.h"

namespace telvor {

namespace {

std::atomic<uint32_t> g_defaultFamily{static_cast<uint32_t>(VESK_AF_INET)};

}  // namespace

uint32_t DefaultFamily() noexcept { return g_defaultFamily.load(std::memory_order_relaxed); }

void SetDefaultFamily(uint32_t af) noexcept { g_defaultFamily.store(af, std::memory_order_relaxed); }

uint32_t FamilyOfSetting(const char* text) noexcept {
    // atoi's value, then the low 16 bits read as signed.
    const auto family = static_cast<int16_t>(static_cast<uint16_t>(std::strtol(text, nullptr, 10)));
    // "65559" is 65536 + 23 and so counts as 23; "10" or text without a number, which strtol reads
    // as 0, falls back to 2.
    const bool known = family == VESK_AF_INET || family == VESK_AF_IPX || family == VESK_AF_INET6;
    return known ? static_cast<uint32_t>(family) : static_cast<uint32_t>(VESK_AF_INET);
}

}  // namespace telvor
