/*
 * Drives frame threads made by the factory through their public interfaces and checks which engine
 * they get, how they start and stop, and what reaches the sink. The threads come in three forms:
 * one started by the factory, one borrowed by passing a thread handle and driven here by
 * WaitMessage and PumpMessage, and one where the create call itself runs the loop until it ends. A
 * sink sees MSG_STATE with lparam2 1 at the start and 0 at the stop, and several tests use those
 * two messages to order their steps. Settings and captured log lines are shared by the whole
 * process, so SetUp clears them before the factory is made.
 */
#include "engine/thread_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "core_fakes.h"
#include "engine/iocp_engine.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/uapc_engine.h"
#include "pal/kernel.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/operation_helpers.h"
#include "test_sink.h"

namespace mabrin {
namespace {

using corefake::NewSink;
using namespace std::chrono_literals;

class ThreadFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        corefake::manager().ClearSettings();
        corefake::lines().Clear();
        ASSERT_EQ(vesksdk::CreateObject<CTavrinThreadFactory>(m_factory.put(), &corefake::manager()), S_OK);
    }
    // The downcast is unchecked, so the thread must come from this factory. The result is a plain
    // pointer without a reference; use it only while the thread is held.
    static CBaseMessagePump* EngineOf(ITavrinThread* thread) {
        return static_cast<CTavrinThread*>(thread)->Pump()->Engine();
    }

    CInterfacePtr<ITavrinThreadFactory> m_factory;
};

TEST_F(ThreadFactoryTest, EngineChoice) {
    int param1 = 0;
    // The setting counts only with ENGINE_FROM_SETTING: "1" then selects the port engine, but the
    // same "1" with ENGINE_APC still gives the APC engine with flags 0. Other small values are
    // taken as wait flags, so 0x4 comes back as 0x4 | 0x2 = 0x6. A non-null pParam1 wins even over
    // an explicit ENGINE_COMPLETION_PORT.
    const struct {
        const char* setting;  // null: absent
        uint32_t unused;
        void* pParam1;
        HRESULT result;
        int flags;  // APC wait flags, -1 for the port engine
    } cases[] = {
        {nullptr, ENGINE_FROM_SETTING, nullptr, S_OK, 0},
        {"", ENGINE_FROM_SETTING, nullptr, S_OK, 0},
        {"0", ENGINE_FROM_SETTING, nullptr, S_OK, 0},
        {"1", ENGINE_FROM_SETTING, nullptr, S_OK, -1},
        {"7", ENGINE_FROM_SETTING, nullptr, S_OK, -1},
        {nullptr, ENGINE_COMPLETION_PORT, nullptr, S_OK, -1},
        {"1", ENGINE_APC, nullptr, S_OK, 0},
        {nullptr, 1, nullptr, S_OK, 0x2},                       // wait-all dropped, alertable added
        {nullptr, 0x4, nullptr, S_OK, 0x6},                     // other flags kept
        {nullptr, ENGINE_COMPLETION_PORT, &param1, S_OK, 0x2},  // pParam1: message-aware
    };
    for (const auto& c : cases) {
        // Cleared for each row, or a row with an absent setting would see the value left by the
        // row before it.
        corefake::manager().ClearSettings();
        if (c.setting != nullptr) corefake::manager().SetSetting("mabrin_apc_val", c.setting);
        auto sink = NewSink();
        CInterfacePtr<ITavrinThread> thread;
        ASSERT_EQ(m_factory->CreateTavrinThread(nullptr, c.pParam1, c.unused, sink.get(), thread.put()),
                  c.result)
            << (c.setting ? c.setting : "(absent)") << " " << c.unused;
        // The engine classes are told apart by dynamic_cast; the port rows stop here because the
        // wait flags are read from CUapc.
        if (c.flags < 0) {
            EXPECT_NE(dynamic_cast<CIocp*>(EngineOf(thread.get())), nullptr)
                << (c.setting ? c.setting : "(absent)");
            continue;
        }
        auto* apc = dynamic_cast<CUapc*>(EngineOf(thread.get()));
        ASSERT_NE(apc, nullptr);
        EXPECT_EQ(static_cast<int>(apc->WaitFlags()), c.flags)
            << (c.setting ? c.setting : "(absent)") << " " << c.unused;
    }
}

