#include "engine/thread_waiter.h"

#include "pal/synch.h"

namespace mabrin {
namespace {
// Trivially destroyed: no thread-exit hook, and the library can still be unloaded.
thread_local CThreadWaiter t_waiter;
}  // namespace

CThreadWaiter* CThreadWaiter::Arm() noexcept {
    t_waiter.m_generation.fetch_add(1, std::memory_order_relaxed);
    t_waiter.m_signalled.store(0, std::memory_order_relaxed);
    return &t_waiter;
}

void CThreadWaiter::Signal() noexcept {
    m_signalled.store(1, std::memory_order_release);
    WakeByAddressSingle(&m_signalled);
}

void CThreadWaiter::Wait() noexcept {
    uint32_t unsignalled = 0;
    while (m_signalled.load(std::memory_order_acquire) == 0) {
        WaitOnAddress(&m_signalled, &unsignalled, sizeof(unsignalled), INFINITE);
    }
}

}  // namespace mabrin
