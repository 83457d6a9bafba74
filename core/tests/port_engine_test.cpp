/*
 * Runs a frame thread on the completion-port engine and checks batching, message order, stopping,
 * handle waits, a pump driven by the caller and the path without the batched dequeue call. Most
 * tests post messages to a recording sink, whose handler runs on the frame thread and whose return
 * value decides whether a wait goes on. To get exact counts, some handlers hold that thread while
 * the test fills the queue, then let it go. Engine counters are read as differences from a value
 * taken earlier. Handlers often capture locals by reference, so those tests drop the thread before
 * the locals go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core_fakes.h"
#include "engine/iocp_engine.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/thread_factory.h"
#include "operation/overlapped_record.h"
#include "pal/kernel.h"
#include "pal/modules.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "test_sink.h"

namespace mabrin {
namespace {

using corefake::NewSink;
using namespace std::chrono_literals;

constexpr uint32_t kPort = ENGINE_COMPLETION_PORT;
// Sent as lparam1 of message 0 to arm a wait, with the handle in lparam2.
constexpr uint8_t kConsoleWait = STEP_WAIT_QUIET;

// The sink and the factory are declared before the thread, so they are destroyed after it.
class PortEngineTest : public ::testing::Test {
protected:
    // Makes no thread yet: one test must hide system entries before the engine starts, and another
    // attaches a thread of its own.
    void SetUp() override {
        corefake::lines().Clear();
        ASSERT_EQ(vesksdk::CreateObject<CTavrinThreadFactory>(m_factory.put(), &corefake::manager()), S_OK);
        m_sink = NewSink();
    }
    // Returns only after the first MSG_STATE has arrived, so the frame thread is known to be
    // running before a test posts to it.
    void Start() {
        ASSERT_EQ(m_factory->CreateTavrinThread(nullptr, nullptr, kPort, m_sink.get(), m_thread.put()), S_OK);
        ASSERT_TRUE(m_sink->WaitCount(MSG_STATE, 1));
    }
    // The thread goes first because its engine may still be waiting on these handles.
    void TearDown() override {
        m_thread = nullptr;
        for (HANDLE h : m_events) CloseHandle(h);
    }
    // Both casts are unchecked. They hold only while m_thread is set and was created with kPort.
    CIocp* Engine() {
        return static_cast<CIocp*>(static_cast<CTavrinThread*>(m_thread.get())->Pump()->Engine());
    }
    // Starts unsignalled. With manual false, a successful wait resets the event; with true it
    // stays signalled. TearDown closes the handle, so tests must not.
    HANDLE NewEvent(bool manual) {
        HANDLE h = CreateEventA(nullptr, manual, FALSE, nullptr);
        m_events.push_back(h);
        return h;
    }
    // Counts the MSG_STATE messages that carry this handle in lparam2, which keeps them apart from
    // the state messages of the thread's start and end.
    size_t Signalled(HANDLE h) {
        size_t n = 0;
        for (const auto& r : m_sink->All())
            n += r.message == MSG_STATE && r.lparam2 == reinterpret_cast<uintptr_t>(h);
        return n;
    }

    CInterfacePtr<ITavrinThreadFactory> m_factory;
    CInterfacePtr<corefake::Sink> m_sink;
    CInterfacePtr<ITavrinThread> m_thread;
    std::vector<HANDLE> m_events;
};

// Twenty waiting posts must leave as one batch of 16 and one of 4.
TEST_F(PortEngineTest, TwentyPostsLeaveInTwoBatches) {
    Start();
    std::atomic<bool> hold{true};
    std::vector<uint64_t> order;
    m_sink->SetHandler([&](uint32_t m, uint64_t l1, uint64_t, IUnknown**) {
        // Keeps the frame thread busy inside the sink, so the posts that follow pile up instead of
        // leaving one by one.
        if (m == 8300) corefake::WaitFor([&] { return !hold.load(); });
        if (m == 8301) order.push_back(l1);
        return S_OK;
    });
    ASSERT_EQ(m_thread->Post(nullptr, m_sink.get(), 8300, 0, 0, nullptr), S_OK);
    // Message 8300 must have been taken out before the others are posted, or it could share a
    // batch with them and shift the sizes.
    ASSERT_TRUE(corefake::WaitFor([&] { return Engine()->Counters().dequeues.load() >= 1; }));
    for (uint64_t i = 0; i < 20; ++i)
        ASSERT_EQ(m_thread->Post(nullptr, m_sink.get(), 8301, i, 0, nullptr), S_OK);
    EngineCounters& counters = Engine()->Counters();
    // Read while the frame thread is held, so the differences below cover just the twenty posts.
    // Index n-1 counts batches of n entries: 15 stands for 16 and 3 for 4.
    const uint64_t batches = counters.batches.load();
    const uint64_t of16 = counters.batchSizes[15].load(), of4 = counters.batchSizes[3].load();
    hold = false;
    ASSERT_TRUE(m_sink->WaitCount(8301, 20));
    EXPECT_EQ(counters.batches.load() - batches, 2u);  // 16, then 4
    EXPECT_EQ(counters.batchSizes[15].load() - of16, 1u);
    EXPECT_EQ(counters.batchSizes[3].load() - of4, 1u);
    for (uint64_t i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
    m_thread = nullptr;
}

// Posts of the frame thread to itself skip the port. They keep their order, and a sink that posts to itself
// until another thread's post, a handle wait and a timer have all come through is not left waiting for them.
TEST_F(PortEngineTest, OwnPostsKeepOrderAndLeaveTurnsForPostsWaitsAndTimers) {
    Start();
    ITavrinThread* thread = m_thread.get();
    corefake::Sink* sink = m_sink.get();
    HANDLE event = NewEvent(true);
    // The negative value is in microseconds. Cast to 32 bits, -1000 becomes 4294966296, and the
    // upper half of the 64-bit lparam2 stays zero.
    const uint64_t oneMs = static_cast<uint32_t>(-1000);
    std::vector<uint64_t> order;  // frame thread only until it stops
    int others = 0;               // the same
    // 9700 queues forty numbered messages and then 9702, which posts itself again while others is
    // below 3. The thread therefore has work of its own whenever the outside events arrive.
    m_sink->SetHandler([&](uint32_t m, uint64_t l1, uint64_t l2, IUnknown**) {
        if (m == 9700) {
            for (uint64_t i = 0; i < 40; ++i) thread->Post(nullptr, sink, 9701, i, 0, nullptr);
            thread->Post(nullptr, sink, 9702, 0, 0, nullptr);
        }
        if (m == 9701) order.push_back(l1);
        others += m == 9703 || m == MSG_TIMER || (m == MSG_STATE && l2 == reinterpret_cast<uintptr_t>(event));
        if (m == 9702 && others < 3) thread->Post(nullptr, sink, 9702, 0, 0, nullptr);
        // S_FALSE ends the handle wait. The event is manual-reset and stays signalled, so S_OK
        // would arm the wait again and report it a second time.
        return m == MSG_STATE ? S_FALSE : S_OK;
    });
    ASSERT_EQ(thread->Post(nullptr, sink, 9700, 0, 0, nullptr), S_OK);
    // A hundred rounds show that the self-posting loop is running before the three outside events
    // are sent.
    ASSERT_TRUE(m_sink->WaitCount(9702, 100));
    ASSERT_EQ(thread->Post(nullptr, sink, 0, kConsoleWait, reinterpret_cast<uintptr_t>(event), nullptr),
              S_OK);
    ASSERT_TRUE(SetEvent(event));
    ASSERT_EQ(thread->Post(nullptr, sink, MSG_TIMER, 77, oneMs, nullptr), S_OK);
    ASSERT_EQ(thread->Post(nullptr, sink, 9703, 0, 0, nullptr), S_OK);
    EXPECT_TRUE(m_sink->WaitCount(9703, 1));
    EXPECT_TRUE(m_sink->WaitCount(MSG_TIMER, 1));
    EXPECT_TRUE(corefake::WaitFor([&] { return Signalled(event) == 1; }));
    // Stopping the thread first makes it legal to read order here without a lock.
    m_thread = nullptr;
    ASSERT_EQ(order.size(), 40u);
    for (uint64_t i = 0; i < 40; ++i) EXPECT_EQ(order[i], i);
}

// With the thread held, the queue becomes three 8401, the stop, three 8402 and the sent 8403. Only
// what stands before the stop may reach the sink.
TEST_F(PortEngineTest, StopPacketInABatchEndsTheLoopAfterTheEntriesBeforeIt) {
    Start();
    std::atomic<bool> hold{true};
    m_sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        if (m == 8400) corefake::WaitFor([&] { return !hold.load(); });
        return S_OK;
    });
    ASSERT_EQ(m_thread->Post(nullptr, m_sink.get(), 8400, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(corefake::WaitFor([&] { return Engine()->Counters().dequeues.load() >= 1; }));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(m_thread->Post(nullptr, m_sink.get(), 8401, i, 0, nullptr), S_OK);
    Engine()->Wake();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(m_thread->Post(nullptr, m_sink.get(), 8402, i, 0, nullptr), S_OK);
    std::atomic<HRESULT> sent{0};
    ITavrinThread* raw = m_thread.get();
    corefake::Sink* sink = m_sink.get();
    // Dispatch waits for its answer, so it needs a thread of its own while the frame thread is
    // held.
    std::thread sender([&] { sent = raw->Dispatch(nullptr, sink, 8403, 0, 0, nullptr); });
    // Gives the sender time to queue 8403 before the hold ends.
    std::this_thread::sleep_for(20ms);
    hold = false;
    sender.join();
    // A sender caught behind the stop must be woken with an error, not left waiting.
    EXPECT_EQ(sent.load(), ERROR_CANCELLED);
    // The loop ends at its own pace, so posting is tried until it is refused.
    ASSERT_TRUE(
        corefake::WaitFor([&] { return m_thread->Post(nullptr, sink, 8404, 0, 0, nullptr) != S_OK; }));
    EXPECT_EQ(m_sink->Count(8401), 3u);
    EXPECT_EQ(m_sink->Count(8402), 0u);  // behind the stop: released, never delivered
    EXPECT_EQ(m_sink->Count(8403), 0u);
    const auto got = m_sink->All();
    // The last message is the end notice, a state message without a handle.
    EXPECT_EQ(got.back().message, MSG_STATE);
    EXPECT_EQ(got.back().lparam2, 0u);
    m_thread = nullptr;
}

TEST_F(PortEngineTest, HandleWaitsAreRealOneShotWaits) {
    Start();
    HANDLE manual = NewEvent(true);
    HANDLE automatic = NewEvent(false);
    std::atomic<int> manualAnswers{0};
    // S_OK arms the wait again and S_FALSE ends it. The manual event stays signalled, so one
    // SetEvent gives two reports: the first is answered S_OK, the second S_FALSE. The automatic
    // event is always answered S_OK.
    m_sink->SetHandler([manual, &manualAnswers](uint32_t m, uint64_t, uint64_t l2, IUnknown**) {
        if (m != MSG_STATE || l2 != reinterpret_cast<uintptr_t>(manual)) return S_OK;
        return ++manualAnswers == 1 ? S_OK : S_FALSE;  // armed once more, then ended
    });
    ASSERT_EQ(
        m_thread->Post(nullptr, m_sink.get(), 0, kConsoleWait, reinterpret_cast<uintptr_t>(manual), nullptr),
        S_OK);
    ASSERT_EQ(m_thread->Post(nullptr, m_sink.get(), 0, kConsoleWait, reinterpret_cast<uintptr_t>(automatic),
                             nullptr),
              S_OK);
    // Both arming posts must have been taken out before the idle measurement starts.
    ASSERT_TRUE(corefake::WaitFor([&] { return Engine()->Counters().dequeues.load() >= 2; }));
    const uint64_t waits = Engine()->Counters().waits.load();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Signalled(manual) + Signalled(automatic), 0u);
    EXPECT_LE(Engine()->Counters().waits.load() - waits, 1u);  // asleep, not polling

    ASSERT_TRUE(SetEvent(manual));
    ASSERT_TRUE(corefake::WaitFor([&] { return Signalled(manual) == 2; }));
    ASSERT_TRUE(SetEvent(automatic));
    ASSERT_TRUE(corefake::WaitFor([&] { return Signalled(automatic) == 1; }));
    // Leaves time for a surplus report to show up before the counts are checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Signalled(manual), 2u);
    EXPECT_EQ(Signalled(automatic), 1u);                         // consumed by the wait, armed again
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // and really consumed
    // Only the automatic event is still armed; the second answer ended the manual one.
    EXPECT_EQ(Engine()->ArmedWaits(), 1u);
    m_thread = nullptr;
}

// The 1 in the name is S_FALSE. Here the pump is not run by a thread of the engine but driven by
// the test's own thread through WaitMessage.
TEST_F(PortEngineTest, WaitMessageItemWakesADrivenPumpWith1) {
    HANDLE item = NewEvent(false);
    std::atomic<HRESULT> result{-1};
    std::atomic<bool> waiting{false};
    auto sink = NewSink();
    std::thread driver([&] {
        CInterfacePtr<ITavrinThread> own;
        // Passing the current thread attaches the new object to it, so creation and both later
        // waits must happen on this driver thread.
        ASSERT_EQ(m_factory->CreateTavrinThread(GetCurrentThread(), nullptr, kPort, sink.get(), own.put()),
                  S_OK);
        CInterfaceQIPtr<IThreadMessagePump> pump(own.get());
        ASSERT_EQ(pump->WaitMessage(0, 0), S_FALSE);  // registers
        waiting = true;
        result = pump->WaitMessage(reinterpret_cast<uintptr_t>(item), 30000000);
        // A later wait without the item is not woken by it.
        SetEvent(item);
        EXPECT_EQ(pump->WaitMessage(0, 50000), S_FALSE);
    });
    ASSERT_TRUE(corefake::WaitFor([&] { return waiting.load(); }));
    // Lets the driver get into its long wait. Should it be later than that, nothing is lost: an
    // auto-reset event stays signalled until a wait takes it.
    std::this_thread::sleep_for(20ms);
    SetEvent(item);
    driver.join();
    EXPECT_EQ(result.load(), S_FALSE);
}

TEST_F(PortEngineTest, SingleDequeueFallbackWithoutTheBatchedCall) {
    // The entries are hidden only while the engine starts and are restored straight afterwards, so
    // code that looks them up later finds them again.
    pal::HideModuleEntry("GetQueuedCompletionStatusEx", true);
    pal::HideModuleEntry("CancelIoEx", true);
    Start();
    pal::HideModuleEntry("GetQueuedCompletionStatusEx", false);
    pal::HideModuleEntry("CancelIoEx", false);
    // Posts go through the engine's post list: these records go through the port, as every completion does.
    for (uint64_t i = 0; i < 50; ++i) {
        COverlappedex* record = COverlappedex::NewMessage(8500, i, 0, m_sink.get(), nullptr);
        ASSERT_NE(record, nullptr);
        record->SetEngine(Engine());
        record->AddRef();
        ASSERT_EQ(Engine()->PostRecord(record), S_OK);
    }
    ASSERT_TRUE(m_sink->WaitCount(8500, 50));
    const uint64_t batches = Engine()->Counters().batches.load();
    // Without batching, fifty records need at least fifty dequeues. Other wake-ups may add to the
    // count, hence no exact number.
    EXPECT_GE(batches, 50u);  // one packet per wait
    // Timers are late by at most the engine's margin here.
    const auto start = std::chrono::steady_clock::now();
    // -1500 asks for 1.5 milliseconds; the limit of 5 seconds below leaves wide room for a slow
    // machine.
    ASSERT_EQ(m_thread->Post(nullptr, m_sink.get(), MSG_TIMER, 9, static_cast<uint32_t>(-1500), nullptr),
              S_OK);
    ASSERT_TRUE(m_sink->WaitCount(MSG_TIMER, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    m_thread = nullptr;
}

}  // namespace
}  // namespace mabrin
