#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/flat_map.h"

namespace mabrin {

// Microseconds of the monotonic clock; replaceable so timers can run on virtual time.
using ClockFunction = uint64_t (*)() noexcept;
uint64_t MonotonicMicroseconds() noexcept;

inline constexpr uint64_t kWaitForever = 4294967295000ull;  // microseconds meaning "without limit"
inline constexpr uint64_t kRecordTimerId = ~0ull;           // the id of a completion record's own timer

// A signed 32-bit time-out: milliseconds when positive, minus microseconds when negative.
constexpr uint64_t DecodeTimeout(uint32_t timeout) noexcept {
    const int32_t t = static_cast<int32_t>(timeout);
    return t >= 0 ? static_cast<uint64_t>(t) * 1000 : static_cast<uint64_t>(-static_cast<int64_t>(t));
}

// The timers of one engine's thread, ordered by (due time, sequence number). It takes no references and no
// lock: the engine lock guards it. A 4-ary heap of recycled nodes and flat maps keep Append free of heap
// allocation once the working set is reached; Next is O(1).
class CTimerManager {
public:
    explicit CTimerManager(ClockFunction clock = &MonotonicMicroseconds) noexcept : m_clock(clock) {}
    virtual ~CTimerManager() = default;
    CTimerManager(const CTimerManager&) = delete;
    CTimerManager& operator=(const CTimerManager&) = delete;

    // id kRecordTimerId: sink is a completion record with at most one timer (a second is refused, logged);
    // any other id replaces the timer (sink, id). False also when memory runs out.
    bool Append(uint64_t id, uint64_t value, void* sink, uint64_t timeout, uint64_t period) noexcept;
    // Microseconds until the first timer (0 when overdue), its sequence in *sequence; kWaitForever if none.
    uint64_t Next(uint32_t* sequence) noexcept;
    // Hands out the first timer if its sequence is still `sequence`; a periodic one goes back in.
    bool Fire(uint32_t sequence, uint64_t* id, uint64_t* value, void** sink, uint64_t* period) noexcept;
    void Delete(uint64_t id, void* sink) noexcept;
    void DeleteAll(void* sink) noexcept;

    bool Empty() const noexcept { return m_heap.empty(); }
    // Without the engine lock: true when no timer was armed at the last change. A timer armed from another
    // thread wakes the engine, whose next look then sees it.
    bool SeemsEmpty() const noexcept { return m_armed.load(std::memory_order_acquire) == 0; }
    size_t Count() const noexcept { return m_heap.size(); }
    uint64_t Now() const noexcept { return m_clock(); }
    // Test hook: the sequence number the next timer gets.
    void SetNextSequence(uint32_t sequence) noexcept { m_nextSequence = sequence == 0 ? 1 : sequence; }

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    struct Node {
        uint64_t due = 0;
        uint64_t id = 0;
        uint64_t value = 0;
        uint64_t period = 0;
        void* sink = nullptr;
        uint32_t sequence = 0;
        uint32_t heapIndex = kNone;
        uint32_t prevOfSink = kNone;  // the sink's timers form a list, so DeleteAll needs no search
        uint32_t nextOfSink = kNone;
    };
    struct Key {
        void* sink;
        uint64_t id;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept {
            return MixBits(reinterpret_cast<uintptr_t>(k.sink) * 31 + k.id);
        }
    };
    struct SinkHash {
        size_t operator()(void* sink) const noexcept { return MixBits(reinterpret_cast<uintptr_t>(sink)); }
    };

    uint32_t TakeSequence() noexcept;
    bool Less(uint32_t a, uint32_t b) const noexcept;
    void Place(size_t pos, uint32_t node) noexcept;
    void SiftUp(size_t pos) noexcept;
    void SiftDown(size_t pos) noexcept;
    void Remove(uint32_t node) noexcept;

    ClockFunction m_clock;
    std::vector<Node> m_nodes;
    std::vector<uint32_t> m_free;
    std::vector<uint32_t> m_heap;
    CFlatMap<Key, uint32_t, KeyHash> m_byKey;
    CFlatMap<void*, uint32_t, SinkHash> m_bySink;  // sink -> first node of its list
    uint32_t m_nextSequence = 1;
    std::atomic<size_t> m_armed{0};  // the heap's size, for SeemsEmpty
};

}  // namespace mabrin
