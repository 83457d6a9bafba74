#include "pool/pool_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_state), FUTEX_WAIT_PRIVATE, kContended, nullptr,
                nullptr, 0);
    }
}

void CPoolLock::WakeOne() noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace common::mem
