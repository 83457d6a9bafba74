/*
 * Checks the timer manager against virtual time, so no test sleeps and each result can be worked
 * out exactly. The largest test sends the same random operations to the manager and to a simple
 * sorted list, and compares answers and counts after each step. A caller asks Next for the
 * remaining wait and the front timer's sequence number, then passes that number to Fire, which
 * refuses it if another timer has come to the front meanwhile. The remaining tests pin down single
 * rules: wrap of the numbers, stalls, replacement, the record timer and timeout decoding.
 */
#include "engine/timer_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core_fakes.h"
#include "tavrin/sdk/log_line.h"

namespace mabrin {
namespace {

uint64_t g_now = 0;
// Time stands still until a test writes g_now, so manager and model see the same moment within a
// step.
uint64_t VirtualClock() noexcept { return g_now; }

// The plain model the manager must agree with: a list kept sorted by (due, sequence).
struct Model {
    struct Timer {
        uint64_t due, id, value, period;
        void* sink;
        uint32_t sequence;
    };
    std::vector<Timer> timers;
    uint32_t next = 1;

    // Zero is never handed out: UINT32_MAX is followed by 1.
    uint32_t Take() {
        const uint32_t s = next;
        next = s == UINT32_MAX ? 1 : s + 1;
        return s;
    }
    // Timers due at the same moment go by plain number, even across the wrap: with equal due
    // times, number 1 sorts before UINT32_MAX although it was given out later.
    void Sort() {
        std::sort(timers.begin(), timers.end(), [](const Timer& a, const Timer& b) {
            return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
        });
    }
    auto Find(void* sink, uint64_t id) {
        return std::find_if(timers.begin(), timers.end(),
                            [&](const Timer& t) { return t.sink == sink && t.id == id; });
    }
    // A timer is identified by sink and id together. A second one replaces the first and gets a
    // new number, except for kRecordTimerId, where the first stays; that refusal returns before
    // Take, so no number is used up.
    bool Append(uint64_t id, uint64_t value, void* sink, uint64_t timeout, uint64_t period) {
        auto it = Find(sink, id);
        if (it != timers.end()) {
            if (id == kRecordTimerId) return false;
            timers.erase(it);
        }
        timers.push_back({g_now + timeout, id, value, period, sink, Take()});
        Sort();
        return true;
    }
    uint64_t Next(uint32_t* sequence) {
        if (timers.empty()) return kWaitForever;
        *sequence = timers.front().sequence;
        // An overdue timer gives 0; the unsigned subtraction would otherwise wrap to a huge wait.
        // With no timers at all, the sequence argument is left untouched.
        return timers.front().due <= g_now ? 0 : timers.front().due - g_now;
    }
    // Only the front timer's number is accepted. The due time is not checked, so a matching number
    // fires the timer even before it is due.
    bool Fire(uint32_t sequence, Timer* out) {
        if (timers.empty() || timers.front().sequence != sequence) return false;
        *out = timers.front();
        if (out->period == 0) {
            timers.erase(timers.begin());
        } else {
            Timer& t = timers.front();
            // Steps on from the old due time, not from now, but never into the past: due 20,
            // period 10 and now 25 give 30, while now 55 gives 55.
            t.due = std::max(t.due + t.period, g_now);
            // The new number makes the one just fired stale, so repeating the same Fire call does
            // nothing.
            t.sequence = Take();
            Sort();
        }
        return true;
    }
    void Delete(uint64_t id, void* sink) {
        auto it = Find(sink, id);
        if (it != timers.end()) timers.erase(it);
    }
    void DeleteAll(void* sink) {
        std::erase_if(timers, [&](const Timer& t) { return t.sink == sink; });
    }
};

class TimerManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000;
        corefake::manager();
        corefake::lines().Clear();
    }
};

