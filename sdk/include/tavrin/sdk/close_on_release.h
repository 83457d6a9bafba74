#pragma once

#include <atomic>
#include <cstdint>

namespace vesksdk {

// An interlocked count for objects that close themselves before they go (sockets, bridges): the release of
// the last outside reference runs LastRelease exactly once, then deletes the object.
//
// The last reference is found on the count itself: a Release that finds the count at 1 is the last one and
// keeps that reference while LastRelease runs, so whatever LastRelease calls may take and drop references of
// its own. Two threads that drop the last two references at once therefore close the object once, never
// zero times (a probe such as "AddRef() == 2" misses it when both probe before either releases).
// A reference taken during LastRelease and kept beyond it delays the delete to its own Release, which runs
// LastRelease again: LastRelease must accept a second call (a closed object refuses Close).
class CCloseOnLastReleaseObject {
public:
    explicit CCloseOnLastReleaseObject(int32_t initial = 0) noexcept : m_count(initial) {}
    CCloseOnLastReleaseObject(const CCloseOnLastReleaseObject&) = delete;
    CCloseOnLastReleaseObject& operator=(const CCloseOnLastReleaseObject&) = delete;
    virtual ~CCloseOnLastReleaseObject() = default;

    uint32_t AddRef() noexcept {
        return static_cast<uint32_t>(m_count.fetch_add(1, std::memory_order_relaxed) + 1);
    }

    uint32_t Release() noexcept {
        int32_t count = m_count.load(std::memory_order_acquire);
        while (count != 1) {
            if (m_count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                return static_cast<uint32_t>(count - 1);
            }
        }
        LastRelease();
        // acq_rel: every write made under earlier references is visible to the destructor.
        const int32_t old = m_count.fetch_sub(1, std::memory_order_acq_rel);
        if (old == 1) delete this;
        return static_cast<uint32_t>(old - 1);
    }

protected:
    // Runs on the thread of the last outside Release, with the object still counted once.
    virtual void LastRelease() noexcept = 0;

private:
    std::atomic<int32_t> m_count;
};

}  // namespace vesksdk
