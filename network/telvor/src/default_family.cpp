#include "default_family.h"

#include <atomic>
#include <cstdlib>

namespace telvor {

namespace {

std::atomic<uint32_t> g_defaultFamily{2};

}  // namespace

uint32_t DefaultFamily() noexcept { return g_defaultFamily.load(std::memory_order_relaxed); }

void SetDefaultFamily(uint32_t af) noexcept { g_defaultFamily.store(af, std::memory_order_relaxed); }

uint32_t FamilyOfSetting(const char* text) noexcept {
    // atoi's value, then the low 16 bits read as signed.
    const auto family = static_cast<int16_t>(static_cast<uint16_t>(std::strtol(text, nullptr, 10)));
    return family == 2 || family == 6 || family == 23 ? static_cast<uint32_t>(family) : 2u;
}

}  // namespace telvor