TEST_F(TimerManagerTest, AgreesWithSortedListModelOnRandomOperations) {
    // Only the addresses matter, as identities; the values are never read.
    int sinks[4];
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        std::mt19937_64 rng(seed);
        CTimerManager manager(&VirtualClock);
        Model model;
        // Even seeds start at UINT32_MAX - 50, so the 51 numbers up to the maximum are soon used
        // up; the check after the loop proves that the wrap happened.
        if (seed % 2 == 0) {  // run across the wrap of the sequence numbers
            manager.SetNextSequence(UINT32_MAX - 50);
            model.next = UINT32_MAX - 50;
        }
        uint32_t lastSequence = 0;
        for (int step = 0; step < 20000; ++step) {
            void* sink = &sinks[rng() % 4];
            // Few sinks and ids on purpose, at most 24 pairs, so that replacing and deleting
            // existing timers happens often.
            const uint64_t id = rng() % 8 == 0 ? kRecordTimerId : rng() % 5;
            const uint64_t value = rng();
            switch (rng() % 8) {
                case 0:
                case 1: {
                    const uint64_t timeout = rng() % 3 == 0 ? 0 : rng() % 200;
                    const uint64_t period = id != kRecordTimerId && rng() % 3 == 0 ? 1 + rng() % 50 : 0;
                    ASSERT_EQ(manager.Append(id, value, sink, timeout, period),
                              model.Append(id, value, sink, timeout, period));
                    break;
                }
                case 2:
                    manager.Delete(id, sink);
                    model.Delete(id, sink);
                    break;
                case 3:
                    if (rng() % 10 == 0) {
                        manager.DeleteAll(sink);
                        model.DeleteAll(sink);
                    }
                    break;
                case 4:
                    g_now += rng() % 40;
                    break;
                default: {
                    // Both start at 0, so the comparison also holds when there are no timers and
                    // neither side writes a number.
                    uint32_t a = 0, b = 0;
                    ASSERT_EQ(manager.Next(&a), model.Next(&b)) << "step " << step;
                    ASSERT_EQ(a, b);
                    // Fire with the current sequence, or a stale one that must be ignored.
                    const uint32_t sequence = rng() % 4 == 0 ? lastSequence : a;
                    // Updated only after the choice above, or the stale number would be the
                    // current one. It may still happen to be current; the model decides whether it
                    // fires.
                    lastSequence = a;
                    uint64_t gotId = 0, gotValue = 0, gotPeriod = 0;
                    void* gotSink = nullptr;
                    Model::Timer expected{};
                    const bool fired = model.Fire(sequence, &expected);
                    ASSERT_EQ(manager.Fire(sequence, &gotId, &gotValue, &gotSink, &gotPeriod), fired);
                    if (fired) {
                        EXPECT_EQ(gotId, expected.id);
                        EXPECT_EQ(gotValue, expected.value);
                        EXPECT_EQ(gotSink, expected.sink);
                        EXPECT_EQ(gotPeriod, expected.period);
                    }
                }
            }
            ASSERT_EQ(manager.Count(), model.timers.size()) << "step " << step;
        }
        if (seed % 2 == 0) {
            EXPECT_LT(model.next, UINT32_MAX - 50) << "the wrap was not reached";
        }
    }
}

TEST_F(TimerManagerTest, SequenceSkipsZeroAtWrap) {
    CTimerManager manager(&VirtualClock);
    int sink;
    manager.SetNextSequence(UINT32_MAX);
    // This timer takes UINT32_MAX and the next one takes 1. Their due times differ, so the wrap
    // does not affect which comes first.
    ASSERT_TRUE(manager.Append(1, 0, &sink, 10, 0));
    ASSERT_TRUE(manager.Append(2, 0, &sink, 20, 0));
    uint32_t sequence = 0;
    manager.Next(&sequence);
    EXPECT_EQ(sequence, UINT32_MAX);
    g_now += 30;
    ASSERT_TRUE(manager.Fire(sequence, nullptr, nullptr, nullptr, nullptr));
    manager.Next(&sequence);
    EXPECT_EQ(sequence, 1u);
}

