/*
 * Exercises waits on kernel handles that a frame thread carries out: a test posts a STEP_WAIT or
 * STEP_WAIT_QUIET step with the handle's value, signals or cancels, and then checks the messages
 * the sink recorded. A signal arrives as MSG_STATE with a zero lparam1, while a cancelled
 * STEP_WAIT arrives as MSG_STATE with the owning thread's address there. Delivery happens on the
 * frame's thread, so the tests wait for a count or call Settle before they look at the records.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "frame_test_support.h"
#include "pal/ioport.h"
#include "pal/kernel.h"
#include "tavrin/wire_values.h"

namespace {

using namespace frametest;
using namespace std::chrono_literals;

class HandleWaitTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        frame = ft.NewFrame(sink.get(), 0);
        event = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // auto-reset: each signal is taken once
        ASSERT_NE(event, nullptr);
    }
    void TearDown() override {
        if (frame) frame->Shutdown();
        frame = nullptr;
        CloseHandle(event);
    }
    uint64_t EventValue() const { return reinterpret_cast<uintptr_t>(event); }
    // Waits until everything the thread had queued before this call was delivered.
    void Settle() {
        // The count is taken before the post, so markers left by earlier calls cannot satisfy the
        // wait below.
        const size_t markers = sink->Count(kMarker);
        ASSERT_EQ(frame->PostMessage(kMarker, 0, 0, nullptr), S_OK);
        ASSERT_TRUE(sink->WaitCount(kMarker, markers + 1));
    }
    // Counts signals only: a cancelled wait also sends MSG_STATE, but with the owner in lparam1
    // instead of zero.
    size_t Signals() {
        size_t n = 0;
        for (const auto& r : sink->All())
            n += r.message == MSG_STATE && r.lparam1 == 0 && r.lparam2 == EventValue();
        return n;
    }
    uint64_t Owner() { return reinterpret_cast<uintptr_t>(ft.thread.get()); }

    FrameThread ft{GetParam()};
    CInterfacePtr<Sink> sink = NewSink();
    CInterfacePtr<ITavrin> frame;
    HANDLE event = nullptr;
};

TEST_P(HandleWaitTest, ZeroKeepsWaitingAndAnythingElseEndsTheWait) {
    // Atomic because the test changes it while the handler reads it on the frame's thread.
    std::atomic<HRESULT> answer{S_OK};
    sink->SetHandler(
        [&](uint32_t m, uint64_t, uint64_t, IUnknown**) { return m == MSG_STATE ? answer.load() : S_OK; });
    ASSERT_EQ(ft.thread->Post(nullptr, sink.get(), 0, STEP_WAIT_QUIET, EventValue(), nullptr), S_OK);
    for (size_t round = 1; round <= 3; ++round) {
        ASSERT_TRUE(SetEvent(event));
        // The signal must be consumed before the next SetEvent: an auto-reset event holds one
        // signal, so two sets in a row could merge into one and the count would fall behind.
        ASSERT_TRUE(corefake::WaitFor([&] { return Signals() == round; }));
        Settle();
        EXPECT_EQ(Signals(), round);  // nothing more until the next signal
    }
    // A nonzero answer still lets the fourth signal through, then ends the wait; the fifth
    // SetEvent must find nobody to take it and leave the count at 4.
    answer = 1;
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(corefake::WaitFor([&] { return Signals() == 4; }));
    ASSERT_TRUE(SetEvent(event));
    std::this_thread::sleep_for(30ms);
    Settle();
    EXPECT_EQ(Signals(), 4u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // the wait is gone: the signal stayed
    for (const auto& r : sink->All()) {
        if (r.message == MSG_STATE) {
            EXPECT_EQ(r.threadId, ft.ThreadId());
        }
    }
}

TEST_P(HandleWaitTest, ObjectLeftInThePairRunsAfterTheRecordLockIsLeft) {
    CInterfacePtr<IVeskIoOperation> op;
    ASSERT_EQ(frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, op.put()), S_OK);
    auto left = NewSink();  // the object the sink leaves behind
    std::atomic<bool> closedFromOutside{false};
    ITavrin* rawFrame = frame.get();
    IVeskIoOperation* rawOp = op.get();
    sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown** pair) {
        if (m == MSG_STATE && pair != nullptr) {
            // The slot takes over a reference, so one is added here; it is given back after
            // MSG_EXECUTE delivers the object.
            left->AddRef();
            pair[1] = static_cast<IVeskMessageEvents*>(left.get());
        } else if (m == MSG_EXECUTE) {
            EXPECT_EQ(*pair, static_cast<IVeskMessageEvents*>(left.get()));
            // Closing the operation closes the wait below it and takes that record's lock.
            auto closing = std::async(std::launch::async, [&] { rawFrame->CancelVeskIoOperation(rawOp); });
            // If the lock were still held during this call, the other thread could not finish and
            // the flag would stay false after ten seconds.
            closedFromOutside = closing.wait_for(10s) == std::future_status::ready;
        }
        return S_OK;
    });
    ASSERT_EQ(ft.thread->Post(op.get(), nullptr, 0, STEP_WAIT_QUIET, EventValue(), nullptr), S_OK);
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(sink->WaitCount(MSG_EXECUTE, 1));
    EXPECT_TRUE(closedFromOutside.load());
    const auto got = sink->All();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 1].message, MSG_EXECUTE);
    EXPECT_EQ(got[got.size() - 1].lparam1, 0u);
    EXPECT_EQ(got[got.size() - 1].lparam2, 0u);
    Settle();
    // Two means the test's own pointer plus this AddRef, so the reference put in the pair is gone.
    EXPECT_EQ(left->AddRef(), 2u);  // released after the follow-up
    left->Release();
}

TEST_P(HandleWaitTest, ClosingAProcessWaitTellsTheSink) {
    CInterfacePtr<IVeskIoOperation> op;
    ASSERT_EQ(frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, op.put()), S_OK);
    auto object = NewSink();
    IUnknown* given = static_cast<IVeskMessageEvents*>(object.get());
    ASSERT_EQ(ft.thread->Post(op.get(), sink.get(), 0, STEP_WAIT, EventValue(), given), S_OK);
    // Lets the thread handle the Post first, so that the cancel meets an armed wait.
    Settle();
    EXPECT_EQ(frame->CancelVeskIoOperation(op.get()), S_OK);
    ASSERT_TRUE(sink->WaitCount(MSG_STATE, 1));
    const auto got = sink->All();
    size_t cancels = 0;
    for (const auto& r : got) {
        if (r.message != MSG_STATE) continue;
        ++cancels;
        EXPECT_EQ(r.lparam1, Owner());  // the owner is still set: this is no signal
        EXPECT_EQ(r.lparam2, EventValue());
        EXPECT_EQ(r.object, given);
    }
    EXPECT_EQ(cancels, 1u);
    ASSERT_TRUE(SetEvent(event));
    Settle();
    EXPECT_EQ(Signals(), 0u);
}

TEST_P(HandleWaitTest, StopCancelsEveryProcessWait) {
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const uint64_t secondValue = reinterpret_cast<uintptr_t>(second);
    ASSERT_EQ(ft.thread->Post(nullptr, sink.get(), 0, STEP_WAIT, EventValue(), nullptr), S_OK);
    ASSERT_EQ(ft.thread->Post(nullptr, sink.get(), 0, STEP_WAIT, secondValue, nullptr), S_OK);
    ASSERT_EQ(ft.thread->Post(nullptr, sink.get(), 0, STEP_WAIT_QUIET, secondValue, nullptr), S_OK);
    Settle();
    const uint64_t owner = Owner();
    frame->Shutdown();
    frame = nullptr;
    ft.thread = nullptr;  // the last reference: the thread stops with its waits armed
    // Settle needs the frame, which is gone, so the cancel messages must have arrived by the time
    // the last reference was dropped.
    size_t first = 0, other = 0;
    for (const auto& r : sink->All()) {
        if (r.message != MSG_STATE) continue;
        EXPECT_EQ(r.lparam1, owner);
        first += r.lparam2 == EventValue();
        other += r.lparam2 == secondValue;
    }
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(other, 1u);  // the kind-17 wait is closed without a message
    CloseHandle(second);
}

TEST_P(HandleWaitTest, OnlyWaitableHandlesAreTaken) {
    HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(closed);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    // Refused values: no handle, an arbitrary number, a closed event and a completion port, which
    // is open but not accepted for waiting. Post refuses them at once rather than through a
    // message.
    const uint64_t bad[] = {0, 0x12345, reinterpret_cast<uintptr_t>(closed),
                            reinterpret_cast<uintptr_t>(port)};
    for (uint64_t value : bad) {
        SCOPED_TRACE(value);
        EXPECT_EQ(ft.thread->Post(nullptr, sink.get(), 0, STEP_WAIT_QUIET, value, nullptr), E_INVALIDARG);
        EXPECT_EQ(ft.thread->Post(nullptr, sink.get(), 0, STEP_WAIT, value, nullptr), E_INVALIDARG);
    }
    // The event is good here, but with neither an operation nor a sink there is nowhere to
    // deliver.
    EXPECT_EQ(ft.thread->Post(nullptr, nullptr, 0, STEP_WAIT_QUIET, EventValue(), nullptr), E_INVALIDARG);
    CloseHandle(port);
    Settle();
    for (const auto& r : sink->All()) EXPECT_NE(r.message, MSG_STATE);
}

INSTANTIATE_TEST_SUITE_P(Engines, HandleWaitTest, ::testing::Values(kPort, kApc), EngineName);

}  // namespace
