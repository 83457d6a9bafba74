/*
 * Checks one-shot waitable timers, whose routine is delivered to the thread that set the timer
 * while it is in an alertable wait. A test arms the timer with a due time from Relative and a
 * Fired as argument, then waits on an event that stays unset. Such a wait can therefore only time
 * out or report that a routine ran, and Fired tells which routine ran, how often and where.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pal/kernel.h"

namespace {

// Passed to SetWaitableTimer by address, so it must stay alive as long as its routine can still be
// called.
struct Fired {
    std::atomic<int> count{0};
    std::atomic<DWORD> thread{0};
};

void OnTimer(void* p, DWORD, DWORD) {
    auto* f = static_cast<Fired*>(p);
    f->thread = GetCurrentThreadId();
    ++f->count;
}

// Takes units of 100 ns and negates them, because a negative due time counts from now and a
// positive one is an absolute time. Relative(15000) gives -15000, which is 1.5 ms ahead.
LARGE_INTEGER Relative(int64_t hundredNs) {
    LARGE_INTEGER due{};
    due.QuadPart = -hundredNs;
    return due;
}

class WaitableTimers : public ::testing::Test {
protected:
    void SetUp() override {
        // TRUE asks for manual reset: a wait that succeeds leaves the timer signalled, so later
        // waits can look at the same signal.
        timer = CreateWaitableTimer(nullptr, TRUE, nullptr);
        // No test sets this event, so a wait on it never ends through its handle.
        never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(timer, nullptr);
    }
    void TearDown() override {
        CloseHandle(timer);
        CloseHandle(never);
    }
    HANDLE timer = nullptr;
    HANDLE never = nullptr;
};

TEST_F(WaitableTimers, RoutineRunsOnTheSettingThreadInAnAlertableWaitOnly) {
    Fired fired;
    const LARGE_INTEGER due = Relative(15000);  // 1.5 ms
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, OnTimer, &fired, FALSE));
    // Non-alertable waits see the signal but never run the routine.
    EXPECT_EQ(WaitForSingleObject(timer, 10000), WAIT_OBJECT_0);
    // The timer is already due here, so these 20 ms would expose a routine that ran without an
    // alertable wait.
    EXPECT_EQ(WaitForSingleObject(never, 20), WAIT_TIMEOUT);
    EXPECT_EQ(fired.count.load(), 0);
    // Another thread's alertable wait does not run it either.
    std::thread other([&] { EXPECT_EQ(WaitForSingleObjectEx(never, 20, TRUE), WAIT_TIMEOUT); });
    other.join();
    EXPECT_EQ(fired.count.load(), 0);
    // The routine has been pending since the timer came due, and the first alertable wait on the
    // setting thread delivers it.
    EXPECT_EQ(WaitForSingleObjectEx(never, 1000, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(fired.count.load(), 1);
    EXPECT_EQ(fired.thread.load(), GetCurrentThreadId());
    EXPECT_EQ(WaitForSingleObjectEx(never, 20, TRUE), WAIT_TIMEOUT);  // ran once
}

TEST_F(WaitableTimers, AFreshWaitRunsTheRoutineWellBeforeTheMargin) {
    Fired fired;
    const LARGE_INTEGER due = Relative(15000);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, OnTimer, &fired, FALSE));
    // Unlike the test above, the alertable wait starts without first waiting for the timer. The
    // return value is what counts: running into the 11 s limit would give WAIT_TIMEOUT.
    EXPECT_EQ(WaitForSingleObjectEx(never, 1000 + 10000, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(fired.count.load(), 1);
}

TEST_F(WaitableTimers, CancelledBeforeDueNeverRuns) {
    Fired fired;
    const LARGE_INTEGER due = Relative(20000000);  // 2 s: cancelled long before, even on a loaded machine
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, OnTimer, &fired, FALSE));
    ASSERT_TRUE(CancelWaitableTimer(timer));
    EXPECT_EQ(WaitForSingleObjectEx(never, 400, TRUE), WAIT_TIMEOUT);
    EXPECT_EQ(fired.count.load(), 0);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
}

TEST_F(WaitableTimers, ASecondSetReplacesTheFirst) {
    Fired first, second;
    const LARGE_INTEGER soon = Relative(10000);
    ASSERT_TRUE(SetWaitableTimer(timer, &soon, 0, OnTimer, &first, FALSE));
    // There is no alertable wait between the two sets, so the first routine cannot run in between,
    // even if its 1 ms has already passed.
    ASSERT_TRUE(SetWaitableTimer(timer, &soon, 0, OnTimer, &second, FALSE));
    EXPECT_EQ(WaitForSingleObjectEx(never, 10000, TRUE), WAIT_IO_COMPLETION);
    // A leftover delivery of the first routine would end this wait early with WAIT_IO_COMPLETION.
    EXPECT_EQ(WaitForSingleObjectEx(never, 50, TRUE), WAIT_TIMEOUT);
    EXPECT_EQ(first.count.load(), 0);
    EXPECT_EQ(second.count.load(), 1);
}

TEST_F(WaitableTimers, SettingResetsTheSignalAndCancelKeepsIt) {
    const LARGE_INTEGER soon = Relative(10000);
    // Without a routine the timer only signals its handle.
    ASSERT_TRUE(SetWaitableTimer(timer, &soon, 0, nullptr, nullptr, FALSE));
    ASSERT_EQ(WaitForSingleObject(timer, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(CancelWaitableTimer(timer));
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);  // a signal that came stays
    const LARGE_INTEGER later = Relative(100000000);          // 10 s
    ASSERT_TRUE(SetWaitableTimer(timer, &later, 0, nullptr, nullptr, FALSE));
    // The new due time is 10 s away, so a timeout here means that setting the timer cleared the
    // old signal.
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(CancelWaitableTimer(timer));
}

TEST_F(WaitableTimers, AbsoluteTimesAndPeriodsGive87) {
    LARGE_INTEGER absolute{};
    // Positive, hence an absolute time, which is refused whatever its value.
    absolute.QuadPart = 133000000000000000;
    const LARGE_INTEGER relative = Relative(10000);
    EXPECT_FALSE(SetWaitableTimer(timer, &absolute, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The due time is a valid one, so the refusal comes from the period of 10.
    EXPECT_FALSE(SetWaitableTimer(timer, &relative, 10, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Named timers are refused at creation, so there is no handle to close.
    EXPECT_EQ(CreateWaitableTimerA(nullptr, TRUE, "named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