// After a stall of several periods the timer fires for its missed due time and once more at once for all the
// others (never a burst), then counts its period on from there: restarting the period after the late fire
// would lose one more period per stall.
TEST_F(TimerManagerTest, PeriodicTimerAfterAStallCatchesUpOnceThenKeepsItsPeriod) {
    CTimerManager manager(&VirtualClock);
    int sink;
    g_now = 0;
    ASSERT_TRUE(manager.Append(7, 0, &sink, 10000, 10000));
    std::vector<uint64_t> fired;
    while (g_now < 100000) {
        uint32_t sequence = 0;
        const uint64_t wait = manager.Next(&sequence);
        // Jumps straight to the due time and asks again, instead of firing early.
        if (wait > 0) {
            g_now += wait;
            continue;
        }
        ASSERT_TRUE(manager.Fire(sequence, nullptr, nullptr, nullptr, nullptr));
        fired.push_back(g_now);
        // The clock goes from 20000 to 55000 with the timer due at 30000. That fire moves the due
        // time to max(40000, 55000) = 55000, the next one at the same moment moves it to 65000,
        // and the steps of 10000 resume.
        if (fired.size() == 2) g_now += 35000;  // the sink stalls
    }
    EXPECT_EQ(fired, (std::vector<uint64_t>{10000, 20000, 55000, 55000, 65000, 75000, 85000, 95000}));
}

TEST_F(TimerManagerTest, ReplacedOrDeletedTimersNeverFire) {
    CTimerManager manager(&VirtualClock);
    int sinkA, sinkB;
    ASSERT_TRUE(manager.Append(1, 11, &sinkA, 5, 0));
    uint32_t stale = 0;
    manager.Next(&stale);
    ASSERT_TRUE(manager.Append(1, 12, &sinkA, 50, 0));  // same sink and id: replaces
    ASSERT_TRUE(manager.Append(1, 21, &sinkB, 60, 0));  // other sink: kept apart
    ASSERT_TRUE(manager.Append(2, 22, &sinkB, 70, 0));
    EXPECT_EQ(manager.Count(), 3u);
    g_now += 100;
    // The time of the replaced timer is long past, but its number went with it, so the old number
    // matches nothing.
    EXPECT_FALSE(manager.Fire(stale, nullptr, nullptr, nullptr, nullptr));
    manager.DeleteAll(&sinkB);
    uint32_t sequence = 0;
    EXPECT_EQ(manager.Next(&sequence), 0u);
    uint64_t value = 0;
    ASSERT_TRUE(manager.Fire(sequence, nullptr, &value, nullptr, nullptr));
    // Value 12 shows that the replacement survived, not the first timer with 11, and that
    // DeleteAll on the other sink left it alone.
    EXPECT_EQ(value, 12u);
    EXPECT_TRUE(manager.Empty());
    EXPECT_EQ(manager.Next(&sequence), kWaitForever);
}

TEST_F(TimerManagerTest, SecondRecordTimerIsRefusedAndLogged) {
    CTimerManager manager(&VirtualClock);
    int record;
    ASSERT_TRUE(manager.Append(kRecordTimerId, 1, &record, 20000, 0));
    // The log line below carries the refused call's value 0 and timeout 3000, not those of the
    // timer that stays.
    EXPECT_FALSE(manager.Append(kRecordTimerId, 0, &record, 3000, 0));
    EXPECT_EQ(manager.Count(), 1u);
    const auto lines = corefake::lines().Find("append timer: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 5u);
    EXPECT_EQ(lines[0].logger, "CTimerManager");
    std::ostringstream expected;
    expected << "[" << vesksdk::Ptr(&manager) << "] append timer: " << vesksdk::Ptr(&record)
             << ", lparam2: 0, overdue: 3000";
    EXPECT_EQ(lines[0].text, expected.str());
}

TEST(TimeoutDecoding, SignedMillisecondsOrMinusMicroseconds) {
    // A value below 0x80000000 is milliseconds, so 5 gives 5000. With the top bit set it is a
    // negative number of microseconds, so -100 gives 100. The two extremes need 64-bit arithmetic:
    // 0x80000000 has no positive 32-bit signed counterpart, and 0x7FFFFFFF times 1000 does not fit
    // in 32 bits.
    const struct {
        uint32_t timeout;
        uint64_t micros;
    } cases[] = {{5, 5000},
                 {static_cast<uint32_t>(-100), 100},
                 {0x80000000u, 2147483648ull},
                 {0, 0},
                 {0x7FFFFFFF, 2147483647000ull}};
    for (const auto& c : cases) EXPECT_EQ(DecodeTimeout(c.timeout), c.micros) << c.timeout;
}

}  // namespace
}  // namespace mabrin
