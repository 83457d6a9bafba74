/*
 * Checks events, address waits and APCs, mostly by the return value of a wait. A timeout of 0
 * probes a state without sleeping, while long timeouts limit how long a failure can take. APC
 * tests collect values through Record into the vector that t_ran names on the running thread. That
 * pointer has to be set on the waiting thread before its first alertable wait and cleared before
 * the vector goes away.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pal/kernel.h"

namespace {

// With manual false, a successful wait consumes the signal; with true it stays until ResetEvent.
HANDLE NewEvent(bool manual, bool initial) {
    HANDLE h = CreateEventA(nullptr, manual, initial, nullptr);
    EXPECT_NE(h, nullptr);
    return h;
}

// Polls until pred holds or ten seconds pass.
template <class Pred>
bool Eventually(Pred pred) {
    // The predicate is evaluated once more after the loop, so it must give the same answer when
    // asked again. Sleeps can overrun, which makes ten seconds the least time before giving up.
    for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
}

TEST(Events, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
    std::array<HANDLE, 3> h{NewEvent(false, false), NewEvent(false, true), NewEvent(false, true)};
    // Event 0 is unset and 1 and 2 are set, so the result is index 1. The probes below show that
    // event 2 kept its signal.
    EXPECT_EQ(WaitForMultipleObjectsEx(3, h.data(), FALSE, 0, FALSE), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(h[1], 0), WAIT_TIMEOUT);   // consumed
    EXPECT_EQ(WaitForSingleObject(h[2], 0), WAIT_OBJECT_0);  // untouched until now
    EXPECT_EQ(WaitForSingleObject(h[2], 0), WAIT_TIMEOUT);
    for (HANDLE e : h) EXPECT_TRUE(CloseHandle(e));
}

TEST(Events, ManualResetStaysSetAndRepeatedSetsAreOneSignal) {
    HANDLE manual = NewEvent(true, false);
    HANDLE autoEvent = NewEvent(false, false);
    ASSERT_TRUE(SetEvent(manual));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    ASSERT_TRUE(SetEvent(autoEvent));
    // Nobody waited between the two sets, and an event holds one signal rather than a count, so
    // only one wait can succeed.
    ASSERT_TRUE(SetEvent(autoEvent));
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
    CloseHandle(manual);
    CloseHandle(autoEvent);
}

TEST(Events, OneSetWakesExactlyOneWaiter) {
    HANDLE e = NewEvent(false, false);
    std::atomic<int> woken{0};
    auto waiter = [&] {
        if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) ++woken;
    };
    std::thread a(waiter), b(waiter);
    // This may come before either thread has begun to wait. The signal is then kept for the first
    // one that does, so the test needs no handshake.
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(Eventually([&] { return woken.load() >= 1; }));
    // Gives a wrongly released second waiter time to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(woken.load(), 1);
    // Releases the remaining waiter; without it one of the joins would never return.
    ASSERT_TRUE(SetEvent(e));
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    CloseHandle(e);
}

TEST(Waits, UnservedFormsGive87) {
    // One more than the 64 handles a wait accepts. The message-aware wait accepts only 63, because
    // the message queue takes one place.
    std::vector<HANDLE> many(65);
    for (HANDLE& h : many) h = NewEvent(true, false);
    struct Case {
        const char* what;
        DWORD result;
    };
    // The calls run while this table is built, so the last error belonging to a single row is gone
    // by the time the loop looks at it.
    const Case cases[] = {
        {"65 handles", WaitForMultipleObjectsEx(65, many.data(), FALSE, 0, FALSE)},
        {"no handles", WaitForMultipleObjectsEx(0, many.data(), FALSE, 0, FALSE)},
        {"wait all", WaitForMultipleObjectsEx(2, many.data(), TRUE, 0, FALSE)},
        {"64 handles message-aware", MsgWaitForMultipleObjectsEx(64, many.data(), 0, QS_ALLINPUT, 0)},
        {"message-aware wait all", MsgWaitForMultipleObjectsEx(1, many.data(), 0, QS_ALLINPUT, MWMO_WAITALL)},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.result, WAIT_FAILED) << c.what;
    }
    // One refused call is repeated with the error cleared first, so that the code read next
    // belongs to it.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjectsEx(65, many.data(), FALSE, 0, FALSE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The largest accepted counts get as far as a normal timeout, which places the limits at
    // exactly 64 and 63.
    EXPECT_EQ(WaitForMultipleObjectsEx(64, many.data(), FALSE, 0, FALSE), WAIT_TIMEOUT);
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(63, many.data(), 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
    for (HANDLE h : many) CloseHandle(h);
}

TEST(Waits, ClosingAHandleDoesNotDisturbAWaitOnIt) {
    HANDLE e = NewEvent(false, false);
    HANDLE copy = nullptr;
    ASSERT_TRUE(
        DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    std::atomic<bool> waiting{false};
    // Not atomic: the waiter writes it and the test reads it only after the join.
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
        waiting = true;
        result = WaitForSingleObject(e, INFINITE);
    });
    ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
    // The flag is raised just before the wait begins, so this pause gives the thread time to be
    // really asleep when the handle is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(CloseHandle(e));
    ASSERT_TRUE(SetEvent(copy));  // the object lives on behind the other handle
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    CloseHandle(copy);
}

// ---- APCs ----

thread_local std::vector<ULONG_PTR>* t_ran = nullptr;

// Runs on the thread whose wait delivers the APC and does nothing where t_ran is null.
void Record(ULONG_PTR v) {
    if (t_ran != nullptr) t_ran->push_back(v);
}

TEST(AddressWaits, ReturnAtOnceOnAChangedValueTimeOutOrRefuse) {
    alignas(8) uint32_t word = 5;
    uint32_t other = 6;
    EXPECT_TRUE(WaitOnAddress(&word, &other, sizeof(word), INFINITE));  // differs: no sleep
    uint32_t same = 5;
    // The values match, so the call sleeps until its 20 ms are over and reports that as FALSE.
    EXPECT_FALSE(WaitOnAddress(&word, &same, sizeof(word), 20));
    EXPECT_EQ(GetLastError(), 1460u);
    alignas(8) uint64_t wide = 0;
    for (size_t size : {size_t{1}, size_t{2}, size_t{8}}) {
        SetLastError(0);
        // Comparing wide with itself can never show a difference, so a size that was served would
        // end as a timeout. The invalid-parameter code proves that the size was refused instead.
        EXPECT_FALSE(WaitOnAddress(&wide, &wide, size, 0)) << size;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << size;
    }
}

TEST(AddressWaits, AWakeEndsTheSleepOfEveryWaiter) {
    std::atomic<uint32_t> word{0};
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // Bounded, so a lost wake fails the test instead of hanging it.
            uint32_t zero = 0;
            bool timedOut = false;
            // A return from WaitOnAddress does not prove that the value changed, so the word is
            // read again each time. A thread that starts late sees 1 and skips the sleep.
            while (word.load() == 0 && !timedOut)
                timedOut = !WaitOnAddress(&word, &zero, sizeof(zero), 10000);
            if (!timedOut) ++woken;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The store has to come before the wake. A thread about to sleep then finds 1 instead of 0 and
    // returns; the other way round, it could fall asleep after the only wake.
    word = 1;
    WakeByAddressAll(&word);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
}

TEST(Apcs, ManyProducersRunOnTheWaiterInOrderPerProducer) {
    constexpr int kProducers = 4;
    constexpr ULONG_PTR kPerProducer = 10000;
    HANDLE never = NewEvent(true, false);
    HANDLE target = nullptr;
    std::atomic<bool> ready{false};
    std::vector<ULONG_PTR> ran;
    bool allCompletions = true;
    std::thread waiter([&] {
        // GetCurrentThread gives a pseudo handle that means whichever thread uses it. The waiter
        // must duplicate it itself to get a handle by which the producers can reach it.
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &target, 0, FALSE, 0);
        t_ran = &ran;
        // Raised last, so whoever sees it also sees the finished target handle, and t_ran is
        // already in place.
        ready = true;
        // One wait can run many queued APCs, so the loop counts recorded values, 40,000 in all,
        // and not returns. The vector needs no lock because only this thread appends to it.
        while (ran.size() < kProducers * kPerProducer) {
            if (WaitForSingleObjectEx(never, 10000, TRUE) != WAIT_IO_COMPLETION) allCompletions = false;
        }
        t_ran = nullptr;
    });
    ASSERT_TRUE(Eventually([&] { return ready.load(); }));
    std::vector<std::thread> producers;
    for (ULONG_PTR p = 0; p < kProducers; ++p) {
        // p is captured by value because the loop goes on changing it. The queued number holds the
        // producer in the upper 32 bits and the item in the lower: producer 2, item 5 becomes
        // 0x200000005.
        producers.emplace_back([&, p] {
            for (ULONG_PTR i = 0; i < kPerProducer; ++i)
                EXPECT_TRUE(QueueUserAPC(Record, target, (p << 32) | i));
        });
    }
    for (auto& t : producers) t.join();
    waiter.join();
    EXPECT_TRUE(allCompletions);
    ASSERT_EQ(ran.size(), kProducers * kPerProducer);
    std::array<ULONG_PTR, kProducers> next{};
    // next[p] is the item number expected from producer p, so a lost, repeated or reordered item
    // fails. Order between different producers is left open.
    for (ULONG_PTR v : ran) {
        const ULONG_PTR p = v >> 32;
        ASSERT_LT(p, kProducers);
        ASSERT_EQ(v & 0xFFFFFFFFu, next[p]) << "producer " << p << " out of order";
        ++next[p];
    }
    CloseHandle(target);
    CloseHandle(never);
}

TEST(Apcs, OnlyAlertableWaitsRunThemAndASignalWinsOverThem) {
    std::vector<ULONG_PTR> ran;
    t_ran = &ran;
    HANDLE e = NewEvent(false, false);
    ASSERT_TRUE(QueueUserAPC(Record, GetCurrentThread(), 7));
    // The APC has been queued to this very thread, yet plain waits only time out and leave it
    // pending.
    EXPECT_EQ(WaitForSingleObject(e, 30), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObjectEx(e, 0, FALSE), WAIT_TIMEOUT);
    EXPECT_TRUE(ran.empty());

    ASSERT_TRUE(SetEvent(e));
    // Both a signal and an APC are ready. The wait takes the signal and leaves the APC, which the
    // next alertable wait runs.
    EXPECT_EQ(WaitForSingleObjectEx(e, 0, TRUE), WAIT_OBJECT_0);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(WaitForSingleObjectEx(e, 1000, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(ran, std::vector<ULONG_PTR>{7});
    // Signal and APC have each been used up by now, so nothing is left to end the wait.
    EXPECT_EQ(WaitForSingleObjectEx(e, 0, TRUE), WAIT_TIMEOUT);
    t_ran = nullptr;
    CloseHandle(e);
}

// Queues its follow-up from inside a running APC, to the same thread.
void QueueAnother(ULONG_PTR v) {
    Record(v);
    QueueUserAPC(Record, GetCurrentThread(), v + 1);
}

TEST(Apcs, ABatchRunsOnlyWhatWasQueuedWhenItStarted) {
    std::vector<ULONG_PTR> ran;
    t_ran = &ran;
    HANDLE e = NewEvent(false, false);
    ASSERT_TRUE(QueueUserAPC(QueueAnother, GetCurrentThread(), 1));
    // The batch runs value 1, which queues value 2. That one waits for the next alertable wait; if
    // a batch also took new arrivals, an APC that requeues itself could keep a wait from ever
    // returning.
    EXPECT_EQ(WaitForSingleObjectEx(e, 0, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(ran, std::vector<ULONG_PTR>{1});
    EXPECT_EQ(WaitForSingleObjectEx(e, 0, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(ran, (std::vector<ULONG_PTR>{1, 2}));
    t_ran = nullptr;
    CloseHandle(e);
}

// The counter's address travels as the APC's integer argument, so the counter must outlive every
// queued call.
void Count(ULONG_PTR p) { reinterpret_cast<std::atomic<int>*>(p)->fetch_add(1); }

// Aims at the gap between the waiter announcing a round and falling asleep. An APC that lands
// there must still end the wait, and 500 rounds vary the timing.
TEST(Apcs, AnApcQueuedJustBeforeTheSleepWakesIt) {
    constexpr int kRounds = 500;
    HANDLE never = NewEvent(true, false);
    HANDLE target = nullptr;
    std::atomic<int> round{0};
    std::atomic<int> ran{0};
    std::atomic<int> wrong{0};
    std::thread waiter([&] {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &target, 0, FALSE, 0);
        for (int i = 1; i <= kRounds; ++i) {
            // The first store also publishes target, which the producer reads only after seeing
            // round 1.
            round = i;  // the producer queues as soon as it sees this
            if (WaitForSingleObjectEx(never, 20000, TRUE) != WAIT_IO_COMPLETION) ++wrong;
        }
    });
    // Runs in step with the waiter: the next APC is queued only after the previous one has run, so
    // each wait has exactly one to deliver.
    for (int i = 1; i <= kRounds; ++i) {
        while (round.load() < i) std::this_thread::yield();
        ASSERT_TRUE(QueueUserAPC(Count, target, reinterpret_cast<ULONG_PTR>(&ran)));
        while (ran.load() < i) std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ran.load(), kRounds);
    CloseHandle(target);
    CloseHandle(never);
}

TEST(Apcs, AnEndedThreadTakesNoApcAndItsHandleIsSignalled) {
    HANDLE target = nullptr;
    std::thread t([&] {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &target, 0, FALSE, 0);
    });
    // After the join the thread has ended, but the duplicated handle still refers to it and can be
    // waited on.
    t.join();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(WaitForSingleObject(target, 10000), WAIT_OBJECT_0);
    std::atomic<int> ran{0};
    // The thread was started by std::thread, not CreateThread, and the refusal holds for it as
    // well.
    EXPECT_FALSE(QueueUserAPC(Count, target, reinterpret_cast<ULONG_PTR>(&ran)));
    EXPECT_TRUE(CloseHandle(target));
}

}  // namespace
