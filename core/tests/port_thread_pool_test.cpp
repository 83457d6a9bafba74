// The fixed and the self-sizing pool: thread choice, queues, idle threads, timers and a stuck thread at the
// pool's end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "pal/errors.h"
#include "pool/thread_pool.h"
#include "pool_test_support.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"

namespace mabrin {
namespace {

using namespace pooltest;
using namespace std::chrono_literals;
using corefake::NewSink;
using corefake::WaitFor;

constexpr uint64_t kHold = 77;  // lparam2 of posts whose sink waits at the gate

CInterfacePtr<IThreadPool> Fixed(uint32_t count) {
    CInterfacePtr<IThreadPool> pool;
    EXPECT_EQ(NewFixedThreadPool(count, pool.put()), S_OK);
    return pool;
}

CInterfacePtr<IThreadPool> Autox(uint32_t idleLimit) {
    CInterfacePtr<IThreadPool> pool;
    EXPECT_EQ(NewAutoxThreadPool(idleLimit, 0, pool.put()), S_OK);
    return pool;
}

using PortPoolTest = PoolTest;

TEST_F(PortPoolTest, BothPoolsAnswerTheirFacesAndRefuseMessagesZeroToFour) {
    auto sink = NewSink();
    for (auto pool : {Fixed(1), Autox(1)}) {
        CInterfacePtr<IThread> thread;
        EXPECT_EQ(pool->QueryInterface(IID_IThread, reinterpret_cast<void**>(thread.put())), S_OK);
        EXPECT_EQ(thread.get(), static_cast<IThread*>(pool.get()));
        for (uint32_t message = 0; message <= 4; ++message)
            EXPECT_EQ(pool->Post(nullptr, sink.get(), message, 0, 0, nullptr), E_INVALIDARG) << message;
        EXPECT_EQ(pool->Post(nullptr, nullptr, 7000, 0, 0, nullptr), E_INVALIDARG);  // no sink at all
        const HRESULT priority = pool->SetPriority(-1);
        EXPECT_TRUE(priority == S_OK || priority == S_FALSE);
        EXPECT_EQ(pool->SetPriority(4), S_FALSE);
    }
    EXPECT_EQ(sink->All().size(), 0u);
}

TEST_F(PortPoolTest, FixedPoolRoutesByThreadNumberAndRefusesUnknownNumbersBeforeLinking) {
    auto pool = Fixed(2);
    Gate gate;
    auto sink = NewSink();
    sink->SetHandler([&](uint32_t, uint64_t, uint64_t lparam2, IUnknown**) {
        if (lparam2 == kHold) gate.Enter();
        return S_OK;
    });
    ASSERT_EQ(pool->Post(nullptr, sink.get(), 7000, 2, kHold, nullptr), S_OK);
    ASSERT_TRUE(gate.WaitEntered(1));                                       // thread 2 is busy
    ASSERT_EQ(pool->Post(nullptr, sink.get(), 7001, 2, 0, nullptr), S_OK);  // waits in queue 2
    ASSERT_EQ(pool->Post(nullptr, sink.get(), 7002, 0, 0, nullptr), S_OK);  // the idle thread
    ASSERT_TRUE(sink->WaitCount(7002, 1));
    EXPECT_EQ(sink->Count(7001), 0u);

    auto opSink = NewSink();
    auto op = NewOperation(opSink.get());
    EXPECT_EQ(pool->Post(op.get(), nullptr, 7003, 3, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(op->IsPending(), S_OK);  // nothing was linked below it

    gate.Open();
    ASSERT_TRUE(sink->WaitCount(7001, 1));
    uint32_t thread2 = 0, thread1 = 0;
    for (const auto& got : sink->All()) {
        if (got.message == 7000) thread2 = got.threadId;
        if (got.message == 7002) thread1 = got.threadId;
        if (got.message == 7000 || got.message == 7001) {
            EXPECT_EQ(got.lparam1, 2u);
        }
        if (got.message == 7002) {
            EXPECT_EQ(got.lparam1, 1u);
        }
    }
    EXPECT_NE(thread1, thread2);
    for (const auto& got : sink->All()) {
        if (got.message == 7001) {
            EXPECT_EQ(got.threadId, thread2);
        }
    }

    // A post for the operation holds it until its message is delivered, then goes to the owner.
    ASSERT_EQ(pool->Post(op.get(), nullptr, 7004, 1, 0, nullptr), S_OK);
    ASSERT_TRUE(opSink->WaitCount(7004, 1));
    EXPECT_EQ(opSink->All().back().lparam1, 1u);
    EXPECT_EQ(Threads(pool.get()), 2u);
}

TEST_F(PortPoolTest, SelfSizingPoolGrowsForABurstAndKeepsItsIdleLimit) {
    auto pool = Autox(1);
    Gate gate;
    constexpr int kBurst = 8;
    std::atomic<int> entered{0};
    auto sink = NewSink();
    sink->SetHandler([&](uint32_t, uint64_t, uint64_t, IUnknown**) {
        // Each sink holds its thread until the whole burst runs at once.
        if (++entered == kBurst) gate.Open();
        gate.Enter();
        return S_OK;
    });
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(pool->Post(nullptr, sink.get(), 7000, i, 0, nullptr), S_OK);
    ASSERT_TRUE(sink->WaitCount(7000, kBurst));
    std::set<uint32_t> threads;
    for (const auto& got : sink->All()) threads.insert(got.threadId);
    EXPECT_EQ(threads.size(), static_cast<size_t>(kBurst));
    EXPECT_TRUE(WaitFor([&] { return Threads(pool.get()) == 1; }));
    EXPECT_EQ(IdleThreadCount(pool.get()), 1u);

    // The idle thread takes the next post; no new thread is made for it.
    ASSERT_EQ(pool->Post(nullptr, sink.get(), 7001, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(sink->WaitCount(7001, 1));
    EXPECT_TRUE(WaitFor([&] { return IdleThreadCount(pool.get()) == 1; }));
    EXPECT_EQ(Threads(pool.get()), 1u);
}

TEST_F(PortPoolTest, SelfSizingPoolRunsABurstOfTenThousandJobsOnceEachAndShrinksToItsIdleLimit) {
    constexpr uint32_t kIdleLimit = 2;
    constexpr int kJobs = 10000;
    constexpr int kPosters = 2;  // posts race each other as well as the threads that take them
    auto pool = Autox(kIdleLimit);
    auto sink = NewSink();
    std::vector<std::atomic<int>> runs(kJobs);
    std::atomic<int> done{0};
    sink->SetHandler([&](uint32_t, uint64_t lparam1, uint64_t, IUnknown**) {
        runs[lparam1].fetch_add(1);
        done.fetch_add(1);
        return S_OK;
    });
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = p; i < kJobs; i += kPosters) {
                EXPECT_EQ(pool->Post(nullptr, sink.get(), 7000, static_cast<uint64_t>(i), 0, nullptr), S_OK);
            }
        });
    }
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(WaitFor([&] { return done.load() >= kJobs; }, 60s));
    // Threads that found nothing to do retire until the idle limit is reached.
    // The last handler may still be returning when the count of jobs is reached.
    EXPECT_TRUE(WaitFor([&] {
        return Threads(pool.get()) == kIdleLimit && IdleThreadCount(pool.get()) == kIdleLimit;
    })) << Threads(pool.get())
        << " threads, " << IdleThreadCount(pool.get()) << " idle";
    int wrong = 0;
    for (auto& count : runs) wrong += count.load() != 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(done.load(), kJobs);
    pool = nullptr;
    EXPECT_TRUE(WaitLatePoolThreads(60000));  // every thread ended, also one that missed its 5 ms
}

// The platform refuses new threads while this is in place.
class RefusedThreads {
public:
    RefusedThreads() { CPoolCore::SetThreadStarter(&Refuse); }
    ~RefusedThreads() { CPoolCore::SetThreadStarter(nullptr); }
    RefusedThreads(const RefusedThreads&) = delete;
    RefusedThreads& operator=(const RefusedThreads&) = delete;

private:
    static HANDLE Refuse(LPTHREAD_START_ROUTINE, void*, DWORD*) noexcept {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
};

TEST_F(PortPoolTest, SelfSizingPoolWithoutANewThreadQueuesOrReportsThePlatformError) {
    auto sink = NewSink();
    auto op = NewOperation(sink.get());
    {
        auto empty = Autox(1);
        RefusedThreads refused;
        EXPECT_EQ(empty->Post(op.get(), nullptr, 7000, 0, 0, nullptr), ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(op->IsPending(), S_OK);  // the record was unlinked, not left behind
    }
    auto pool = Autox(1);
    Gate gate;
    sink->SetHandler([&](uint32_t, uint64_t, uint64_t lparam2, IUnknown**) {
        if (lparam2 == kHold) gate.Enter();
        return S_OK;
    });
    ASSERT_EQ(pool->Post(nullptr, sink.get(), 7001, 0, kHold, nullptr), S_OK);
    ASSERT_TRUE(gate.WaitEntered(1));
    {
        RefusedThreads refused;
        EXPECT_EQ(pool->Post(nullptr, sink.get(), 7002, 0, 0, nullptr), S_OK);  // waits for the busy one
    }
    gate.Open();
    ASSERT_TRUE(sink->WaitCount(7002, 1));
    EXPECT_EQ(Threads(pool.get()), 1u);
}

TEST_F(PortPoolTest, TimerFiresAfterItsTimeAgainOnZeroAndReleasesItsSinkOtherwise) {
    auto pool = Autox(1);
    auto sink = NewSink();
    const uint32_t start = RefCount(sink.get());
    std::atomic<int> fired{0};
    sink->SetHandler([&](uint32_t, uint64_t, uint64_t, IUnknown**) { return ++fired == 1 ? S_OK : S_FALSE; });
    const auto posted = std::chrono::steady_clock::now();
    ASSERT_EQ(pool->Post(nullptr, sink.get(), MSG_TIMER, 9, 1500, nullptr), S_OK);
    ASSERT_TRUE(sink->WaitCount(MSG_TIMER, 1));
    const auto first = std::chrono::steady_clock::now() - posted;
    EXPECT_GE(first, 1500ms);
    EXPECT_LT(first, 3s);
    ASSERT_TRUE(sink->WaitCount(MSG_TIMER, 2));
    EXPECT_GE(std::chrono::steady_clock::now() - posted, 3000ms);
    for (const auto& got : sink->All()) {
        EXPECT_EQ(got.lparam1, 9u);
        EXPECT_EQ(got.lparam2, 1500000u);
    }
    EXPECT_TRUE(WaitFor([&] { return RefCount(sink.get()) == start; }));
    EXPECT_EQ(sink->Count(MSG_TIMER), 2u);
}

TEST_F(PortPoolTest, TimersStillPendingAtThePoolsEndReleaseTheirSinks) {
    auto sink = NewSink();
    const uint32_t start = RefCount(sink.get());
    for (auto pool : {Fixed(2), Autox(1)}) {
        ASSERT_EQ(pool->Post(nullptr, sink.get(), MSG_TIMER, 1, 100000, nullptr), S_OK);
        ASSERT_EQ(pool->Post(nullptr, sink.get(), MSG_TIMER, 1, 200000, nullptr), S_OK);  // replaces it
        ASSERT_EQ(pool->Post(nullptr, sink.get(), MSG_TIMER, 2, 100000, nullptr), S_OK);
    }
    EXPECT_TRUE(WaitFor([&] { return RefCount(sink.get()) == start; }));
    EXPECT_EQ(sink->Count(MSG_TIMER), 0u);
}

TEST_F(PortPoolTest, PoolWithAStuckThreadEndsAndTheThreadFinishesLater) {
    Gate gate;
    auto sink = NewSink();
    const uint32_t start = RefCount(sink.get());
    sink->SetHandler([&](uint32_t, uint64_t, uint64_t, IUnknown**) {
        gate.Enter();
        return S_OK;
    });
    auto pool = Fixed(1);
    ASSERT_EQ(pool->Post(nullptr, sink.get(), 7000, 0, 0, nullptr), S_OK);
    ASSERT_EQ(pool->Post(nullptr, sink.get(), 7001, 0, 0, nullptr), S_OK);  // queued behind it
    ASSERT_TRUE(gate.WaitEntered(1));
    pool = nullptr;  // returns although the thread is busy
    EXPECT_TRUE(corefake::lines().Has(4, "kill thread["));
    EXPECT_FALSE(WaitLatePoolThreads(0));  // plug-ins stay mapped while it runs
    gate.Open();
    EXPECT_TRUE(WaitLatePoolThreads(60000));
    EXPECT_TRUE(WaitFor([&] { return RefCount(sink.get()) == start; }));
    EXPECT_EQ(sink->Count(7001), 0u);  // the queued record went with the pool
}

}  // namespace
}  // namespace mabrin
