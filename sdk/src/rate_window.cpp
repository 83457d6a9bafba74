/*
 * Sums bytes over a sliding window of time slots kept as a ring, with pending bytes held apart
 * until the next tick. Add and Get call Advance first to retire old slots, which keeps m_sum equal
 * to the total of m_slots.
 */
#include "tavrin/sdk/rate_window.h"

namespace vesksdk {

// A zero count or interval becomes 1, since both are divisors in Advance.
CRateWindow::CRateWindow(uint32_t count, uint32_t interval, Clock clock)
    : m_slots(new uint32_t[count == 0 ? 1 : count]()),
      m_count(count == 0 ? 1 : count),
      m_interval(interval == 0 ? 1 : interval),
      m_clock(clock) {}

void CRateWindow::Advance() noexcept {
    const uint64_t tick = m_clock() / 1000 / m_interval;
    // A clock that does not move (or moves back) changes nothing.
    if (tick <= m_tick) return;
    // With 4 slots, moving from tick 10 to 12 clears slots 3 and 0; moving to 14 clears the whole
    // ring.
    if (tick < m_tick + m_count) {
        for (uint64_t i = m_tick + 1; i <= tick; ++i) {
            uint32_t& slot = m_slots[i % m_count];
            m_sum -= slot;
            slot = 0;
        }
    } else {
        for (uint32_t i = 0; i < m_count; ++i) m_slots[i] = 0;
        m_sum = 0;
    }
    m_pending = 0;
    m_tick = tick;
}

void CRateWindow::Add(uint32_t bytes, bool bPending) noexcept {
    Advance();
    if (bPending) {
        m_pending += bytes;
    } else {
        m_sum += bytes;
        m_slots[m_tick % m_count] += bytes;
    }
}

uint64_t CRateWindow::Get(bool bWithPending) noexcept {
    Advance();
    return m_sum + (bWithPending ? m_pending : 0);
}

}  // namespace vesksdk
