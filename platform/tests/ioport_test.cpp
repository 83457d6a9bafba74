/*
 * Checks completion ports by feeding packets in and looking at what a waiter takes out. Packets
 * come from direct posts or from a handle wait set with pal::WaitOnPort, and leave through the
 * GetQueued calls, whose last error tells a time-out, an APC, a closed port and a refusal apart.
 * Many threads may post, but a port admits one waiter at a time. Infinite waits are used just
 * where a packet or an APC is already pending; the other waits are bounded, so a lost wake shows
 * up as a failed check.
 */
#include "pal/ioport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pal/kernel.h"

namespace {

// INVALID_HANDLE_VALUE with no existing port asks for a new port tied to no file. The check is an
// EXPECT because the ASSERT macros need a function that returns void.
HANDLE NewPort() {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    EXPECT_NE(port, nullptr);
    return port;
}

TEST(Port, BatchesKeepFifoOrderAndEveryField) {
    HANDLE port = NewPort();
    std::vector<OVERLAPPED> ovs(20);
    for (DWORD i = 0; i < 20; ++i) {
        // The three fields differ per packet so that a mix-up shows: packet 7 carries 21 bytes,
        // key 107 and a null OVERLAPPED, which must arrive as an ordinary entry and not be
        // dropped.
        ASSERT_TRUE(PostQueuedCompletionStatus(port, i * 3, 100 + i, i == 7 ? nullptr : &ovs[i]));
    }
    OVERLAPPED_ENTRY e[16];
    ULONG got = 0;
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 16, &got, 0, FALSE));
    ASSERT_EQ(got, 16u);
    ULONG got2 = 0;
    OVERLAPPED_ENTRY rest[16];
    // The first call is capped at 16 entries, so 20 - 16 = 4 remain. A time-out of 0 is enough
    // because the packets are queued already.
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, rest, 16, &got2, 0, FALSE));
    ASSERT_EQ(got2, 4u);
    for (DWORD i = 0; i < 20; ++i) {
        const OVERLAPPED_ENTRY& x = i < 16 ? e[i] : rest[i - 16];
        EXPECT_EQ(x.lpCompletionKey, 100 + i);
        EXPECT_EQ(x.lpOverlapped, i == 7 ? nullptr : &ovs[i]);
        EXPECT_EQ(x.dwNumberOfBytesTransferred, i * 3);
    }
    CloseHandle(port);
}

TEST(Port, EmptyTimesOutAndBadArgumentsAreRefused) {
    HANDLE port = NewPort();
    OVERLAPPED_ENTRY e[1];
    // Starts at 9 so that the zero checked below proves the call writes the count on a time-out
    // too.
    ULONG got = 9;
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 1, &got, 20, FALSE));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 0, &got, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The single form: FALSE and no request block on a time-out.
    DWORD bytes = 1;
    ULONG_PTR key = 1;
    // A non-null start value, never dereferenced. The null checked below must therefore have been
    // written by the call.
    OVERLAPPED* ov = reinterpret_cast<OVERLAPPED*>(&bytes);
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(ov, nullptr);

    // No call here returned this value, so the post has to fail with an error instead of reaching
    // a port.
    HANDLE fake = reinterpret_cast<HANDLE>(uintptr_t{0x1234567800000040});
    EXPECT_FALSE(PostQueuedCompletionStatus(fake, 0, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(port);
}

// The argument is the address of the caller's int. A plain int is enough: a user APC runs on the
// thread it was queued to, and that same thread reads the counter.
void CountApc(ULONG_PTR p) { ++*reinterpret_cast<int*>(p); }

TEST(Port, QueuedApcEndsAnAlertableWaitOnly) {
    HANDLE port = NewPort();
    int ran = 0;
    ASSERT_TRUE(QueueUserAPC(&CountApc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&ran)));
    OVERLAPPED_ENTRY e[4];
    ULONG got = 0;
    // This wait is not alertable, so the pending APC neither runs nor shortens it, and the full 10
    // ms pass.
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 4, &got, 10, FALSE));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(ran, 0);
    // Alertable now: the APC queued before runs inside the call and ends it, with no packet
    // needed.
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 4, &got, INFINITE, TRUE));
    EXPECT_EQ(GetLastError(), WAIT_IO_COMPLETION);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(got, 0u);

    // Entries go before APCs.
    ASSERT_TRUE(QueueUserAPC(&CountApc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&ran)));
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 5, nullptr));
    // A packet and an APC are both pending. The packet is returned and the APC stays queued, so
    // ran is still 1 until the next alertable call raises it to 2.
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 4, &got, INFINITE, TRUE));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 4, &got, INFINITE, TRUE));
    EXPECT_EQ(ran, 2);
    CloseHandle(port);
}

