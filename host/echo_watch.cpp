/*
 * Lets worker threads report progress, completion or a first failure to a thread blocked in
 * WaitFor. Step only bumps a counter, Notify also wakes the waiter, and Fail stores a text and
 * wakes it too. WaitFor sleeps in one-second slices and compares the counter between them, so
 * silent steps still count as movement.
 */
#include "echo_watch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace host {

void EchoWatch::Notify() noexcept {
    Step();
    { std::scoped_lock lock(m_mutex); }  // a waiter between its check and its sleep sees the change
    m_changed.notify_all();
}

void EchoWatch::Fail(const std::string& what) noexcept {
    {
        std::scoped_lock lock(m_mutex);
        if (m_failed.load(std::memory_order_relaxed)) return;
        try {
            // Copying the text can throw; the failure is then still flagged, with an empty text.
            m_failure = what;
        } catch (...) {
            m_failure.clear();
        }
        m_failed.store(true, std::memory_order_release);
    }
    m_changed.notify_all();
}

std::string EchoWatch::failure() {
    std::scoped_lock lock(m_mutex);
    return m_failure;
}

bool EchoWatch::WaitFor(const std::function<bool()>& done, const std::string& what) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(m_mutex);
    uint64_t seen = m_steps.load(std::memory_order_relaxed);
    Clock::time_point moved = Clock::now();
    for (;;) {
        // Both tests run with m_mutex held, so done() must not call Notify, Fail or failure(). A
        // failure wins when done() holds as well.
        if (m_changed.wait_for(lock, std::chrono::seconds(1), [&] { return failed() || done(); }))
            return !failed();
        const uint64_t now = m_steps.load(std::memory_order_relaxed);
        if (now != seen) {
            seen = now;
            moved = Clock::now();
        } else if (Clock::now() - moved >= std::chrono::seconds(kStallSeconds)) {
            const std::string stall = "time-out: nothing moved for " + std::to_string(kStallSeconds) +
                                      " s while waiting for " + what;
            if (m_onStall) m_onStall(m_failure.empty() ? stall : m_failure);
            fprintf(stderr, "%s: %s\n", m_tag.c_str(), stall.c_str());
            fflush(stdout);
            fflush(stderr);
            // Frame threads still hold what the run made: no exit handler may run under them.
            std::_Exit(4);
        }
    }
}

}  // namespace host