// The create call gets neither a thread handle nor a place for the result, so it runs the loop on
// the runner thread and returns when that loop ends. The start message posts 9500, and the handler
// of 9500 tries a second create on the same OS thread and then stops the loop.
TEST_F(ThreadFactoryTest, CallerThreadRunsItsOwnLoopAndSecondCreateAnswers1) {
    auto sink = NewSink();
    ITavrinThreadFactory* factory = m_factory.get();
    // Both start at -1, which is neither S_OK nor S_FALSE, so a call that never happened cannot
    // pass for a good answer.
    std::atomic<HRESULT> nested{-1};
    std::atomic<HRESULT> outer{-1};
    CInterfacePtr<ITavrinThread> current;
    sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        if (m == 9500) {
            nested = factory->CreateTavrinThread(nullptr, nullptr, ENGINE_FROM_SETTING,
                                                 corefake::NewSink().get(), nullptr);
            factory->GetCurrentThread(current.put());
            // This post without a sink, followed by the wake, ends the loop from inside; without
            // it runner.join() would wait on.
            current->Post(nullptr, nullptr, 0, 0, 0, nullptr);
            static_cast<CTavrinThread*>(current.get())->Pump()->Engine()->Wake();
        }
        return S_OK;
    });
    std::thread runner([&] {
        // Posts a message to itself once running, then ends its loop from inside.
        sink->SetHandler([&, inner = sink->handler](uint32_t m, uint64_t l1, uint64_t l2, IUnknown** o) {
            if (m == MSG_STATE && l2 == 1) {
                // In a MSG_STATE message lparam1 is the frame thread's address as an integer, the
                // only way to reach it here, as the create call has not returned and was given no
                // out pointer.
                reinterpret_cast<ITavrinThread*>(static_cast<uintptr_t>(l1))
                    ->Post(nullptr, sink.get(), 9500, 0, 0, nullptr);
            }
            return inner(m, l1, l2, o);
        });
        outer = factory->CreateTavrinThread(nullptr, nullptr, ENGINE_APC, sink.get(), nullptr);
    });
    runner.join();  // the loop ended: the call returned
    EXPECT_EQ(outer.load(), S_OK);
    EXPECT_EQ(nested.load(), S_FALSE);
    EXPECT_EQ(sink->All().back().message, MSG_STATE);
    // The frame thread is out of the map and the stopped thread is no longer current.
    CInterfacePtr<ITavrinThread> again;
    EXPECT_EQ(current->IsCurrentThread(0), S_FALSE);
    current = nullptr;
}

TEST_F(ThreadFactoryTest, SecondRegistrationOfOneThreadIsRefusedAndLogged) {
    auto sink = NewSink();
    CInterfacePtr<ITavrinThread> first, second;
    // A handle borrows an existing OS thread instead of starting one. Creating the object does not
    // register it yet, which is why a second object for the same thread is also made with S_OK;
    // the clash shows only at the first wait.
    ASSERT_EQ(m_factory->CreateTavrinThread(GetCurrentThread(), nullptr, ENGINE_APC, sink.get(), first.put()),
              S_OK);
    ASSERT_EQ(
        m_factory->CreateTavrinThread(GetCurrentThread(), nullptr, ENGINE_APC, sink.get(), second.put()),
        S_OK);
    CInterfaceQIPtr<IThreadMessagePump> pumpA(first.get()), pumpB(second.get());
    ASSERT_TRUE(pumpA && pumpB);
    EXPECT_EQ(pumpA->WaitMessage(0, 0), S_FALSE);  // registers
    // The first object already holds this OS thread's place in the map, so the second cannot
    // register and its wait ends with E_ABORT rather than S_FALSE, which means nothing to pump.
    EXPECT_EQ(pumpB->WaitMessage(0, 0), E_ABORT);
    EXPECT_TRUE(corefake::lines().Has(5, " while append "));
    EXPECT_EQ(corefake::lines().Find("find thread[").size(), 1u);
    // Now the map holds this thread: a create for the calling thread answers 1.
    CInterfacePtr<ITavrinThread> third;
    EXPECT_EQ(m_factory->CreateTavrinThread(GetCurrentThread(), nullptr, 0, sink.get(), third.put()),
              S_FALSE);
    CInterfacePtr<ITavrinThread> current;
    EXPECT_EQ(m_factory->GetCurrentThread(current.put()), S_OK);
    EXPECT_EQ(current.get(), first.get());
    // This pointer and first refer to the same object; both must go before the thread counts as
    // released.
    current = nullptr;
    first = nullptr;  // a borrowed thread is never waited for
    // The pump interface was queried earlier and can still be called after the release. It now
    // answers E_ABORT, and the last check shows that the map entry is gone too.
    EXPECT_EQ(pumpA->WaitMessage(0, 0), E_ABORT);
    EXPECT_EQ(pumpA->IsRunning(), S_FALSE);
    EXPECT_EQ(m_factory->GetCurrentThread(current.put()), S_FALSE);
}