TEST(Port, AnApcFromAnotherThreadWakesASleepingWaiter) {
    HANDLE port = NewPort();
    HANDLE self = nullptr;
    // GetCurrentThread returns a pseudo-handle that means whichever thread uses it. Inside t it
    // would name t itself, so the waiter needs a real handle to hand over.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    int ran = 0;
    std::thread t([&] {
        // Gives the main thread time to fall asleep in the port, so the APC has to wake it and is
        // not found pending on entry.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        QueueUserAPC(&CountApc, self, reinterpret_cast<ULONG_PTR>(&ran));
    });
    OVERLAPPED_ENTRY e[4];
    ULONG got = 0;
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 4, &got, 10000, TRUE));
    EXPECT_EQ(GetLastError(), WAIT_IO_COMPLETION);
    EXPECT_EQ(ran, 1);
    t.join();
    CloseHandle(self);
    CloseHandle(port);
}

TEST(Port, ClosingFreesABlockedWaiterAndASecondWaiterIsRefused) {
    HANDLE port = NewPort();
    std::atomic<bool> inside{false};
    DWORD error = 0;
    BOOL result = TRUE;
    std::thread waiter([&] {
        OVERLAPPED_ENTRY e[1];
        ULONG got = 0;
        // Set before the call, so it says just that the waiter is about to enter. That is why the
        // probe below has to try more than once.
        inside = true;
        do {  // the probe below may hold the port for an instant
            result = GetQueuedCompletionStatusEx(port, e, 1, &got, 20000, FALSE);
            error = GetLastError();
        } while (!result && error == ERROR_INVALID_PARAMETER);
    });
    while (!inside) std::this_thread::yield();
    // The first waiter holds the port until it returns; a second one is refused meanwhile.
    OVERLAPPED_ENTRY e[1];
    ULONG got = 0;
    bool refused = false;
    // A probe that gets in ahead of the waiter ends with WAIT_TIMEOUT and is repeated after 1 ms;
    // the time-out of 0 keeps it from blocking. The refusal ends the loop.
    for (int i = 0; i < 2000 && !refused; ++i) {
        if (!GetQueuedCompletionStatusEx(port, e, 1, &got, 0, FALSE) &&
            GetLastError() == ERROR_INVALID_PARAMETER) {
            refused = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_TRUE(refused);
    // The close must end the blocked wait long before its 20 seconds are over. The join comes next
    // because result and error are plain variables written by the waiter.
    CloseHandle(port);
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(error, ERROR_ABANDONED_WAIT_0);
}

TEST(Port, ManyProducersLoseNothing) {
    HANDLE port = NewPort();
    constexpr int kProducers = 8;
    constexpr int kEach = 100000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([port, p] {
            for (int i = 0; i < kEach; ++i)
                PostQueuedCompletionStatus(port, static_cast<DWORD>(i), p + 1, nullptr);
        });
    }
    // Keys run from 1 to 8, so there are nine slots and slot 0 stays unused.
    std::vector<int> next(kProducers + 1, 0);
    long total = 0;
    bool ordered = true;
    OVERLAPPED_ENTRY e[16];
    while (total < long{kProducers} * kEach) {
        ULONG got = 0;
        // After 10 seconds without a packet the loop gives up, so a lost packet ends in a wrong
        // total below and not in a hang.
        if (!GetQueuedCompletionStatusEx(port, e, 16, &got, 10000, FALSE)) break;
        for (ULONG i = 0; i < got; ++i) {
            const auto key = e[i].lpCompletionKey;
            // The byte count carries the producer's own sequence number. If packet 2 of key 3 came
            // before packet 1, next[3] would be 1, the comparison would fail and ordered would
            // stay false.
            ordered = ordered && e[i].dwNumberOfBytesTransferred == static_cast<DWORD>(next[key]);
            ++next[key];
        }
        total += got;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(total, long{kProducers} * kEach);
    EXPECT_TRUE(ordered);  // FIFO per producer
    OVERLAPPED_ENTRY extra[1];
    ULONG got = 0;
    // All 800000 packets are accounted for, so one more would be a duplicate.
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, extra, 1, &got, 0, FALSE));
    CloseHandle(port);
}

