#pragma once

// The allocation counts of a contender program, kept by the counting malloc of malloc_interposer.h in one
// slot per thread. Sanitizer builds keep the sanitizer's allocator and count nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace peer {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAllocCounted = false;
#else
inline constexpr bool kAllocCounted = true;
#endif

struct alignas(64) AllocSlot {
    std::atomic<uint64_t> count{0};
};
inline AllocSlot g_allocSlots[64];
inline std::atomic<unsigned> g_allocNextSlot{0};

inline void CountAlloc() {
    thread_local AllocSlot* slot =
        &g_allocSlots[g_allocNextSlot.fetch_add(1, std::memory_order_relaxed) % 64];
    slot->count.fetch_add(1, std::memory_order_relaxed);
}

// Allocations of the whole process so far.
inline uint64_t AllocCount() {
    uint64_t sum = 0;
    for (const AllocSlot& s : g_allocSlots) sum += s.count.load(std::memory_order_relaxed);
    return sum;
}

// "allocs/msg 1.00" for a row's note: allocations since `before` per message, or "" when not counted.
inline std::string AllocsPerMessage(uint64_t before, uint64_t messages) {
    if (!kAllocCounted || messages == 0) return "";
    char text[48];
    std::snprintf(text, sizeof text, "allocs/msg %.2f",
                  static_cast<double>(AllocCount() - before) / static_cast<double>(messages));
    return text;
}

}  // namespace peer
