#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace host {

// What the echo demo's frame threads tell the thread that waits for them: that something moved, and the
// first failure. A wait during which nothing moves for kStallSeconds ends the process.
class EchoWatch {
public:
    static constexpr int kStallSeconds = 30;

    // tag heads every line, e.g. "echo port".
    explicit EchoWatch(std::string tag) : m_tag(std::move(tag)) {}

    const std::string& tag() const noexcept { return m_tag; }
    // Something moved; cheap enough for every message.
    void Step() noexcept { m_steps.fetch_add(1, std::memory_order_relaxed); }
    // Something a waiter may be waiting for has happened.
    void Notify() noexcept;
    // Keeps the first failure, which every wait then returns with.
    void Fail(const std::string& what) noexcept;
    bool failed() const noexcept { return m_failed.load(std::memory_order_acquire); }
    // The first failure, once one was reported.
    std::string failure();

    // Waits until done() holds (true) or a failure was reported (false). When nothing moves for
    // kStallSeconds the time-out is reported and the process ends with exit status 4: a wedged run cannot
    // be shut down in order.
    bool WaitFor(const std::function<bool()>& done, const std::string& what);
    // Called with the failure text just before a stalled wait ends the process, so the run's summary line
    // still gets out; it must not call back into the watch.
    void OnStall(std::function<void(const std::string&)> report) { m_onStall = std::move(report); }

private:
    const std::string m_tag;
    std::atomic<uint64_t> m_steps{0};
    std::atomic<bool> m_failed{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_failure;
    std::function<void(const std::string&)> m_onStall;
};

}  // namespace host