// The driver thread creates a borrowed thread and waits in it without limit, while the main thread
// drops the ITavrinThread pointer. The release must wake that wait with E_ABORT and must not
// itself wait for the driver.
TEST_F(ThreadFactoryTest, BorrowedThreadReleasedFromAnotherThreadDoesNotHang) {
    auto sink = NewSink();
    CInterfacePtr<ITavrinThread> thread;
    std::atomic<bool> ready{false};
    std::atomic<HRESULT> last{0};
    std::thread driver([&] {
        CInterfacePtr<ITavrinThread> own;
        ASSERT_EQ(
            m_factory->CreateTavrinThread(GetCurrentThread(), nullptr, ENGINE_APC, sink.get(), own.put()),
            S_OK);
        CInterfaceQIPtr<IThreadMessagePump> pump(own.get());
        // After the copy the local pointer is cleared, so the main thread's pointer is the one
        // whose release matters. The ready flag is set last: once the main thread sees it, the
        // write to thread is complete.
        thread = own;
        own = nullptr;
        ready = true;
        for (;;) {
            const HRESULT hr = pump->WaitMessage(0, kWaitForever);
            last = hr;
            if (hr == E_ABORT) break;
            // S_FALSE means there was nothing to dispatch, so the loop waits again; other results
            // lead to one pump call.
            if (hr != S_FALSE) pump->PumpMessage(nullptr);
        }
    });
    ASSERT_TRUE(corefake::WaitFor([&] { return ready.load(); }));
    // The sink has been told of the start by now, so the release below stops a thread that has
    // reported itself running.
    ASSERT_TRUE(sink->WaitCount(MSG_STATE, 1));
    thread = nullptr;  // from this thread: returns at once
    driver.join();
    EXPECT_EQ(last.load(), E_ABORT);
    // The last message is the stop notification, with lparam2 0, so the release was reported to
    // the sink as well.
    EXPECT_EQ(sink->All().back().lparam2, 0u);
}

TEST_F(ThreadFactoryTest, OperationCompletedBeforeTheLoopFirstWaitsReachesItsOwner) {
    auto threadSink = NewSink();
    auto frameSink = NewSink();
    CInterfacePtr<ITavrinThread> thread;
    // A borrowed thread registers only at its first wait, so the window stays open until this test waits.
    ASSERT_EQ(m_factory->CreateTavrinThread(GetCurrentThread(), nullptr, ENGINE_APC, threadSink.get(),
                                            thread.put()),
              S_OK);
    CInterfacePtr<ITavrin> frame;
    ASSERT_EQ(thread->CreateTavrin(frameSink.get(), 0, frame.put()), S_OK);
    CInterfacePtr<IVeskIoOperation> op;
    ASSERT_EQ(frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, op.put()), S_OK);
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, 0);
    CInterfacePtr<ITavrinThread> owner;
    EXPECT_EQ(op->GetOwnerThread(reinterpret_cast<void**>(owner.put())), S_OK);
    EXPECT_EQ(owner.get(), thread.get());
    owner = nullptr;
    // Completed while the owner is known to the operation but not yet registered by a wait. The
    // completion has to be kept until the pump runs, or the loop below would find nothing.
    EXPECT_EQ(vesksdk::CompleteVeskIoOperation(op.get(), 0, nullptr), S_OK);

    CInterfaceQIPtr<IThreadMessagePump> pump(thread.get());
    ASSERT_TRUE(pump);
    // Polls with a zero timeout for at most 100 turns, so a lost completion fails the count below
    // instead of hanging the test.
    for (int turn = 0; turn < 100 && frameSink->Count(MSG_IOCOMPLETE) == 0; ++turn) {
        const HRESULT hr = pump->WaitMessage(0, 0);
        ASSERT_NE(hr, E_ABORT);
        if (hr != S_FALSE) pump->PumpMessage(nullptr);
    }
    EXPECT_EQ(frameSink->Count(MSG_IOCOMPLETE), 1u);
    EXPECT_EQ(frame->Shutdown(), S_OK);
}

