#include "tavrin/sdk/rate_window.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tavrin/sdk/clock.h"

namespace {

using vesksdk::CRateWindow;

uint64_t g_now = 0;
uint64_t FakeClock() noexcept { return g_now; }
// One tick of a window of 20 ms slots.
constexpr uint64_t kTick = 20000;

TEST(RateWindow, BytesLeaveTheWindowAfterItsLength) {
    g_now = 1000 * kTick + 5;
    CRateWindow window(50, 20, &FakeClock);
    window.Add(1000, false);
    window.Add(7, true);
    EXPECT_EQ(window.Get(false), 1000u);
    EXPECT_EQ(window.Get(true), 1007u);

    g_now += kTick;  // the next tick clears what was pending
    EXPECT_EQ(window.Get(true), 1000u);
    window.Add(3, true);
    window.Add(500, false);
    g_now += 48 * kTick;  // 49 ticks after the first bytes
    EXPECT_EQ(window.Get(false), 1500u);
    EXPECT_EQ(window.Get(true), 1500u);
    g_now += kTick;  // 50: the first 1000 are gone, the 500 stay
    EXPECT_EQ(window.Get(false), 500u);
    g_now += 60 * kTick;  // a jump past the whole window
    EXPECT_EQ(window.Get(false), 0u);

    // Straight from a tick to the one 50 later, with no read between.
    CRateWindow jump(50, 20, &FakeClock);
    jump.Add(1000, false);
    g_now += 50 * kTick;
    EXPECT_EQ(jump.Get(false), 0u);
}

TEST(Clock, MicrosecondsNeverGoBackAcrossThreads) {
    EXPECT_EQ(vesksdk::InitPerformanceFrequency(), 1000000u);
    uint64_t now = 0;
    EXPECT_EQ(vesksdk::QueryMicroseconds(&now), 1000000u);
    // A value read after another thread's read (ordered by the handshake) is never smaller.
    std::atomic<uint64_t> last{0};
    std::atomic<int> turn{0};
    constexpr int kRounds = 2000;
    auto player = [&](int me) {
        for (int i = 0; i < kRounds; ++i) {
            while (turn.load(std::memory_order_acquire) % 2 != me) std::this_thread::yield();
            const uint64_t t = vesksdk::GetMicroseconds();
            EXPECT_GE(t, last.load(std::memory_order_relaxed));
            last.store(t, std::memory_order_relaxed);
            turn.fetch_add(1, std::memory_order_release);
        }
    };
    std::thread a(player, 0), b(player, 1);
    a.join();
    b.join();
}

TEST(Clock, SystemTimeIsRealtimeSince1601) {
    auto realtimeMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    };
    const uint64_t before = realtimeMs() + 11644473600000ull;
    uint64_t ms = 0;
    vesksdk::GetSystemTimeMs(&ms);
    const uint64_t after = realtimeMs() + 11644473600000ull;
    EXPECT_LE(before, ms);
    EXPECT_LE(ms, after);
}

}  // namespace
