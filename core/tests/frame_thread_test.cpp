/*
 * Checks the threads that the factory makes: their start and stop messages, posts, sends, timers,
 * waits and lifetime, with three engine values. A test posts from outside, a handler on the sink
 * runs on the frame thread, and atomics polled through WaitFor join the two sides. Releasing the
 * last reference from outside stops and joins the thread. Many tests do this by hand before they
 * end, because handlers use locals that would otherwise be destroyed while the thread still runs.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_fakes.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/thread_factory.h"
#include "operation/overlapped_record.h"
#include "operation/vesk_io_operation.h"
#include "pal/kernel.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin_test/descriptor_limit.h"
#include "test_sink.h"

namespace mabrin {
namespace {

using corefake::NewSink;
using corefake::Sink;
using namespace std::chrono_literals;

constexpr uint32_t kApcPlain = ENGINE_APC;
constexpr uint32_t kApcMessages = 1;  // message-aware waits; the flags become 0x2
constexpr uint32_t kPort = ENGINE_COMPLETION_PORT;

// Builds a new factory for each test. The manager and the captured log lines are shared by all
// tests, so what an earlier one left there is cleared first.
class FactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        corefake::manager().ClearSettings();
        corefake::lines().Clear();
        ASSERT_EQ(vesksdk::CreateObject<CTavrinThreadFactory>(m_factory.put(), &corefake::manager()), S_OK);
    }
    // With a null first argument the factory starts an OS thread of its own;
    // CallerWaitsNeverEndEarly passes GetCurrentThread() to use the calling thread instead. On
    // failure the test is marked and an empty pointer comes back.
    CInterfacePtr<ITavrinThread> Make(uint32_t engine, IVeskMessageEvents* sink) {
        CInterfacePtr<ITavrinThread> thread;
        EXPECT_EQ(m_factory->CreateTavrinThread(nullptr, nullptr, engine, sink, thread.put()), S_OK);
        return thread;
    }
    // Takes no reference: the pointer is good only as long as m_factory.
    CTavrinThreadFactory* Factory() { return static_cast<CTavrinThreadFactory*>(m_factory.get()); }

    CInterfacePtr<ITavrinThreadFactory> m_factory;
};

// Engine behaviour is the same on every engine the factory can give.
class EngineTest : public FactoryTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(EngineTest, StartIsFirstAndStopIsLastDelivery) {
    auto sink = NewSink();
    auto thread = Make(GetParam(), sink.get());
    ASSERT_TRUE(thread);
    for (uint32_t m : {1u, 2u, 3u, 4u, 7000u})
        EXPECT_EQ(thread->Post(nullptr, sink.get(), m, m, 0, nullptr), S_OK);
    ASSERT_TRUE(sink->WaitCount(7000, 1));
    // Taken while the thread is alive, since the state messages are compared with it after the
    // thread is gone.
    const uint64_t self = reinterpret_cast<uintptr_t>(static_cast<ITavrinThread*>(thread.get()));
    thread = nullptr;  // the last reference: stops and joins the thread
    const auto got = sink->All();
    // Start, the five posts and stop make seven.
    ASSERT_GE(got.size(), 7u);
    EXPECT_EQ(got.front().message, MSG_STATE);
    EXPECT_EQ(got.front().lparam2, 1u);
    EXPECT_EQ(got.front().lparam1, self);
    EXPECT_EQ(
        reinterpret_cast<uintptr_t>(static_cast<ITavrinThread*>(static_cast<void*>(got.front().object))),
        self);
    // The first and last entries are checked on their own. Between them, entries 1 to 4 hold the
    // message of the same number and entry 5 holds 7000.
    for (size_t i = 1; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].message, i <= 4 ? i : 7000u);
    EXPECT_EQ(got.back().message, MSG_STATE);
    EXPECT_EQ(got.back().lparam2, 0u);
    EXPECT_EQ(got.back().lparam1, self);
    for (const auto& r : got) EXPECT_EQ(r.threadId, got.front().threadId);
}

TEST_P(EngineTest, PostFormsAndArguments) {
    auto sink = NewSink();
    auto thread = Make(GetParam(), sink.get());
    // Here the caller is told of a bad combination at once, by the return value of Post, and not
    // later through the sink.
    const struct {
        uint32_t message;
        uint64_t lparam1;
        IVeskMessageEvents* events;
        HRESULT expected;
    } cases[] = {
        {0, 0, sink.get(), E_INVALIDARG},               // kind 0 without pParam1
        {0, 0, nullptr, E_INVALIDARG},                  // kind 0 without pParam1 nor sink
        {0, 2, sink.get(), E_INVALIDARG},               // a device step needs its operation
        {5, kRecordTimerId, sink.get(), E_INVALIDARG},  // id -1 belongs to records
        {5, 1, nullptr, E_INVALIDARG},                  // a timer without sink
        {9, 1, nullptr, E_INVALIDARG},                  // a message without sink
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thread->Post(nullptr, c.events, c.message, c.lparam1, 0, nullptr), c.expected)
            << c.message << "/" << c.lparam1;
    }
    // Unlike Post, which takes 1 to 4 in the test above, Dispatch refuses every number from 0 to
    // 4.
    for (uint32_t m = 0; m <= 4; ++m) {
        EXPECT_EQ(thread->Dispatch(nullptr, sink.get(), m, 0, 0, nullptr), E_INVALIDARG) << m;
    }
    EXPECT_EQ(thread->SetPriority(4), S_FALSE);
    EXPECT_EQ(thread->SetPriority(-4), S_FALSE);
}

TEST_P(EngineTest, DispatchFromPlainThreadRunsSinkThenAnswers1223) {
    auto sink = NewSink();
    sink->SetHandler([](uint32_t m, uint64_t, uint64_t, IUnknown**) { return m == 900 ? E_NOTIMPL : S_OK; });
    auto thread = Make(GetParam(), sink.get());
    // The sink answers E_NOTIMPL, but a sender outside the frame thread gets ERROR_CANCELLED,
    // which is 1223. The count below is what proves the delivery.
    EXPECT_EQ(thread->Dispatch(nullptr, sink.get(), 900, 1, 2, nullptr), ERROR_CANCELLED);
    EXPECT_EQ(sink->Count(900), 1u);

    // On the frame thread the sink's own answer comes back.
    std::atomic<HRESULT> inner{0};
    auto second = NewSink();
    second->SetHandler(
        [](uint32_t m, uint64_t, uint64_t, IUnknown**) { return m == 901 ? HRESULT{42} : S_OK; });
    ITavrinThread* raw = thread.get();
    sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        // Nested send: the thread is already inside a handler, so a send that queued the message
        // and waited for the loop would never return. The 42 shows that the second sink ran within
        // this call.
        if (m == 902) inner = raw->Dispatch(nullptr, second.get(), 901, 0, 0, nullptr);
        return S_OK;
    });
    ASSERT_EQ(thread->Post(nullptr, sink.get(), 902, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(sink->WaitCount(902, 1));
    EXPECT_EQ(inner.load(), 42);
    // Joins the thread here, because inner and second are declared after thread and would be
    // destroyed before it.
    thread = nullptr;
}

TEST_P(EngineTest, DispatchFromAPlainThreadDeliversAtTheDescriptorLimit) {
    TAVRIN_SKIP_AT_DESCRIPTOR_LIMIT_UNDER_ASAN();  // run in the default and the TSan configurations
    auto sink = NewSink();
    auto thread = Make(GetParam(), sink.get());
    std::atomic<HRESULT> first{-1};
    std::atomic<HRESULT> second{-1};
    // A plain bool is enough: it is read only after the join.
    bool full = false;
    // A thread that never sent before: nothing of its own was made ahead of the limit.
    std::thread caller([&] {
        // Lives only as long as this thread's function, so descriptors are available again for the
        // checks after the join.
        tavrin_test::FullDescriptorTable table;
        full = table.Full();
        first = thread->Dispatch(nullptr, sink.get(), 9300, 1, 0, nullptr);
        second = thread->Dispatch(nullptr, sink.get(), 9300, 2, 0, nullptr);
    });
    caller.join();
    // Without a full table the two sends would prove nothing about the limit.
    ASSERT_TRUE(full);
    EXPECT_EQ(first.load(), ERROR_CANCELLED);  // delivered: a message record ends closed
    EXPECT_EQ(second.load(), ERROR_CANCELLED);
    EXPECT_EQ(sink->Count(9300), 2u);
    thread = nullptr;
}

// A wait the caller asks for is never cut short, above or below a millisecond, timers or none.
TEST_P(EngineTest, CallerWaitsNeverEndEarly) {
    auto sink = NewSink();
    std::vector<std::string> early;
    std::thread driver([&] {
        CInterfacePtr<ITavrinThread> own;
        // Passing the current thread's handle makes the driver itself the frame thread, so the
        // waits below block this very thread. A failed ASSERT leaves only the lambda, not the
        // test.
        ASSERT_EQ(
            m_factory->CreateTavrinThread(GetCurrentThread(), nullptr, GetParam(), sink.get(), own.put()),
            S_OK);
        CInterfaceQIPtr<IThreadMessagePump> pump(own.get());
        ASSERT_EQ(pump->WaitMessage(0, 0), S_FALSE);  // registers
        // Microseconds, with values on both sides of one millisecond, where rounding down to whole
        // milliseconds would show: 1500 would end after 1000.
        for (uint64_t wait : {0u, 12u, 500u, 999u, 1500u, 2500u, 20000u}) {
            for (int round = 0; round < 5; ++round) {
                const auto start = std::chrono::steady_clock::now();
                const HRESULT result = pump->WaitMessage(0, wait);
                const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
                EXPECT_EQ(result, S_FALSE) << wait << " us";
                // Coarse: it ends at all.
                EXPECT_LT(took, static_cast<int64_t>(wait) + 5000000) << wait << " us";
                // Even one microsecond short counts: a wait of 500 that took 499 is recorded.
                // Cases are collected so that a failure reports how many there were.
                if (took < static_cast<int64_t>(wait))
                    early.push_back(std::to_string(wait) + " us after " + std::to_string(took));
            }
        }
    });
    driver.join();
    // gtest evaluates the streamed text only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(early.empty()) << early.size() << " early, first: " << early.front();
}

TEST_P(EngineTest, ShortTimerFiresWellBeforeTheMargin) {
    auto sink = NewSink();
    auto thread = Make(GetParam(), sink.get());
    const auto start = std::chrono::steady_clock::now();
    // Posting the timer number to the thread arms a timer: the first parameter is its id, the
    // second its delay. The negative delay is passed as a 32-bit value.
    ASSERT_EQ(thread->Post(nullptr, sink.get(), MSG_TIMER, 77, static_cast<uint32_t>(-1500), nullptr), S_OK);
    ASSERT_TRUE(sink->WaitCount(MSG_TIMER, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // the engine's own margin is 1 s
    const auto got = sink->All();
    EXPECT_EQ(got.back().lparam1, 77u);
}

TEST_P(EngineTest, DueTimerFiresUnderAFloodOfPosts) {
    auto sink = NewSink();
    auto thread = Make(GetParam(), sink.get());
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop) thread->Post(nullptr, sink.get(), 8000, 0, 0, nullptr);
    });
    // A thousand messages have come through before the timer is posted, so it has to compete with
    // a flood that is already running.
    ASSERT_TRUE(sink->WaitCount(8000, 1000));
    ASSERT_EQ(thread->Post(nullptr, sink.get(), MSG_TIMER, 5, static_cast<uint32_t>(-2000), nullptr), S_OK);
    EXPECT_TRUE(sink->WaitCount(MSG_TIMER, 1));
    stop = true;
    // Joined before the sink, the thread and the stop flag it uses go out of scope.
    flood.join();
}

TEST_P(EngineTest, ZeroDelayTimerRecreatedFromItsOwnTimerDoesNotStarvePosts) {
    auto sink = NewSink();
    auto thread = Make(GetParam(), sink.get());
    ITavrinThread* raw = thread.get();
    Sink* self = sink.get();
    std::atomic<bool> again{true};
    sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        // Each firing arms the same timer again with no delay, so there is always one due while
        // again is set.
        if (m == MSG_TIMER && again) raw->Post(nullptr, self, MSG_TIMER, 1, 0, nullptr);
        return S_OK;
    });
    ASSERT_EQ(thread->Post(nullptr, sink.get(), MSG_TIMER, 1, 0, nullptr), S_OK);
    // Makes sure the chain of timers is well under way before the posts have to get a turn.
    ASSERT_TRUE(sink->WaitCount(MSG_TIMER, 100));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(thread->Post(nullptr, sink.get(), 8100, i, 0, nullptr), S_OK);
    EXPECT_TRUE(sink->WaitCount(8100, 100));
    // Ends the chain first, so that the thread is not re-arming its timer while it is being
    // stopped.
    again = false;
    thread = nullptr;
}

TEST_P(EngineTest, TimerDeletedOrReplacedFromItsOwnTimerMessage) {
    auto sink = NewSink();
    auto thread = Make(GetParam(), sink.get());
    auto* pump = static_cast<CTavrinThread*>(thread.get())->Pump();
    Sink* self = sink.get();
    std::atomic<int> fired{0};
    sink->SetHandler([&](uint32_t m, uint64_t id, uint64_t, IUnknown**) {
        if (m != MSG_TIMER) return S_OK;
        // The deletion comes from inside the timer's own delivery: the pump must not re-arm id 1
        // when the handler returns.
        if (id == 1) pump->DeleteTimer(1, self);  // a periodic timer deletes itself
        // The count goes up only for id 2. Its first firing makes the timer anew, its second
        // leaves it, which gives the two firings awaited below.
        if (id == 2 && ++fired == 1) pump->CreateTimer(2, 0, self, 1000, false);  // re-created once
        return S_OK;
    });
    ASSERT_EQ(pump->CreateTimer(1, 0, self, 1000, true), S_OK);
    ASSERT_EQ(pump->CreateTimer(2, 0, self, 2000, false), S_OK);
    ASSERT_TRUE(corefake::WaitFor([&] { return fired.load() == 2; }));
    // The pump takes microseconds, so id 1 would have had about fifty periods of 1 ms in which to
    // fire again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sink->Count(MSG_TIMER), 3u);  // id 1 once, id 2 twice
    thread = nullptr;
}

TEST_P(EngineTest, IdleThreadDoesNotWakeAndPeriodicTimerWakesAboutOncePerSecond) {
    auto sink = NewSink();
    auto thread = Make(GetParam(), sink.get());
    ASSERT_TRUE(sink->WaitCount(MSG_STATE, 1));
    auto* pump = static_cast<CTavrinThread*>(thread.get())->Pump();
    // Counts the waits of the engine. A thread that sleeps on in a single wait leaves it
    // unchanged.
    auto& waits = pump->Engine()->Counters().waits;
    // Lets the thread finish its start and settle into a wait before the first reading.
    std::this_thread::sleep_for(100ms);
    const uint64_t before = waits.load();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(waits.load(), before);

    // One second, in microseconds. In 2.5 seconds two ticks are due; one to three are accepted to
    // allow for a loaded machine.
    ASSERT_EQ(pump->CreateTimer(3, 0, sink.get(), 1000000, true), S_OK);
    std::this_thread::sleep_for(2500ms);
    const size_t timers = sink->Count(MSG_TIMER);
    EXPECT_GE(timers, 1u);
    EXPECT_LE(timers, 3u);
    // Leaves room for a few waits per tick, but not for a loop that polls.
    EXPECT_LE(waits.load() - before, 8u);
}

TEST_P(EngineTest, ManyProducersDeliverEverythingInOrderPerProducer) {
    constexpr int kProducers = 8;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr uint64_t kEach = 25000;  // the same races, at a size a sanitised 2-core run finishes in time
#else
    constexpr uint64_t kEach = 100000;
#endif
    auto sink = NewSink();
    // Touched only by the handler, which runs on the one frame thread, so it needs no lock.
    std::vector<uint64_t> next(kProducers, 0);
    std::atomic<uint64_t> total{0};
    std::atomic<bool> ordered{true};
    sink->SetHandler([&](uint32_t m, uint64_t producer, uint64_t n, IUnknown**) {
        if (m != 8200) return S_OK;
        if (next[producer] != n) ordered = false;
        // Follows the number received, so after a gap the check goes on from there; ordered stays
        // false once it is cleared.
        next[producer] = n + 1;
        total.fetch_add(1);
        return S_OK;
    });
    auto thread = Make(GetParam(), sink.get());
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // The producer number is copied because the loop changes it while the threads start; the
        // rest is shared by reference.
        producers.emplace_back([&, p] {
            for (uint64_t i = 0; i < kEach; ++i) {
                ASSERT_EQ(thread->Post(nullptr, sink.get(), 8200, p, i, nullptr), S_OK);
            }
        });
    }
    for (auto& t : producers) t.join();
    // Posts return before delivery, so the joins alone do not mean that all 800000 messages, or
    // 200000 under a sanitizer, have arrived.
    ASSERT_TRUE(corefake::WaitFor([&] { return total.load() == kProducers * kEach; }, 60s));
    EXPECT_TRUE(ordered);
    sink->SetHandler(nullptr);
    thread = nullptr;
    EXPECT_EQ(total.load(), kProducers * kEach);
}

// Each producer posts again as soon as its last post came through, so the thread keeps running dry and going
// to sleep just as the next post arrives: no post may be left unseen by a thread that sleeps on.
TEST_P(EngineTest, PostsToAThreadThatKeepsRunningDryAreNeverLost) {
    constexpr int kProducers = 2;
    constexpr uint64_t kRounds = 3000;
    auto sink = NewSink();
    // Holds the last number received plus one, so 0 means nothing yet and post i is through once
    // the value is i + 1.
    std::atomic<uint64_t> delivered[kProducers] = {};
    sink->SetHandler([&](uint32_t m, uint64_t producer, uint64_t n, IUnknown**) {
        if (m == 8250) delivered[producer].store(n + 1, std::memory_order_release);
        return S_OK;
    });
    auto thread = Make(GetParam(), sink.get());
    std::atomic<bool> lost{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            // The flag is shared: when one producer gives up, the other stops as well and does not
            // sit out its own deadline.
            for (uint64_t i = 0; i < kRounds && !lost; ++i) {
                if (thread->Post(nullptr, sink.get(), 8250, p, i, nullptr) != S_OK) lost = true;
                // Each post gets its own 60 seconds. A sleeping thread that missed the post shows
                // up as this deadline passing.
                const auto end = std::chrono::steady_clock::now() + 60s;
                // Spins with a yield instead of sleeping, so the next post comes right after the
                // delivery, just as the frame thread runs out of work.
                while (delivered[p].load(std::memory_order_acquire) != i + 1 && !lost) {
                    if (std::chrono::steady_clock::now() > end) lost = true;
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : producers) t.join();
    EXPECT_FALSE(lost.load());
    sink->SetHandler(nullptr);
    thread = nullptr;
}

TEST_P(EngineTest, CrossThreadSendKeepsCallerServingItsOwnTimers) {
    auto sinkA = NewSink();
    auto sinkB = NewSink();
    auto a = Make(GetParam(), sinkA.get());
    auto b = Make(GetParam(), sinkB.get());
    ITavrinThread* target = b.get();
    std::atomic<HRESULT> sent{0};
    std::atomic<bool> release{false};
    // B's sink holds the send until A has served timers of its own meanwhile.
    sinkB->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        // B cannot finish the send until A's timer handler sets release.
        if (m == 9001) corefake::WaitFor([&] { return release.load(); });
        return S_OK;
    });
    Sink* selfA = sinkA.get();
    ITavrinThread* rawA = a.get();
    sinkA->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        if (m == 9000) {
            // Armed before the send, because this handler does not return until the send is over.
            // The timer can only fire if the waiting Dispatch keeps serving A's own timers.
            rawA->Post(nullptr, selfA, MSG_TIMER, 4, static_cast<uint32_t>(-1000), nullptr);
            sent = target->Dispatch(nullptr, sinkB.get(), 9001, 0, 0, nullptr);
        }
        // Closes the circle: A's timer lets B's handler go, which completes the send that A is
        // waiting in.
        if (m == MSG_TIMER) release = true;
        return S_OK;
    });
    ASSERT_EQ(a->Post(nullptr, sinkA.get(), 9000, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(sinkB->WaitCount(9001, 1));
    // Waits for A's outer handler, since sent is written only after its Dispatch returns.
    ASSERT_TRUE(corefake::WaitFor([&] { return sinkA->Count(9000) == 1; }));
    EXPECT_EQ(sent.load(), ERROR_CANCELLED);  // a message record is closed by its delivery
    EXPECT_EQ(sinkA->Count(MSG_TIMER), 1u);
    a = nullptr;
    b = nullptr;
}

TEST_P(EngineTest, SendersAreReleasedWhenTheTargetStops) {
    auto sinkA = NewSink();
    auto sinkB = NewSink();
    auto a = Make(GetParam(), sinkA.get());
    auto b = Make(GetParam(), sinkB.get());
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    sinkB->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        if (m == 9100) {
            entered = true;
            corefake::WaitFor([&] { return release.load(); });
        }
        return S_OK;
    });
    ASSERT_EQ(b->Post(nullptr, sinkB.get(), 9100, 0, 0, nullptr), S_OK);  // keeps B busy
    ASSERT_TRUE(corefake::WaitFor([&] { return entered.load(); }));
    // B is asked to stop; a plain thread and frame thread A then both send to it.
    static_cast<CTavrinThread*>(b.get())->Pump()->Engine()->Wake();
    std::atomic<HRESULT> plain{0}, framed{0};
    ITavrinThread* target = b.get();
    // Runs on its own thread because the call blocks for as long as B is held.
    std::thread sender([&] { plain = target->Dispatch(nullptr, sinkB.get(), 9101, 0, 0, nullptr); });
    sinkA->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        if (m == 9102) framed = target->Dispatch(nullptr, sinkB.get(), 9103, 0, 0, nullptr);
        return S_OK;
    });
    ASSERT_EQ(a->Post(nullptr, sinkA.get(), 9102, 0, 0, nullptr), S_OK);
    // Gives both sends time to reach B while it is still busy, so that they are waiting there when
    // it stops.
    std::this_thread::sleep_for(100ms);
    release = true;
    sender.join();
    EXPECT_EQ(plain.load(), ERROR_CANCELLED);
    ASSERT_TRUE(corefake::WaitFor([&] { return sinkA->Count(9102) == 1; }));
    EXPECT_EQ(framed.load(), ERROR_CANCELLED);
    // A delivered send also answers ERROR_CANCELLED, so the return value cannot tell the two
    // outcomes apart. The counts show that neither message reached the sink.
    EXPECT_EQ(sinkB->Count(9101), 0u);
    EXPECT_EQ(sinkB->Count(9103), 0u);
    // Later posts are refused and logged.
    EXPECT_EQ(b->Post(nullptr, sinkB.get(), 9104, 0, 0, nullptr), ERROR_CANCELLED);
    EXPECT_TRUE(corefake::lines().Has(5, "post iodata: "));
    a = nullptr;
    b = nullptr;
}

TEST_P(EngineTest, ReleaseRightAfterCreationAndFromItsOwnSink) {
    for (int i = 0; i < 20; ++i) {
        auto sink = NewSink();
        auto thread = Make(GetParam(), sink.get());
        thread = nullptr;  // may come before the thread ever waited
    }
    auto sink = NewSink();
    auto thread = Make(GetParam(), sink.get());
    HANDLE os = nullptr;
    // The engine's own handle may be gone once the thread object is destroyed, so the test waits
    // on a duplicate of its own.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(),
                                static_cast<CTavrinThread*>(thread.get())->Pump()->Engine()->ThreadHandle(),
                                GetCurrentProcess(), &os, 0, FALSE, DUPLICATE_SAME_ACCESS));
    // Gives the smart pointer's reference to the handler below, which releases it.
    ITavrinThread* raw = thread.Detach();
    std::atomic<bool> posted{false};
    sink->SetHandler([raw, &posted](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        if (m == 9200) {
            // Waits until the test has dropped its extra reference. Releasing earlier would make
            // the test's release the last one, on the wrong thread.
            corefake::WaitFor([&] { return posted.load(); });
            raw->Release();  // the last reference, on the frame thread itself
        }
        return S_OK;
    });
    raw->AddRef();  // held for the call only
    ASSERT_EQ(raw->Post(nullptr, sink.get(), 9200, 0, 0, nullptr), S_OK);
    raw->Release();
    posted = true;
    // The OS thread ends on its own, after the stop message.
    EXPECT_EQ(WaitForSingleObject(os, 20000), WAIT_OBJECT_0);
    CloseHandle(os);
    const auto got = sink->All();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().message, MSG_STATE);
    EXPECT_EQ(got.back().lparam2, 0u);
}

// The host lets its thread and its sink go while another holder (here a reference taken on the frame thread)
// keeps the frame thread: its release comes last, on the frame thread, and the stop must reach a live sink.
TEST_P(EngineTest, StopReachesTheSinkWhenTheHostLetItGoFirst) {
    for (int i = 0; i < 10; ++i) {
        auto sink = NewSink();
        auto thread = Make(GetParam(), sink.get());
        ASSERT_TRUE(thread);
        HANDLE os = nullptr;
        ASSERT_TRUE(DuplicateHandle(
            GetCurrentProcess(), static_cast<CTavrinThread*>(thread.get())->Pump()->Engine()->ThreadHandle(),
            GetCurrentProcess(), &os, 0, FALSE, DUPLICATE_SAME_ACCESS));
        std::atomic<bool> held{false}, released{false};
        // Shared with the handler's copy, so the count can still be read after the sink and its
        // handler are gone.
        auto stops = std::make_shared<std::atomic<int>>(0);
        auto token = std::make_shared<int>(0);  // the handler's copy goes with the sink
        const std::weak_ptr<int> sinkAlive = token;
        sink->SetHandler([factory = Factory(), &held, &released, stops, token](uint32_t m, uint64_t,
                                                                               uint64_t l2, IUnknown**) {
            if (m == MSG_STATE && l2 == 0) ++*stops;
            if (m == 9300) {
                // This reference outlives those of the test. It is dropped at the end of the
                // block, on the frame thread, and is then the last one.
                CInterfacePtr<ITavrinThread> current;
                EXPECT_EQ(factory->GetCurrentThread(current.put()), S_OK);
                held = true;
                corefake::WaitFor([&] { return released.load(); });
            }
            return S_OK;
        });
        // Leaves the handler's copy as the only one, so the weak pointer expires exactly when the
        // sink lets its handler go.
        token.reset();
        ASSERT_EQ(thread->Post(nullptr, sink.get(), 9300, 0, 0, nullptr), S_OK);
        ASSERT_TRUE(corefake::WaitFor([&] { return held.load(); }));
        thread = nullptr;  // not the last reference: nothing waits for the stop here
        sink = nullptr;
        // Set only after the test has dropped both the thread and the sink, so the handler's
        // release is sure to come after them.
        released = true;
        // Nobody joined the thread, so the test waits for the OS thread to end before it reads the
        // count and before held and released go away.
        EXPECT_EQ(WaitForSingleObject(os, 20000), WAIT_OBJECT_0);
        CloseHandle(os);
        // Delivered once, and the sink was let go after it.
        EXPECT_EQ(stops->load(), 1);
        EXPECT_TRUE(sinkAlive.expired());
    }
}

// An operation that asks for its owner while the owner's last reference is being let go gets no thread: a
// frame thread on its way out is never revived (and so never destroyed twice).
TEST_P(EngineTest, AnOwnerAskedForWhileItsThreadDiesIsNotRevived) {
    auto sink = NewSink();
    auto thread = Make(GetParam(), sink.get());
    ASSERT_TRUE(sink->WaitCount(MSG_STATE, 1));
    // A raw pointer, used only while the test still holds the thread.
    CBaseMessagePump* engine = static_cast<CTavrinThread*>(thread.get())->Pump()->Engine();
    CInterfacePtr<IVeskIoOperation> op;
    ASSERT_EQ(NewVeskIoOperation(engine, sink.get(), 0, nullptr, op.put()), S_OK);
    COverlappedex* record = RecordOfOperation(op.get());
    record->Close();  // the operation and its record no longer hold each other
    record->ReleaseContents();
    std::atomic<bool> inside{false}, gone{false}, done{false};
    sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        if (m != 9500) return S_OK;
        inside = true;
        // Asks again and again while the test drops its reference. Each owner obtained is released
        // at once, so sooner or later an ask falls together with the last release; from then on
        // the answer must be empty.
        gone = corefake::WaitFor([&] {
            CInterfacePtr<ITavrinThread> owner;
            op->GetOwnerThread(reinterpret_cast<void**>(owner.put()));
            return !owner;
        });
        done = true;
        return S_OK;
    });
    ASSERT_EQ(thread->Post(nullptr, sink.get(), 9500, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(corefake::WaitFor([&] { return inside.load(); }));
    // The last reference: the test's, or the loop's own when it held one at this instant.
    thread = nullptr;
    // The handler uses op and the flags by reference, so the test stays until it has finished with
    // them.
    ASSERT_TRUE(corefake::WaitFor([&] { return done.load(); }));
    EXPECT_TRUE(gone.load());
}

TEST_P(EngineTest, CurrentThreadAndIsCurrentThread) {
    auto sink = NewSink();
    CInterfacePtr<ITavrinThread> found;
    // The test's own thread is no frame thread, so there is nothing to find.
    EXPECT_EQ(m_factory->GetCurrentThread(found.put()), S_FALSE);
    auto thread = Make(GetParam(), sink.get());
    ITavrinThreadFactory* factory = m_factory.get();
    std::atomic<HRESULT> current{-1}, same{-1};
    std::atomic<ITavrinThread*> seen{nullptr};
    ITavrinThread* raw = thread.get();
    sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        if (m == 9300) {
            CInterfacePtr<ITavrinThread> t;
            current = factory->GetCurrentThread(t.put());
            // Only the address is kept for comparison; the reference goes with t at the end of the
            // block.
            seen = t.get();
            same = raw->IsCurrentThread(0);
        }
        return S_OK;
    });
    ASSERT_EQ(thread->Post(nullptr, sink.get(), 9300, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(sink->WaitCount(9300, 1));
    EXPECT_EQ(current.load(), S_OK);
    EXPECT_EQ(seen.load(), raw);
    EXPECT_EQ(same.load(), S_OK);
    // The same question from outside the frame thread gets S_FALSE.
    EXPECT_EQ(thread->IsCurrentThread(0), S_FALSE);
    thread = nullptr;
}

TEST_P(EngineTest, RoutineRunOffTheEngineThreadDeliversOnTheFrameThread) {
    auto sink = NewSink();
    auto thread = Make(GetParam(), sink.get());
    ASSERT_TRUE(sink->WaitCount(MSG_STATE, 1));
    CBaseMessagePump* engine = static_cast<CTavrinThread*>(thread.get())->Pump()->Engine();
    // The routine comes back as a number that holds a function address, and is cast to its real
    // type before the call below.
    const uint64_t routine = engine->GetRoutine(67);
    ASSERT_NE(routine, 0u);
    COverlappedex* record = COverlappedex::NewMessage(9400, 0, 0, sink.get(), nullptr);
    record->SetEngine(engine);
    record->AddRef();  // the request's reference, which the routine hands on
    // Calls the routine on a throwaway thread with the address of the record's request as its
    // argument.
    std::thread([&] {
        reinterpret_cast<void (*)(ULONG_PTR)>(routine)(reinterpret_cast<ULONG_PTR>(&record->Request()));
    }).join();
    ASSERT_TRUE(sink->WaitCount(9400, 1));
    const auto got = sink->All();
    // The start message came on the frame thread. The same id here means that the routine passed
    // the record on and did not deliver it where it was called.
    EXPECT_EQ(got.back().threadId, got.front().threadId);
}

TEST_P(EngineTest, HandleWaitsLeftAtStopAreCancelledWhileTheOwnerIsKnown) {
    auto sink = NewSink();
    auto thread = Make(GetParam(), sink.get());
    ASSERT_TRUE(sink->WaitCount(MSG_STATE, 1));
    const uint64_t self = reinterpret_cast<uintptr_t>(static_cast<ITavrinThread*>(thread.get()));
    // Manual-reset, not signalled and never set, so the wait on it is still open when the thread
    // stops.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const uint64_t value = reinterpret_cast<uintptr_t>(event);
    ASSERT_EQ(thread->Post(nullptr, sink.get(), 0, STEP_WAIT, value, nullptr), S_OK);  // a process-style wait
    // Posted behind the wait request: once it arrives, the thread has already taken the request
    // up.
    ASSERT_EQ(thread->Post(nullptr, sink.get(), 9900, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(sink->WaitCount(9900, 1));
    thread = nullptr;
    const auto got = sink->All();
    ASSERT_GE(got.size(), 3u);
    // The cancel message names the owner; the stop message comes last.
    EXPECT_EQ(got[got.size() - 2].message, MSG_STATE);
    // This message carries the event's value as its second parameter, which sets it apart from the
    // stop message, where that parameter is 0.
    EXPECT_EQ(got[got.size() - 2].lparam1, self);
    EXPECT_EQ(got[got.size() - 2].lparam2, value);
    EXPECT_EQ(got.back().lparam2, 0u);
    // Closed only after the thread has been joined, so no wait on it can still be open.
    CloseHandle(event);
}

// Every EngineTest runs three times, and the lambda gives each run a readable suffix. A value
// added here needs a name of its own there, since any unknown one falls through to ApcMessages.
INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values(kPort, kApcPlain, kApcMessages),
                         [](const ::testing::TestParamInfo<uint32_t>& row) {
                             return row.param == kPort       ? std::string("Port")
                                    : row.param == kApcPlain ? std::string("ApcPlain")
                                                             : std::string("ApcMessages");
                         });

}  // namespace
}  // namespace mabrin
