#pragma once

#include <atomic>
#include <cstdint>

namespace common::mem {

// The engine's lock: one atomic operation each way when uncontended, a short spin, then a futex sleep.
// Nothing is ever called under it, so it need not be re-entrant.
class CPoolLock {
public:
    CPoolLock() noexcept = default;
    CPoolLock(const CPoolLock&) = delete;
    CPoolLock& operator=(const CPoolLock&) = delete;

    void lock() noexcept {
        uint32_t expected = kFree;
        if (m_state.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            return;
        }
        LockSlow();
    }
    void unlock() noexcept {
        if (m_state.exchange(kFree, std::memory_order_release) == kContended) WakeOne();
    }

private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kLocked = 1;
    static constexpr uint32_t kContended = 2;

    void LockSlow() noexcept;
    void WakeOne() noexcept;

    std::atomic<uint32_t> m_state{kFree};
};

}  // namespace common::mem