TEST(Port, PostsRacingTheWaiterGoingToSleepAreNeverLost) {
    HANDLE port = NewPort();
    constexpr int kRounds = 2000;
    std::atomic<int> turn{0};
    std::thread poster([&] {
        for (int i = 0; i < kRounds; ++i) {
            while (turn.load() != i) std::this_thread::yield();
            // Rounds 1, 4, 7 and so on give up the processor first, so that posts land at
            // different moments of the waiter's way into sleep.
            if (i % 3 == 1) std::this_thread::yield();
            PostQueuedCompletionStatus(port, 0, static_cast<ULONG_PTR>(i + 1), nullptr);
        }
    });
    int received = 0;
    for (int i = 0; i < kRounds; ++i) {
        // Releases the poster for this round right before the wait, which makes the post race with
        // the waiter going to sleep.
        turn.store(i);
        OVERLAPPED_ENTRY e[1];
        ULONG got = 0;
        if (!GetQueuedCompletionStatusEx(port, e, 1, &got, 10000, FALSE)) break;
        received += static_cast<int>(got);
    }
    poster.join();
    EXPECT_EQ(received, kRounds);
    CloseHandle(port);
}

TEST(Port, AWakeCostsAtMostOneEventfdWriteAndIdleCostsNone) {
    HANDLE port = NewPort();
    std::atomic<int> waits{0};
    std::atomic<int> received{0};
    constexpr int kBurst = 200;
    std::thread waiter([&] {
        OVERLAPPED_ENTRY e[16];
        while (received < kBurst) {
            ULONG got = 0;
            // Counted before each call, which makes it the upper bound for wake writes. Taking 200
            // packets at 16 a call needs at least 13 calls, while a write per packet would give
            // 200.
            ++waits;
            if (!GetQueuedCompletionStatusEx(port, e, 16, &got, 10000, FALSE)) break;
            received += static_cast<int>(got);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it fall asleep
    // The counter is not reset here, so the test compares differences.
    const uint64_t before = pal::GetIoCounters().portWakeWrites;
    for (int i = 0; i < kBurst; ++i) PostQueuedCompletionStatus(port, 0, 1, nullptr);
    waiter.join();
    const uint64_t writes = pal::GetIoCounters().portWakeWrites - before;
    EXPECT_EQ(received, kBurst);
    EXPECT_GE(writes, 1u);
    EXPECT_LE(writes, static_cast<uint64_t>(waits.load()));  // one per sleep at most, never one per packet

    // An idle waiter sleeps through its whole time-out without a wake write.
    const uint64_t idle = pal::GetIoCounters().portWakeWrites;
    OVERLAPPED_ENTRY e[1];
    ULONG got = 0;
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 1, &got, 1000, FALSE));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(pal::GetIoCounters().portWakeWrites, idle);
    CloseHandle(port);
}

TEST(PortWait, AHandleWaitFiresOnceAndConsumesAnAutoResetEvent) {
    HANDLE port = NewPort();
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED ov{};
    // Ties the event to the port: its signal is to arrive as a packet with key 42 and this
    // OVERLAPPED.
    ASSERT_TRUE(pal::WaitOnPort(port, ev, 42, &ov));
    OVERLAPPED_ENTRY e[2];
    ULONG got = 0;
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 2, &got, 30, FALSE));  // not before the signal
    ASSERT_TRUE(SetEvent(ev));
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 2, &got, 10000, FALSE));
    ASSERT_EQ(got, 1u);
    EXPECT_EQ(e[0].lpCompletionKey, 42u);
    EXPECT_EQ(e[0].lpOverlapped, &ov);
    EXPECT_EQ(e[0].Internal, 0u);
    // The event is auto-reset, so the port's wait used up the signal and a second wait finds
    // nothing.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);  // consumed by the port's wait
    EXPECT_FALSE(pal::CancelWaitOnPort(port, &ov));       // fired already
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    // The wait has fired and is gone, so this second signal must not produce another packet.
    ASSERT_TRUE(SetEvent(ev));
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 2, &got, 30, FALSE));  // one-shot
    CloseHandle(ev);
    CloseHandle(port);
}

TEST(PortWait, ACancelledWaitEndsWithOne995) {
    HANDLE port = NewPort();
    // Manual-reset, so the later signal stays set and a wait that had survived the cancel would
    // still see it.
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ASSERT_TRUE(pal::WaitOnPort(port, ev, 7, &ov));
    ASSERT_TRUE(pal::CancelWaitOnPort(port, &ov));
    ASSERT_TRUE(SetEvent(ev));
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* out = nullptr;
    // FALSE with a non-null OVERLAPPED means that a packet was taken and its request failed. On a
    // time-out the pointer is null instead.
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &out, 10000));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(out, &ov);
    EXPECT_EQ(key, 7u);
    OVERLAPPED_ENTRY e[2];
    ULONG got = 0;
    // The signal set after the cancel must not add a second completion for the same request.
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 2, &got, 30, FALSE));
    CloseHandle(ev);
    CloseHandle(port);
}

}  // namespace