TEST_F(ThreadFactoryTest, GarbageThreadHandleIsRefused) {
    auto sink = NewSink();
    CInterfacePtr<ITavrinThread> thread;
    // A refusal must show twice: in the result, and in an out pointer that is still null.
    EXPECT_EQ(m_factory->CreateTavrinThread(reinterpret_cast<HANDLE>(uintptr_t{0x123456789ABC0}), nullptr, 0,
                                            sink.get(), thread.put()),
              E_INVALIDARG);
    EXPECT_FALSE(thread);
}

TEST_F(ThreadFactoryTest, AssociateHandleOnApcGivesAWorkingEvent) {
    auto sink = NewSink();
    CInterfacePtr<ITavrinThread> thread;
    ASSERT_EQ(m_factory->CreateTavrinThread(nullptr, nullptr, ENGINE_FROM_SETTING, sink.get(), thread.put()),
              S_OK);
    CInterfaceQIPtr<Iocp> iocp(thread.get());
    ASSERT_TRUE(iocp);
    uint64_t out = 0;
    // With a null handle the APC engine makes an event and returns it through out as an integer.
    // It starts unsignalled, and the caller closes it, as the end of the test does.
    EXPECT_EQ(iocp->AssociateHandle(nullptr, 0, &out), S_OK);
    HANDLE event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(out));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // manual reset
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(ThreadFactoryTest, AssociateHandleOnPortGivesMinusOne) {
    auto sink = NewSink();
    CInterfacePtr<ITavrinThread> thread;
    ASSERT_EQ(
        m_factory->CreateTavrinThread(nullptr, nullptr, ENGINE_COMPLETION_PORT, sink.get(), thread.put()),
        S_OK);
    CInterfaceQIPtr<Iocp> iocp(thread.get());
    uint64_t out = 0;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(iocp->AssociateHandle(event, 0, &out), S_OK);
    // The port engine returns no event: out is -1 with all 64 bits set, and the handle passed in
    // stays the caller's to close.
    EXPECT_EQ(out, ~uint64_t{0});
    EXPECT_EQ(iocp->AssociateHandle(reinterpret_cast<HANDLE>(uintptr_t{0x5550}), 0, &out),
              S_OK);  // refused, ignored
    CloseHandle(event);
}

TEST_F(ThreadFactoryTest, ThreadStepFormWithParam1) {
    auto sink = NewSink();
    int param1 = 0;
    CInterfacePtr<ITavrinThread> thread;
    ASSERT_EQ(m_factory->CreateTavrinThread(nullptr, &param1, ENGINE_FROM_SETTING, sink.get(), thread.put()),
              S_OK);
    void* out = nullptr;
    // Without a sink, and with an address as lparam2, Post is a query: the pParam1 given at
    // creation is stored through that address before the call returns, so out can be checked at
    // once.
    EXPECT_EQ(thread->Post(nullptr, nullptr, 0, 0, reinterpret_cast<uintptr_t>(&out), nullptr), S_OK);
    EXPECT_EQ(out, &param1);
    // With a sink and message number 0 the post arrives as MSG_EXECUTE, and its two parameters are
    // replaced by the frame thread and pParam1, although zeros were passed.
    ASSERT_EQ(thread->Post(nullptr, sink.get(), 0, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(sink->WaitCount(MSG_EXECUTE, 1));
    // The copy must be kept in a variable, because execute refers to an element inside it.
    const auto got = sink->All();
    const auto& execute = got.back();
    EXPECT_EQ(execute.lparam1, reinterpret_cast<uintptr_t>(static_cast<ITavrinThread*>(thread.get())));
    EXPECT_EQ(execute.lparam2, reinterpret_cast<uintptr_t>(&param1));
    EXPECT_EQ(execute.threadId, EngineOf(thread.get())->ThreadId());
}

TEST_F(ThreadFactoryTest, BannerLines) {
    // The captured lines were cleared before the factory was made, so finding exactly one of each
    // line covers creation and Startup together.
    static_cast<CTavrinThreadFactory*>(m_factory.get())->Startup();
    const auto built = corefake::lines().Find("1.0 builded in ");
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].level, 7u);
    // The shape is that of __DATE__ and __TIME__, where a one-digit day is padded with a space,
    // hence [ 0-9] before the second digit.
    EXPECT_TRUE(std::regex_match(
        built[0].text, std::regex(R"(1\.0 builded in [A-Z][a-z]{2} [ 0-9]\d \d{4} \d\d:\d\d:\d\d)")))
        << built[0].text;
    const auto info = corefake::lines().Find("ossysinfo: ");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, 7u);
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    // The processor count is read at run time because it differs between machines. With eight
    // processors, "ossysinfo: 8/1.2.3:NT" would match, and so would the same text without the
    // suffix.
    EXPECT_TRUE(std::regex_match(
        info[0].text,
        std::regex("ossysinfo: " + std::to_string(system.dwNumberOfProcessors) + R"(/\d+\.\d+\.\d+(:NT)?)")))
        << info[0].text;
}

