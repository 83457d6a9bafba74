/*
 * Runs a frame thread on each of two engine kinds and checks how it delivers posted messages and
 * signalled handles. A test arms waits or posts through m_thread, the engine's thread calls the
 * sink, and the test polls what the sink recorded or how many slots the engine has in use. The
 * handler's answer steers a wait: S_OK arms it again, S_FALSE ends it. Tests whose handler
 * captures locals clear m_thread themselves, since TearDown would come only after those locals are
 * gone.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core_fakes.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/thread_factory.h"
#include "engine/uapc_engine.h"
#include "pal/kernel.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "test_sink.h"

namespace mabrin {
namespace {

using corefake::NewSink;
using namespace std::chrono_literals;

constexpr uint8_t kConsoleWait = STEP_WAIT_QUIET;  // a handle-wait kind without a cancel message

class ApcEngineTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        corefake::manager().ClearSettings();
        corefake::lines().Clear();
        ASSERT_EQ(vesksdk::CreateObject<CTavrinThreadFactory>(m_factory.put(), &corefake::manager()), S_OK);
        m_sink = NewSink();
        ASSERT_EQ(m_factory->CreateTavrinThread(nullptr, nullptr, GetParam(), m_sink.get(), m_thread.put()),
                  S_OK);
        // No test begins before the thread's first MSG_STATE, so that message cannot arrive in the
        // middle of a test's own counting.
        ASSERT_TRUE(m_sink->WaitCount(MSG_STATE, 1));
    }
    void TearDown() override {
        // The thread is released before the events are closed, as its waits may still refer to
        // them.
        m_thread = nullptr;
        for (HANDLE h : m_events) CloseHandle(h);
    }
    HANDLE NewEvent(bool manual = true) {
        HANDLE h = CreateEventA(nullptr, manual, FALSE, nullptr);
        m_events.push_back(h);
        return h;
    }
    HRESULT ArmWait(HANDLE h) {
        return m_thread->Post(nullptr, m_sink.get(), 0, kConsoleWait, reinterpret_cast<uintptr_t>(h),
                              nullptr);
    }
    // Goes through m_thread, so a test has to read slots and counters before it clears that
    // pointer.
    CUapc* Engine() {
        return static_cast<CUapc*>(static_cast<CTavrinThread*>(m_thread.get())->Pump()->Engine());
    }
    size_t Signalled(HANDLE h) {
        // A served wait arrives as MSG_STATE with its handle in lparam2, which tells it apart from
        // the start message SetUp waited for and from other waits.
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

TEST_P(ApcEngineTest, WaitTableCapCompletesTheNextWaitWith87) {
    // SlotsInUse shows one slot more than the armed waits: 63 waits make 64 under ENGINE_APC, and
    // 62 make 63 under the other kind.
    const uint32_t waits = GetParam() == ENGINE_APC ? 63 : 62;
    for (uint32_t i = 0; i < waits; ++i) ASSERT_EQ(ArmWait(NewEvent()), S_OK);
    // Post only queues the request and the frame thread arms it later, so the table has to be seen
    // full before one more wait is added.
    ASSERT_TRUE(corefake::WaitFor([&] { return Engine()->SlotsInUse() == waits + 1; }));
    HANDLE extra = NewEvent();
    // The post itself still succeeds; that the table is full shows only in the early delivery and
    // the log line.
    ASSERT_EQ(ArmWait(extra), S_OK);
    // Handed out at once although its event was never set, and logged.
    ASSERT_TRUE(corefake::WaitFor([&] { return Signalled(extra) == 1; }));
    EXPECT_TRUE(corefake::lines().Has(5, "lErrorCode: 87"));
    EXPECT_EQ(Engine()->SlotsInUse(), waits + 1);
}

TEST_P(ApcEngineTest, SignalledWaitIsDeliveredAndRearmedWhileTheSinkAnswers0) {
    HANDLE manual = NewEvent(true);
    HANDLE automatic = NewEvent(false);
    // The handler counts down to 4, 3, 2 and 1 with S_OK and to 0 with S_FALSE, which makes the
    // five deliveries expected below.
    std::atomic<int> left{5};
    m_sink->SetHandler([&](uint32_t m, uint64_t, uint64_t l2, IUnknown**) {
        if (m != MSG_STATE || l2 != reinterpret_cast<uintptr_t>(manual)) return S_OK;
        return --left > 0 ? S_OK : S_FALSE;  // keeps waiting four times, then ends the wait
    });
    ASSERT_EQ(ArmWait(manual), S_OK);
    ASSERT_EQ(ArmWait(automatic), S_OK);
    // Nothing is set yet, so the pause gives a false delivery time to show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Signalled(manual), 0u);
    ASSERT_TRUE(SetEvent(manual));
    ASSERT_TRUE(corefake::WaitFor([&] { return Signalled(manual) == 5; }));
    ASSERT_TRUE(SetEvent(automatic));
    ASSERT_TRUE(corefake::WaitFor([&] { return Signalled(automatic) == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Signalled(manual), 5u);     // the wait ended when the sink answered nonzero
    EXPECT_EQ(Signalled(automatic), 1u);  // consumed by the wait, armed again, not set again
    // One slot is in use without any wait and one belongs to the automatic event, still armed; the
    // ended manual wait has given its slot back.
    EXPECT_EQ(Engine()->SlotsInUse(), 2u);
    m_thread = nullptr;  // stops before the handler's captures go
}

TEST_P(ApcEngineTest, PermanentlySignalledSlotsAreAllServed) {
    std::vector<HANDLE> handles;
    for (int i = 0; i < 6; ++i) handles.push_back(NewEvent());
    std::atomic<bool> keep{true};
    m_sink->SetHandler(
        [&](uint32_t m, uint64_t, uint64_t, IUnknown**) { return m == MSG_STATE && keep ? S_OK : S_FALSE; });
    for (HANDLE h : handles) ASSERT_EQ(ArmWait(h), S_OK);
    // Both events are manual-reset and stay set, so two slots are ready at every wait. An engine
    // that served only the first ready slot would never bring handles[5] to 20.
    SetEvent(handles[1]);
    SetEvent(handles[5]);
    ASSERT_TRUE(corefake::WaitFor([&] { return Signalled(handles[1]) >= 20 && Signalled(handles[5]) >= 20; }))
        << Signalled(handles[1]) << " " << Signalled(handles[5]) << " slots " << Engine()->SlotsInUse();
    keep = false;
    m_thread = nullptr;
}

TEST_P(ApcEngineTest, HandleClosedUnderALiveWaitEndsThatWaitWithoutSpinning) {
    // Made without NewEvent because the test closes this handle itself, and TearDown would close
    // it a second time.
    HANDLE doomed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE kept = NewEvent();
    ASSERT_EQ(ArmWait(doomed), S_OK);
    ASSERT_EQ(ArmWait(kept), S_OK);
    ASSERT_TRUE(corefake::WaitFor([&] { return Engine()->SlotsInUse() == 3; }));
    ASSERT_TRUE(CloseHandle(doomed));
    ASSERT_EQ(m_thread->Post(nullptr, m_sink.get(), 9700, 0, 0, nullptr), S_OK);  // the next wait sees it
    ASSERT_TRUE(corefake::WaitFor([&] { return corefake::lines().Has(5, "wait handle: "); }));
    // An engine that kept retrying the dead handle would drive this counter up within the half
    // second; two waits are allowed for stray wake-ups.
    const uint64_t before = Engine()->Counters().waits.load();
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(Engine()->Counters().waits.load() - before, 2u);
    EXPECT_EQ(Engine()->SlotsInUse(), 2u);
    m_sink->SetHandler([](uint32_t, uint64_t, uint64_t, IUnknown**) { return S_FALSE; });  // one delivery
    SetEvent(kept);
    EXPECT_TRUE(corefake::WaitFor([&] { return Signalled(kept) == 1; }));
}

TEST_P(ApcEngineTest, MoreThanSixteenCompletionsInOneBatchKeepTheirOrder) {
    std::atomic<bool> hold{true};
    std::vector<uint64_t> order;
    m_sink->SetHandler([&](uint32_t m, uint64_t l1, uint64_t, IUnknown**) {
        // Keeps the frame thread inside the first message until all 40 posts are queued behind it,
        // so that they are ready together once hold is cleared.
        if (m == 9800) corefake::WaitFor([&] { return !hold.load(); });
        if (m == 9801) order.push_back(l1);
        return S_OK;
    });
    ASSERT_EQ(m_thread->Post(nullptr, m_sink.get(), 9800, 0, 0, nullptr), S_OK);
    for (uint64_t i = 0; i < 40; ++i)
        ASSERT_EQ(m_thread->Post(nullptr, m_sink.get(), 9801, i, 0, nullptr), S_OK);
    hold = false;
    ASSERT_TRUE(m_sink->WaitCount(9801, 40));
    for (uint64_t i = 0; i < 40; ++i) EXPECT_EQ(order[i], i);
    m_thread = nullptr;
}

// Posts from the frame thread to itself skip the OS queue; they keep their order and a sink that posts to
// itself without end starves neither other threads' posts nor handle waits.
TEST_P(ApcEngineTest, OwnPostsKeepOrderAndStarveNeitherPostsNorWaits) {
    HANDLE event = NewEvent();
    ITavrinThread* thread = m_thread.get();
    corefake::Sink* sink = m_sink.get();
    std::atomic<bool> chain{true};
    std::vector<uint64_t> order;  // frame thread only until the thread stops
    m_sink->SetHandler([&](uint32_t m, uint64_t l1, uint64_t, IUnknown**) {
        if (m == 9900) {
            // The 40 numbered posts go out before the first 9902, so they are queued from inside a
            // handler in one run and their order can be checked as 0 to 39.
            for (uint64_t i = 0; i < 40; ++i) thread->Post(nullptr, sink, 9901, i, 0, nullptr);
            thread->Post(nullptr, sink, 9902, 0, 0, nullptr);
        }
        if (m == 9901) order.push_back(l1);
        // Each 9902 posts the next one, so the thread has a post of its own waiting for as long as
        // chain is true.
        if (m == 9902 && chain) thread->Post(nullptr, sink, 9902, 0, 0, nullptr);
        return m == MSG_STATE ? S_FALSE : S_OK;
    });
    ASSERT_EQ(ArmWait(event), S_OK);
    ASSERT_EQ(m_thread->Post(nullptr, m_sink.get(), 9900, 0, 0, nullptr), S_OK);
    // A thousand rounds show that the chain is in full run before a post from outside and a handle
    // have to compete with it.
    ASSERT_TRUE(m_sink->WaitCount(9902, 1000));
    ASSERT_EQ(m_thread->Post(nullptr, m_sink.get(), 9903, 0, 0, nullptr), S_OK);
    EXPECT_TRUE(m_sink->WaitCount(9903, 1));
    ASSERT_TRUE(SetEvent(event));
    EXPECT_TRUE(corefake::WaitFor([&] { return Signalled(event) == 1; }));
    chain = false;
    m_thread = nullptr;
    ASSERT_EQ(order.size(), 40u);
    for (uint64_t i = 0; i < 40; ++i) EXPECT_EQ(order[i], i);
}

// Waits armed by the posts that run right after a handle was served, each signalled at once, are all
// delivered: none is lost while another handle stays busy.
TEST_P(ApcEngineTest, WaitsArmedWhileAHandleIsBusyAreAllDelivered) {
    constexpr size_t kBatch = 40;
    HANDLE busy = NewEvent(false);
    std::atomic<bool> stop{false};
    std::array<std::atomic<uintptr_t>, kBatch> batch{};
    std::array<std::atomic<int>, kBatch> got{};
    m_sink->SetHandler([&](uint32_t m, uint64_t, uint64_t l2, IUnknown**) {
        if (m != MSG_STATE) return S_OK;
        if (l2 == reinterpret_cast<uintptr_t>(busy)) return stop ? S_FALSE : S_OK;
        for (size_t i = 0; i < kBatch; ++i) got[i] += batch[i] == l2;
        return S_FALSE;  // once
    });
    ASSERT_EQ(ArmWait(busy), S_OK);
    std::thread signaller([&] {
        while (!stop) SetEvent(busy);
    });
    for (int round = 0; round < 30; ++round) {
        for (size_t i = 0; i < kBatch; ++i) {
            // The counter is cleared and the handle stored before the wait is armed, because the
            // frame thread may deliver it before this loop goes on. NewEvent keeps handles open
            // until TearDown, so no value comes back in a later round to be mistaken for an
            // earlier one.
            got[i] = 0;
            HANDLE h = NewEvent(false);
            batch[i] = reinterpret_cast<uintptr_t>(h);
            ASSERT_EQ(ArmWait(h), S_OK);
            SetEvent(h);
        }
        for (size_t i = 0; i < kBatch; ++i)
            ASSERT_TRUE(corefake::WaitFor([&] { return got[i] == 1; }))
                << "round " << round << ", wait " << i;
    }
    // Ends the signalling loop and also makes the handler answer S_FALSE for the busy handle.
    stop = true;
    signaller.join();
    m_thread = nullptr;
}

TEST_P(ApcEngineTest, WaitMessageItemWakesADrivenPumpWith1) {
    auto sink = NewSink();
    HANDLE item = NewEvent();
    std::atomic<HRESULT> result{-1};
    std::atomic<bool> waiting{false};
    std::thread driver([&] {
        CInterfacePtr<ITavrinThread> own;
        // Passing the current thread makes the driver the frame thread, so messages move only
        // while it calls WaitMessage on the pump.
        ASSERT_EQ(
            m_factory->CreateTavrinThread(GetCurrentThread(), nullptr, GetParam(), sink.get(), own.put()),
            S_OK);
        CInterfaceQIPtr<IThreadMessagePump> pump(own.get());
        ASSERT_EQ(pump->WaitMessage(0, 0), S_FALSE);  // registers
        waiting = true;
        result = pump->WaitMessage(reinterpret_cast<uintptr_t>(item), 30000000);
    });
    ASSERT_TRUE(corefake::WaitFor([&] { return waiting.load(); }));
    // The flag is set just before the blocking call, so the pause makes it likely that the driver
    // is already waiting. The event is manual-reset and stays set, so signalling too early would
    // not lose the wake-up.
    std::this_thread::sleep_for(20ms);
    SetEvent(item);
    driver.join();
    EXPECT_EQ(result.load(), S_FALSE);
}

// Every test above runs once per engine kind, and the suffix Plain or Messages in its name tells
// which one failed.
INSTANTIATE_TEST_SUITE_P(Apc, ApcEngineTest, ::testing::Values(ENGINE_APC, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& row) {
                             return row.param == ENGINE_APC ? std::string("Plain") : std::string("Messages");
                         });

}  // namespace
}  // namespace mabrin
