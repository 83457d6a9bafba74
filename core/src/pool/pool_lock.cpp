#include "pool/pool_lock.h"

#include "pal/synch.h"

namespace common::mem {

namespace {

void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void CPoolLock::LockSlow() noexcept {
    // Critical sections are a few dozen instructions: a holder on another core is usually out quickly.
    for (int spin = 0; spin < 64; ++spin) {
        Pause();
        uint32_t expected = kFree;
        if (m_state.load(std::memory_order_relaxed) == kFree &&
            m_state.compare_exchange_weak(expected, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return;
        }
    }
    while (m_state.exchange(kContended, std::memory_order_acquire) != kFree) {
        uint32_t contended = kContended;
        WaitOnAddress(&m_state, &contended, sizeof contended, INFINITE);
    }
}

void CPoolLock::WakeOne() noexcept { WakeByAddressSingle(&m_state); }

}  // namespace common::mem
