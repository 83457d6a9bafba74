/*
 * Runs the thread calls of pal/kernel.h and checks their results from both sides: through the
 * handle and last error, and through pthread, gettid, getpriority and sched_getscheduler. A
 * started routine gets its data through the void* argument, often a local of the test that it
 * fills in. The test reads that local only after WaitForSingleObject on the thread handle, and
 * that order is what makes plain, non-atomic results readable.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "pal/kernel.h"

namespace {

// Set on the ending thread and read on the test's thread, hence atomic. The test clears it before
// CreateThread, so a true value can only come from an exit that happened later.
std::atomic<bool> g_localDestroyed{false};

struct MarksItsEnd {
    ~MarksItsEnd() { g_localDestroyed = true; }
};
thread_local MarksItsEnd t_marker;

// Lives on the test's stack, so the thread must have ended before the test returns.
struct Started {
    DWORD insideId = 0;
};

DWORD RecordId(void* p) {
    static_cast<Started*>(p)->insideId = GetCurrentThreadId();
    (void)&t_marker;  // makes the thread-local live, so its destructor runs at thread exit
    return 0;
}

TEST(Threads, IdMatchesInsideAndHandleIsSignalledAfterThreadLocals) {
    Started started;
    DWORD id = 0;
    g_localDestroyed = false;
    HANDLE h = CreateThread(nullptr, 0, RecordId, &started, 0, &id);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    // CreateThread reported id to the creator, while RecordId stored what the thread itself saw;
    // both must name the same thread.
    EXPECT_EQ(id, started.insideId);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_TRUE(g_localDestroyed.load());  // signalled only once nothing of the thread can run
    // The handle is still open here, but an ended thread has no later wait in which an APC could
    // run, so queueing is refused.
    EXPECT_FALSE(QueueUserAPC([](ULONG_PTR) {}, h, 0));
    EXPECT_TRUE(CloseHandle(h));
    // Thread ids are the kernel's own tids. PriorityTable depends on this when it hands id to
    // sched_getscheduler and getpriority.
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
}

TEST(Threads, UnservedCreateFlagsGive87) {
    Started started;
    EXPECT_EQ(CreateThread(nullptr, 0, RecordId, &started, 0x4 /* suspended */, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

DWORD WaitForStop(void* p) {
    WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
    return 0;
}

// The worker stays parked on the stop event, so it is alive while its priority is changed and read
// from outside.
TEST(Threads, PriorityTable) {
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, WaitForStop, stop, 0, &id);
    ASSERT_NE(h, nullptr);
    // A row with raises set may either succeed or be refused, depending on the privileges of the
    // run. The nice value of the idle row is not compared, since that row is checked by its
    // scheduling policy.
    struct Case {
        int priority;
        int nice;
        bool raises;
    };
    // Rows are applied in order to the same thread. The last one follows the idle row to show that
    // the thread returns from SCHED_IDLE to SCHED_OTHER with nice 0.
    const Case cases[] = {
        {THREAD_PRIORITY_LOWEST, 10, false},  {THREAD_PRIORITY_BELOW_NORMAL, 5, false},
        {THREAD_PRIORITY_NORMAL, 0, false},   {THREAD_PRIORITY_ABOVE_NORMAL, -5, true},
        {THREAD_PRIORITY_HIGHEST, -10, true}, {THREAD_PRIORITY_TIME_CRITICAL, -20, true},
        {THREAD_PRIORITY_IDLE, 0, false},     {THREAD_PRIORITY_NORMAL, 0, false},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        const BOOL ok = SetThreadPriority(h, c.priority);
        if (!ok) {
            // Raising without the privilege is refused by the kernel.
            EXPECT_TRUE(c.raises) << c.priority;
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.priority;
            continue;
        }
        if (c.priority == THREAD_PRIORITY_IDLE) {
            EXPECT_EQ(sched_getscheduler(static_cast<pid_t>(id)), SCHED_IDLE);
        } else {
            EXPECT_EQ(sched_getscheduler(static_cast<pid_t>(id)), SCHED_OTHER) << c.priority;
            EXPECT_EQ(getpriority(PRIO_PROCESS, id), c.nice) << c.priority;
        }
    }
    // 3 and -3 lie just outside the ordinary range of -2 to 2, and none of the four equals the
    // idle or time-critical value.
    for (int bad : {4, -3, 3, 100}) {
        EXPECT_FALSE(SetThreadPriority(h, bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The worker waits without a time limit, so the event has to be set before its handle can
    // become signalled.
    SetEvent(stop);
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    CloseHandle(h);
    CloseHandle(stop);
}

DWORD NameItself(void* p) {
    auto* out = static_cast<std::string*>(p);
    pal::SetThreadName("FrameMessagePump.3.0x7f00dead");
    char full[64];
    // The returned length leaves out the terminator: 29 for this name.
    EXPECT_EQ(pal::GetThreadName(full, sizeof full), std::strlen("FrameMessagePump.3.0x7f00dead"));
    // Linux keeps at most 15 bytes of a thread name plus the terminator, so 16 bytes hold it
    // whole.
    char os[16];
    pthread_getname_np(pthread_self(), os, sizeof os);
    *out = std::string(full) + "|" + os;
    return 0;
}

TEST(Threads, NamesKeepTheirFullFormAndTheOsGetsAShortOne) {
    std::string names;
    HANDLE h = CreateThread(nullptr, 0, NameItself, &names, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    // The 29-byte name is shortened to its first nine bytes, a tilde and its last five: 9 + 1 + 5
    // = 15. Keeping the tail leaves names that differ only at the end distinguishable.
    EXPECT_EQ(names, "FrameMessagePump.3.0x7f00dead|FrameMess~0dead");
    CloseHandle(h);
}

DWORD NameItselfTwice(void* p) {
    auto* out = static_cast<std::string*>(p);
    // The second argument supplies the OS name separately. Its 21 bytes are simply cut after
    // "pool.fixed.0123", with no tilde, while the full name comes from the first argument.
    pal::SetThreadName("CThreadPool(fixed).pool.12345", "pool.fixed.0123456789");
    char full[64];
    pal::GetThreadName(full, sizeof full);
    char os[16];
    pthread_getname_np(pthread_self(), os, sizeof os);
    *out = std::string(full) + "|" + os;
    return 0;
}

TEST(Threads, AGivenOsNameIsCutToItsFirstFifteenBytes) {
    std::string names;
    HANDLE h = CreateThread(nullptr, 0, NameItselfTwice, &names, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(names, "CThreadPool(fixed).pool.12345|pool.fixed.0123");
    CloseHandle(h);
}

}  // namespace