// A non-null pParam1 makes the thread message-aware, so messages posted to its OS queue are
// offered to the sink as MSG_REQUEST. The test checks their order, that several waiting messages
// are all taken, and that a quit message stops the loop for good.
TEST_F(ThreadFactoryTest, WindowMessagesAndQuit) {
    auto sink = NewSink();
    int param1 = 0;
    std::atomic<bool> hold{true};
    // Written by the pump's thread without a lock. The main thread reads it only after finding the
    // stop message in the sink, whose mutex orders the two accesses.
    std::vector<std::pair<UINT, WPARAM>> offered;
    sink->SetHandler([&](uint32_t m, uint64_t, uint64_t l2, IUnknown**) {
        if (m == MSG_REQUEST) {
            // The request carries the address of the MSG in lparam2; the two fields are copied
            // here rather than the pointer kept.
            const MSG* msg = reinterpret_cast<const MSG*>(static_cast<uintptr_t>(l2));
            offered.emplace_back(msg->message, msg->wParam);
            // Has to run on the pump's own thread, since PostQuitMessage acts on the queue of the
            // thread that calls it.
            if (msg->message == WM_USER + 3) PostQuitMessage(0);
            return S_FALSE;  // consumed
        }
        if (m == 9600) corefake::WaitFor([&] { return !hold.load(); });
        return S_OK;
    });
    CInterfacePtr<ITavrinThread> thread;
    ASSERT_EQ(m_factory->CreateTavrinThread(nullptr, &param1, ENGINE_FROM_SETTING, sink.get(), thread.put()),
              S_OK);
    ASSERT_TRUE(sink->WaitCount(MSG_STATE, 1));
    const uint32_t tid = EngineOf(thread.get())->ThreadId();
    // The queue exists once the thread has looked at it.
    ASSERT_TRUE(corefake::WaitFor([&] { return PostThreadMessageA(tid, WM_USER + 1, 1, 0) != 0; }));
    ASSERT_TRUE(corefake::WaitFor([&] { return sink->Count(MSG_REQUEST) == 1; }));
    ASSERT_EQ(thread->Post(nullptr, sink.get(), 9600, 0, 0, nullptr), S_OK);  // holds the thread
    // Both are queued while 9600 blocks the thread, so it finds two messages waiting when it looks
    // again. A pump that took one message per wake-up could leave the second behind.
    ASSERT_TRUE(PostThreadMessageA(tid, WM_USER + 2, 2, 0));
    ASSERT_TRUE(PostThreadMessageA(tid, WM_USER + 3, 3, 0));
    hold = false;
    ASSERT_TRUE(corefake::WaitFor([&] {
        const auto got = sink->All();
        // The message number alone is not enough, as the start is a MSG_STATE too; lparam2 0 marks
        // the stop.
        return got.back().message == MSG_STATE && got.back().lparam2 == 0;
    }));
    // The quit message ends the loop without being offered to the sink, so there are three
    // requests and not four.
    EXPECT_EQ(sink->Count(MSG_REQUEST), 3u);
    EXPECT_EQ(offered,
              (std::vector<std::pair<UINT, WPARAM>>{{WM_USER + 1, 1}, {WM_USER + 2, 2}, {WM_USER + 3, 3}}));
    // After the stop a post is turned down with ERROR_CANCELLED and logged, rather than queued for
    // a loop that will not run.
    EXPECT_EQ(thread->Post(nullptr, sink.get(), 9601, 0, 0, nullptr), ERROR_CANCELLED);
    EXPECT_TRUE(corefake::lines().Has(5, "post iodata: "));
    // The loop ends: the OS thread finishes without anyone releasing the frame thread.
    EXPECT_EQ(WaitForSingleObject(EngineOf(thread.get())->ThreadHandle(), 20000), WAIT_OBJECT_0);
    const auto all = sink->All();
    // Counts over the whole record, so a second stop notification would be noticed wherever it
    // came.
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(),
                      [](const corefake::Received& r) { return r.message == MSG_STATE && r.lparam2 == 0; }),
        1);
    thread = nullptr;
}

}  // namespace
}  // namespace mabrin
