#pragma once

// Bytes counted over a sliding window of count slots of interval milliseconds each. No lock: the owner
// guards it.

#include <cstdint>
#include <memory>

#include "tavrin/sdk/clock.h"

namespace vesksdk {

class CRateWindow {
public:
    using Clock = uint64_t (*)() noexcept;  // microseconds

    // std::bad_alloc when the slots cannot be made.
    CRateWindow(uint32_t count, uint32_t interval, Clock clock = &GetMicroseconds);

    // Counts bytes in the current slot, or apart from the window (until the next tick) when bPending.
    void Add(uint32_t bytes, bool bPending) noexcept;
    // Bytes of the last count * interval milliseconds, plus the pending ones when asked.
    uint64_t Get(bool bWithPending) noexcept;

private:
    void Advance() noexcept;

    std::unique_ptr<uint32_t[]> m_slots;
    uint64_t m_sum = 0;
    uint64_t m_tick = 0;
    uint32_t m_pending = 0;
    uint32_t m_count;
    uint32_t m_interval;
    Clock m_clock;
};

}  // namespace vesksdk
