#pragma once

#include <atomic>
#include <cstdint>

namespace mabrin {

// The one wait a thread that runs no frame loop uses for a delivery it sent: a word in memory, reused by
// every call of the thread, so a cross-thread call needs no descriptor and works at the descriptor limit.
// A thread waits for one delivery at a time: it blocks until the signal.
class CThreadWaiter {
public:
    // The calling thread's waiter, made ready for one wait.
    static CThreadWaiter* Arm() noexcept;

    // Wakes the waiter. Called with the lock of the record that carries it held: the waiter takes that lock
    // to detach itself before it goes on, so no signal reaches it once it has left (or its thread ended).
    void Signal() noexcept;
    // Blocks until Signal.
    void Wait() noexcept;
    bool Signalled() const noexcept { return m_signalled.load(std::memory_order_acquire) != 0; }
    // Which wait of the thread this is: a wake held back until a record let go of its contents goes only to
    // the wait it was meant for.
    uint32_t Generation() const noexcept { return m_generation.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_signalled{0};
    std::atomic<uint32_t> m_generation{0};
};

}  // namespace mabrin
