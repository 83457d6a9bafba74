/*
 * Drives a frame on a live frame thread, once for each of the two engines, and checks its
 * operation cache, cancelling, shutdown, messages and timers. The test's own thread makes the
 * calls, while a recording sink collects what the frame thread delivers. The two meet by waiting
 * on the sink's message counts or on atomics that a handler sets. That nothing more arrives is
 * checked only behind a marker message, since earlier messages may still be under way. Handlers
 * capture a test's locals by reference, so a test has to see them finish before it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "frame_test_support.h"
#include "operation/io_area.h"
#include "pal/kernel.h"
#include "tavrin/wire_values.h"

namespace {

using namespace frametest;
using namespace std::chrono_literals;
using mabrin::COverlappedex;

// Members go in reverse order: the fixture's reference to the sink is dropped first, then the
// thread. Frames made in a test body are gone before either.
class FrameTest : public ::testing::TestWithParam<uint32_t> {
protected:
    FrameThread ft{GetParam()};
    CInterfacePtr<Sink> sink = NewSink();

    // Uses EXPECT because gtest's ASSERT needs a void function. A failed creation therefore
    // returns an empty pointer and the test goes on.
    CInterfacePtr<IVeskIoOperation> NewOp(ITavrin* frame, uint32_t flags = 0) {
        CInterfacePtr<IVeskIoOperation> op;
        EXPECT_EQ(frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, flags, op.put()), S_OK);
        return op;
    }
    // Waits until every message posted before this call reached the sink.
    void Settle(ITavrin* frame) {
        // Read before the post, so a marker left by an earlier call cannot end the wait: with one
        // already there, it waits for two.
        const size_t markers = sink->Count(kMarker);
        ASSERT_EQ(frame->PostMessage(kMarker, 0, 0, nullptr), S_OK);
        ASSERT_TRUE(sink->WaitCount(kMarker, markers + 1));
    }
};

TEST_P(FrameTest, CacheKeepsTheNewestAndClosesTheOldest) {
    // The cache holds two. Adding a, b and c in turn overflows it on the third Add, which closes a
    // with ERROR_CANCELLED and leaves b and c.
    auto frame = ft.NewFrame(sink.get(), 2);
    auto a = NewOp(frame.get()), b = NewOp(frame.get()), c = NewOp(frame.get());
    for (auto* op : {a.get(), b.get(), c.get()}) EXPECT_EQ(frame->Add(op, 0), S_OK);
    EXPECT_TRUE(IsClosed(a.get()));
    EXPECT_EQ(ErrorOf(a.get()), ERROR_CANCELLED);
    EXPECT_FALSE(IsClosed(b.get()));
    CInterfacePtr<IVeskIoOperation> first, second;
    ASSERT_EQ(frame->Pop(0, first.put()), S_OK);
    ASSERT_EQ(frame->Pop(0, second.put()), S_OK);
    EXPECT_EQ(first.get(), b.get());  // oldest first
    EXPECT_EQ(second.get(), c.get());
    // Popped operations are listed again: the frame can cancel them.
    EXPECT_EQ(frame->CancelVeskIoOperation(b.get()), S_OK);
    EXPECT_TRUE(IsClosed(b.get()));
    EXPECT_EQ(frame->Shutdown(), S_OK);
}

TEST_P(FrameTest, AddRefusesOperationsItCannotTake) {
    // Room for four, and only one operation below gets in, so no refusal here can come from a full
    // cache.
    auto frame = ft.NewFrame(sink.get(), 4);
    FrameThread other(GetParam());
    auto otherSink = NewSink();
    auto otherFrame = other.NewFrame(otherSink.get(), 4);

    std::atomic<bool> release{false}, held{false};
    sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        if (m == 9001) {
            held = true;
            // Blocks the frame thread itself, so whatever is posted after 9001 stays undelivered
            // until release is set.
            corefake::WaitFor([&] { return release.load(); });
        }
        return S_OK;
    });
    // Five operations, each refused for its own reason: a message still linked to it, the one-shot
    // flag, already closed, already in the cache, or made by a frame of another thread.
    auto linked = NewOp(frame.get());
    auto oneShot = NewOp(frame.get(), mabrin::kOpOneShot);
    auto closed = NewOp(frame.get());
    ASSERT_EQ(frame->CancelVeskIoOperation(closed.get()), S_OK);
    auto cached = NewOp(frame.get());
    ASSERT_EQ(frame->Add(cached.get(), 0), S_OK);
    auto foreign = NewOp(otherFrame.get());
    // A message posted for the operation stays linked below it while the thread is held.
    ASSERT_EQ(frame->PostMessage(9001, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(corefake::WaitFor([&] { return held.load(); }));
    ASSERT_EQ(ft.thread->Post(linked.get(), nullptr, 9002, 0, 0, nullptr), S_OK);

    for (IVeskIoOperation* op : {linked.get(), oneShot.get(), closed.get(), cached.get(), foreign.get()}) {
        // Emptied each turn, so the "append: " line found below comes from this Add and not from
        // the previous one.
        corefake::lines().Clear();
        const uint64_t mark = 4242;
        // A successful Add sets this parameter to 0, as the next test shows. Finding 4242
        // afterwards proves that a refused operation is left as it was, even with reset flag 1
        // given.
        op->SetOpParam1(mark);
        EXPECT_EQ(frame->Add(op, 1), S_FALSE);
        EXPECT_TRUE(corefake::lines().Has(5, "append: "));
        uint64_t lparam1 = 0;
        op->GetOpParams(nullptr, &lparam1, nullptr);
        EXPECT_EQ(lparam1, mark);  // not reset
    }
    // A refusal does not close the operation either; it stays with the caller.
    EXPECT_FALSE(IsClosed(linked.get()));
    EXPECT_FALSE(IsClosed(foreign.get()));
    release = true;
    ASSERT_TRUE(sink->WaitCount(9001, 1));  // the handler is done with this test's locals
    EXPECT_EQ(frame->Add(nullptr, 0), S_FALSE);
    EXPECT_EQ(otherFrame->Shutdown(), S_OK);
    EXPECT_EQ(frame->Shutdown(), S_OK);
}

TEST_P(FrameTest, AddResetsWhatItsFlagsSay) {
    auto frame = ft.NewFrame(sink.get(), 4);
    // What must survive an Add with the given flags. Flag 1 drops the whole area and the data
    // buffer with it, flag 2 drops the address buffer, and flag 4 keeps the area but takes the
    // data buffer out of it.
    struct Case {
        uint32_t flags;
        bool areaKept, bufferKept, addressKept;
    } const cases[] = {
        {0, true, true, true},
        {1, false, false, true},
        {2, true, true, false},
        {4, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        auto op = NewOp(frame.get());
        CInterfacePtr<IBuffer> buffer, address, attached;
        // From here to the Add, the operation is filled with state that a reset has to undo:
        // sizes, attached objects, an offset of 2, a parameter of 99 and an error of 5.
        ASSERT_EQ(op->AllocIoBuffer(0, "abcdefgh", 0, 8, 8, nullptr), S_OK);
        ASSERT_EQ(op->SetIoBuffer(0, 8, 8), S_OK);
        // This reference and the one to the address buffer keep both objects alive through the
        // Add, so the pointer comparisons below cannot be fooled by a new object at a reused
        // address.
        ASSERT_EQ(op->GetIoBufferObject(0, buffer.put(), nullptr), S_OK);
        ASSERT_EQ(op->Get(HOLDER_OP_ADDRESS, 0, IID_IBuffer, reinterpret_cast<void**>(address.put())), S_OK);
        ASSERT_EQ(op->AllocIoBuffer(1, "x", 0, 1, 1, nullptr), S_OK);  // attached to the data buffer
        ASSERT_EQ(address->SetObject(3, buffer.get()), S_OK);
        buffer->SetOffset(2);
        op->SetOpParam1(99);
        op->SetCompletedResult(5);
        auto area = static_cast<mabrin::OSBUFFER_IOPARAM*>(RecordOf(op.get())->AreaLocked());

        ASSERT_EQ(frame->Add(op.get(), c.flags), S_OK);
        COverlappedex* record = RecordOf(op.get());
        EXPECT_EQ(record->AreaLocked() == area, c.areaKept);
        EXPECT_EQ(record->AddressBufferLocked() == address.get(), c.addressKept);
        // With flag 1 the area is gone and the old pointer must not be read.
        if (c.areaKept) {
            EXPECT_EQ(area->area.buffer == buffer.get(), c.bufferKept);
            EXPECT_EQ(area->area.transferred + area->area.size + area->area.minimum + area->area.count, 0u);
        }
        if (c.bufferKept) {
            // Starts at 7, so a GetOffset that wrote nothing would fail the check as well.
            uint32_t offset = 7;
            void* none = nullptr;
            buffer->GetOffset(&offset);
            EXPECT_EQ(offset, 0u);
            EXPECT_EQ(buffer->GetObject(0, &none), S_FALSE);
        }
        if (c.addressKept) {
            void* none = nullptr;
            // The data buffer was attached at index 3 above; a kept address buffer must have let
            // it go.
            EXPECT_EQ(address->GetObject(3, &none), S_FALSE);
        }
        uint64_t lparam1 = 1;
        op->GetOpParams(nullptr, &lparam1, nullptr);
        EXPECT_EQ(lparam1, 0u);
        EXPECT_EQ(ErrorOf(op.get()), 0u);
        CInterfacePtr<IVeskIoOperation> back;
        // Takes the operation out again. Pop gives the oldest first, so one left behind would be
        // handed to the next case in place of its own.
        ASSERT_EQ(frame->Pop(0, back.put()), S_OK);
        EXPECT_EQ(back.get(), op.get());
    }
    EXPECT_EQ(frame->Shutdown(), S_OK);
}

TEST_P(FrameTest, PopMakesWhatItsFlagsAskFor) {
    auto frame = ft.NewFrame(sink.get(), 2);
    auto op = NewOp(frame.get());
    // Strips both the area and the address buffer, so whatever the record holds after the Pop was
    // made by the Pop.
    ASSERT_EQ(frame->Add(op.get(), 1 | 2), S_OK);
    COverlappedex* record = RecordOf(op.get());
    ASSERT_EQ(record->AreaLocked(), nullptr);
    ASSERT_EQ(record->AddressBufferLocked(), nullptr);
    CInterfacePtr<IVeskIoOperation> back;
    ASSERT_EQ(frame->Pop(1 | 2 | 4, back.put()), S_OK);
    ASSERT_EQ(back.get(), op.get());
    auto* area = static_cast<mabrin::OSBUFFER_IOPARAM*>(record->AreaLocked());
    ASSERT_NE(area, nullptr);
    EXPECT_GE(area->area.capacity, 3u);
    EXPECT_NE(area->area.buffer, nullptr);
    EXPECT_NE(record->AddressBufferLocked(), nullptr);
    EXPECT_EQ(frame->Shutdown(), S_OK);
}

TEST_P(FrameTest, PopOnAnEmptyCacheAsksTheSinkOnlyWhenItMayCache) {
    auto none = ft.NewFrame(sink.get(), 0);
    // Never dereferenced. It is only a non-null value, to show that Pop overwrites the caller's
    // pointer with null even when it has nothing to give.
    auto* garbage = reinterpret_cast<IVeskIoOperation*>(uintptr_t{0x10});
    IVeskIoOperation* out = garbage;
    EXPECT_EQ(none->Pop(0, &out), S_FALSE);
    EXPECT_EQ(out, nullptr);
    // With a cache size of 0 the sink is not even asked.
    EXPECT_EQ(sink->Count(MSG_REQUEST), 0u);
    EXPECT_EQ(none->Pop(0, nullptr), E_INVALIDARG);

    auto frame = ft.NewFrame(sink.get(), 2);
    CInterfacePtr<IVeskIoOperation> made = NewOp(frame.get());
    // The sink's answer alone is not enough: S_OK without an object still makes Pop return
    // S_FALSE, and only S_OK with an object succeeds.
    const struct {
        HRESULT answer;
        bool store;
        HRESULT expected;
    } cases[] = {{S_OK, false, S_FALSE}, {S_OK, true, S_OK}, {E_NOTIMPL, false, S_FALSE}};
    for (const auto& c : cases) {
        sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown** object) {
            if (m == MSG_REQUEST && c.store) {
                // The sink hands over a reference of its own, which got releases at the end of the
                // round; made keeps the one it had.
                made->AddRef();
                *object = made.get();
            }
            return c.answer;
        });
        CInterfacePtr<IVeskIoOperation> got;
        EXPECT_EQ(frame->Pop(0, got.put()), c.expected);
        EXPECT_EQ(got.get() == made.get(), c.store);
    }
    const auto all = sink->All();
    // Three Pops on the empty cache made three requests. The frame with size 0 added none.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].lparam1, reinterpret_cast<uintptr_t>(frame.get()));
    EXPECT_EQ(all[0].lparam2, 0u);
    EXPECT_EQ(frame->Shutdown(), S_OK);
    EXPECT_EQ(none->Shutdown(), S_OK);
}

TEST_P(FrameTest, CancelHowAndShutdown) {
    auto frame = ft.NewFrame(sink.get(), 4);
    // Both belong to the frame, but only the second goes into the cache, so the two Cancel values
    // can be told apart.
    auto listed = NewOp(frame.get()), cached = NewOp(frame.get());
    ASSERT_EQ(frame->Add(cached.get(), 0), S_OK);
    ASSERT_EQ(frame->CreateTimer(1, 0, 5, 1), S_OK);

    EXPECT_EQ(frame->Cancel(2), S_OK);  // the cache only
    EXPECT_TRUE(IsClosed(cached.get()));
    EXPECT_FALSE(IsClosed(listed.get()));
    const size_t timers = sink->Count(MSG_TIMER);
    // One tick may already have been under way when Cancel(2) returned. A second one shows that
    // the timer still runs.
    ASSERT_TRUE(sink->WaitCount(MSG_TIMER, timers + 2));

    auto cached2 = NewOp(frame.get());
    ASSERT_EQ(frame->Add(cached2.get(), 0), S_OK);
    EXPECT_EQ(frame->Cancel(1), S_OK);  // listed records and timers, not the cache
    EXPECT_TRUE(IsClosed(listed.get()));
    EXPECT_EQ(ErrorOf(listed.get()), ERROR_CANCELLED);
    EXPECT_FALSE(IsClosed(cached2.get()));
    // Ticks that were ahead of the Cancel may still come in before this marker; only those behind
    // it count as a timer left running.
    Settle(frame.get());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(CountAfterMarker(sink.get(), MSG_TIMER), 0u);

    CInterfacePtr<IVeskIoOperation> popped;
    // Takes out cached2, which Cancel(1) had spared. Shutdown then meets one popped and one cached
    // operation and must close both.
    ASSERT_EQ(frame->Pop(0, popped.put()), S_OK);
    auto cached3 = NewOp(frame.get());
    ASSERT_EQ(frame->Add(cached3.get(), 0), S_OK);
    EXPECT_EQ(frame->Shutdown(), S_OK);
    EXPECT_TRUE(IsClosed(popped.get()));
    EXPECT_TRUE(IsClosed(cached3.get()));
    EXPECT_EQ(ErrorOf(popped.get()), ERROR_CANCELLED);
    // Only the first Shutdown answers S_OK. After it Pop yields nothing, whatever the cache size.
    EXPECT_EQ(frame->Shutdown(), S_FALSE);
    IVeskIoOperation* out = nullptr;
    EXPECT_EQ(frame->Pop(0, &out), S_FALSE);
}

TEST_P(FrameTest, RacingShutdownsReleaseTheSinkOnce) {
    // Repeated because a single round may not bring the two calls close enough together to race.
    for (int round = 0; round < 20; ++round) {
        auto frame = ft.NewFrame(sink.get(), 1);
        // AddRef returns the new count, so one less is the count with the frame's reference in it.
        // If that is 2, it must be 1 after both calls: a double release would show as 0.
        const uint32_t before = sink->AddRef() - 1;
        sink->Release();
        std::atomic<int> zeros{0}, ones{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            // Any answer other than S_OK lands in ones, so the two checks below mean that exactly
            // one caller did the shutdown.
            threads.emplace_back([&] { (frame->Shutdown() == S_OK ? zeros : ones)++; });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(zeros.load(), 1);
        EXPECT_EQ(ones.load(), 1);
        EXPECT_EQ(sink->AddRef() - 1, before - 1);
        sink->Release();
    }
}

TEST_P(FrameTest, FrameReleasedWithoutShutdownLeavesNoTimerAndNoDanglingFrame) {
    auto keeper = NewSink();  // another frame on the thread, for the marker
    auto other = ft.NewFrame(keeper.get(), 1);
    // Declared outside the block so that it outlives its frame.
    CInterfacePtr<IVeskIoOperation> op;
    {
        auto frame = ft.NewFrame(sink.get(), 1);
        ASSERT_EQ(frame->CreateTimer(3, 0, 5, 1), S_OK);
        ASSERT_TRUE(sink->WaitCount(MSG_TIMER, 1));
        op = NewOp(frame.get());
        // Destroyed before the frame at the end of the block, so this reference does not prolong
        // the frame's life.
        CInterfacePtr<ITavrin> seen;
        EXPECT_EQ(op->Get(HOLDER_OP_FRAME, 0, IID_ITavrin, reinterpret_cast<void**>(seen.put())), S_OK);
        EXPECT_EQ(seen.get(), frame.get());
    }
    // Goes through the same thread as the dead frame's timer. Once it arrives, ticks handed out
    // earlier are in the count read next.
    ASSERT_EQ(other->PostMessage(kMarker, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(keeper->WaitCount(kMarker, 1));
    const size_t timers = sink->Count(MSG_TIMER);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(sink->Count(MSG_TIMER), timers);

    CInterfacePtr<ITavrin> seen;
    // The operation still exists, but must report that it has no frame instead of handing out the
    // old pointer.
    EXPECT_EQ(op->Get(HOLDER_OP_FRAME, 0, IID_ITavrin, reinterpret_cast<void**>(seen.put())), S_FALSE);
    EXPECT_EQ(other->Add(op.get(), 0), S_FALSE);  // listed on no frame
    EXPECT_FALSE(IsClosed(op.get()));
    CloseOrphan(op.get());
    EXPECT_EQ(other->Shutdown(), S_OK);
}

TEST_P(FrameTest, SendAndPostMessage) {
    sink->SetHandler([](uint32_t m, uint64_t, uint64_t, IUnknown**) { return m == 700 ? E_NOTIMPL : S_OK; });
    auto frame = ft.NewFrame(sink.get(), 0);
    // Sent from outside the frame thread, the sink's E_NOTIMPL is not passed back; the caller gets
    // ERROR_CANCELLED although the message was delivered.
    EXPECT_EQ(frame->SendMessage(700, 1, 2, nullptr), ERROR_CANCELLED);
    EXPECT_EQ(sink->Count(700), 1u);  // delivered before the call returned
    HRESULT inner = 0;
    // On the frame thread the same call returns the sink's own answer.
    ft.Run([&] { inner = frame->SendMessage(700, 0, 0, nullptr); });
    EXPECT_EQ(inner, E_NOTIMPL);
    EXPECT_EQ(sink->All().back().threadId, ft.ThreadId());

    for (uint32_t m : {0u, 4u}) {
        EXPECT_EQ(frame->PostMessage(m, 0, 0, nullptr), E_INVALIDARG);
        EXPECT_EQ(frame->SendMessage(m, 0, 0, nullptr), E_INVALIDARG);
    }
    // Posted through the frame, the timer number is an ordinary message: both parameters arrive as
    // given.
    ASSERT_EQ(frame->PostMessage(MSG_TIMER, 17, 18, nullptr), S_OK);
    ASSERT_TRUE(sink->WaitCount(MSG_TIMER, 1));
    const auto timer = sink->All().back();
    EXPECT_EQ(timer.lparam1, 17u);
    EXPECT_EQ(timer.lparam2, 18u);
    for (const auto& r : sink->All()) EXPECT_NE(r.message, 4u);

    // A stopped thread takes nothing.
    ft.Impl()->Pump()->Engine()->Wake();
    // The first state message came at the start, so the second is the stop. Refusals are checked
    // only after it.
    ASSERT_TRUE(ft.threadSink->WaitCount(MSG_STATE, 2));
    EXPECT_EQ(frame->PostMessage(701, 0, 0, nullptr), ERROR_CANCELLED);
    EXPECT_EQ(frame->SendMessage(701, 0, 0, nullptr), ERROR_CANCELLED);
    EXPECT_EQ(sink->Count(701), 0u);
    EXPECT_EQ(frame->Shutdown(), S_OK);
}

// Messages waiting behind a held frame thread: Cancel and Shutdown drop them, a later post still arrives, and
// a frame released meanwhile leaves them to be delivered.
TEST_P(FrameTest, WaitingMessagesFollowCancelShutdownAndRelease) {
    constexpr uint32_t kHold = 9101, kWaiting = 9102, kLater = 9103;
    std::atomic<bool> release{false}, held{false};
    sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        if (m == kHold) {
            held = true;
            corefake::WaitFor([&] { return release.load(); });
        }
        return S_OK;
    });
    auto holdThread = [&](ITavrin* frame) {
        // Both are reset before the post; held left true by an earlier round would end the wait
        // below at once.
        release = false;
        held = false;
        ASSERT_EQ(frame->PostMessage(kHold, 0, 0, nullptr), S_OK);
        ASSERT_TRUE(corefake::WaitFor([&] { return held.load(); }));
    };
    struct Case {
        const char* name;
        uint32_t how;  // Cancel(how); 3: Shutdown; 4: the frame's last reference goes
        size_t delivered;
    };
    // The last number is how many of the five waiting messages still arrive. The sink's count runs
    // on through all rounds, so expected goes 0, 0, 5, 5, 10.
    const Case cases[] = {{"Cancel(0)", 0, 0},
                          {"Cancel(1)", 1, 0},
                          {"Cancel(2)", 2, 5},
                          {"Shutdown", 3, 0},
                          {"released", 4, 5}};
    size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = ft.NewFrame(sink.get(), 1);
        holdThread(frame.get());
        // The thread is held, so all five are certain to be waiting when the frame is cancelled,
        // shut down or released.
        for (int i = 0; i < 5; ++i) ASSERT_EQ(frame->PostMessage(kWaiting, 0, 0, nullptr), S_OK);
        if (c.how <= 2) {
            EXPECT_EQ(frame->Cancel(c.how), S_OK);
        } else if (c.how == 3) {
            EXPECT_EQ(frame->Shutdown(), S_OK);
            EXPECT_EQ(frame->PostMessage(kLater, 0, 0, nullptr), S_FALSE);
        } else {
            frame = nullptr;
        }
        release = true;
        expected += c.delivered;
        // A frame that was only cancelled must still take and deliver a new post. One that is shut
        // down or gone cannot post, so another frame on the same thread sends the marker instead.
        if (frame && c.how != 3) {
            const size_t later = sink->Count(kLater);
            ASSERT_EQ(frame->PostMessage(kLater, 0, 0, nullptr), S_OK);
            ASSERT_TRUE(sink->WaitCount(kLater, later + 1));
            EXPECT_EQ(frame->Shutdown(), S_OK);
        } else {
            auto other = ft.NewFrame(sink.get(), 0);
            Settle(other.get());
            EXPECT_EQ(other->Shutdown(), S_OK);
        }
        EXPECT_EQ(sink->Count(kWaiting), expected);
    }
}

TEST_P(FrameTest, TimersBelongToTheSink) {
    auto frame = ft.NewFrame(sink.get(), 0);
    // A repeating timer with no delay is refused, and so is id ~0, which DeleteTimer takes below
    // to mean all timers of the sink.
    EXPECT_EQ(frame->CreateTimer(1, 0, 0, 1), E_INVALIDARG);
    EXPECT_EQ(frame->CreateTimer(~0ull, 0, 10, 0), E_INVALIDARG);

    // Two frames of one thread with one sink share its timer ids.
    auto twin = ft.NewFrame(sink.get(), 0);
    ASSERT_EQ(frame->CreateTimer(7, 1, 30, 0), S_OK);
    // Replaces the timer made through the other frame, since id and sink are the same: one message
    // comes, with 2 and not 1.
    ASSERT_EQ(twin->CreateTimer(7, 2, 30, 0), S_OK);
    ASSERT_TRUE(sink->WaitCount(MSG_TIMER, 1));
    // Long enough for the replaced timer to show up too, had it survived.
    std::this_thread::sleep_for(100ms);
    Settle(frame.get());
    const auto got = sink->All();
    size_t fired = 0;
    for (const auto& r : got) {
        if (r.message != MSG_TIMER) continue;
        ++fired;
        EXPECT_EQ(r.lparam2, 2u);
    }
    EXPECT_EQ(fired, 1u);

    for (uint64_t id : {1u, 2u, 3u}) ASSERT_EQ(frame->CreateTimer(id, id, 5, 1), S_OK);
    ASSERT_TRUE(sink->WaitCount(MSG_TIMER, fired + 3));
    EXPECT_EQ(frame->DeleteTimer(~0ull), S_OK);
    Settle(frame.get());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(CountAfterMarker(sink.get(), MSG_TIMER), 0u);
    EXPECT_EQ(twin->Shutdown(), S_OK);
    EXPECT_EQ(frame->Shutdown(), S_OK);
}

// Timers that are all overdue at once are handed out in runs: a post made meanwhile gets its turn before
// the last of them.
TEST_P(FrameTest, OverdueTimersLeaveTurnsForPosts) {
    constexpr uint64_t kTimers = 200;
    auto frame = ft.NewFrame(sink.get(), 0);
    ITavrin* raw = frame.get();
    // Starts above the limit, so a post that never arrived would fail the last check: 201 is not
    // below 200.
    std::atomic<uint64_t> timersBeforePost{kTimers + 1};
    uint64_t timers = 0;  // frame thread only
    sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        if (m == 9600) {
            // Made inside one handler call, so the loop cannot hand out any of them before all 200
            // exist and the post is queued.
            for (uint64_t id = 0; id < kTimers; ++id) raw->CreateTimer(id, 0, static_cast<uint32_t>(-1), 0);
            const uint64_t start = mabrin::MonotonicMicroseconds();
            while (mabrin::MonotonicMicroseconds() - start < 1000) {
            }  // every one overdue before the loop looks
            raw->PostMessage(9601, 0, 0, nullptr);
        }
        if (m == MSG_TIMER) ++timers;
        if (m == 9601) timersBeforePost = timers;
        return S_OK;
    });
    ASSERT_EQ(frame->PostMessage(9600, 0, 0, nullptr), S_OK);
    // Timers may follow the post, so both counts are awaited before the locals used by the handler
    // go away.
    ASSERT_TRUE(sink->WaitCount(MSG_TIMER, kTimers));
    ASSERT_TRUE(sink->WaitCount(9601, 1));
    EXPECT_LT(timersBeforePost.load(), kTimers);
    EXPECT_EQ(frame->Shutdown(), S_OK);
}

TEST_P(FrameTest, ArgumentsAndPool) {
    CInterfacePtr<ITavrin> frame;
    EXPECT_EQ(ft.thread->CreateTavrin(nullptr, 1, frame.put()), E_INVALIDARG);
    EXPECT_EQ(ft.thread->CreateTavrin(sink.get(), 1, nullptr), E_INVALIDARG);
    frame = ft.NewFrame(sink.get(), 1);
    EXPECT_EQ(frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(frame->Get(HOLDER_FRAME_MEMORY_POOL, 0, IID_IMemoryPool, nullptr), E_INVALIDARG);
    void* none = nullptr;
    EXPECT_EQ(frame->Get(1, 0, IID_IMemoryPool, &none), E_NOTIMPL);
    // The sink is not a memory pool, so a known holder refuses it with E_INVALIDARG, while an
    // unknown holder number gives E_NOTIMPL.
    EXPECT_EQ(frame->Set(HOLDER_FRAME_MEMORY_POOL, 0, sink.get()), E_INVALIDARG);
    EXPECT_EQ(frame->Set(1, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(frame->CancelVeskIoOperation(nullptr), S_FALSE);
    EXPECT_EQ(frame->Shutdown(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Engines, FrameTest, ::testing::Values(kPort, kApc), EngineName);

}  // namespace
