/*
 * Exercises how I/O operations are delivered to message sinks on an engine's own thread: posting,
 * sending, closing, one-shot use, synchronous waiters and chains of linked records. The fixture
 * creates threads from one factory, stamps operations with a known owner and action, and keeps
 * them referenced until teardown. A test normally posts an operation, waits for the sink to record
 * it, then calls Drain, so that a count taken afterwards also proves nothing extra was delivered.
 * Handlers run on the frame thread while the test body runs on its own, so they share state
 * through atomics. The parameterised suite checks what a finished downstream operation passes to
 * its upstream one, and the last test races a close against a queued delivery.
 */
#include "operation/operation_delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core_fakes.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/thread_factory.h"
#include "engine/thread_waiter.h"
#include "memory/memory_buffer.h"
#include "operation/io_area.h"
#include "operation/overlapped_record.h"
#include "operation/vesk_io_operation.h"
#include "pal/synch.h"
#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/results.h"
#include "test_sink.h"

namespace mabrin {
namespace {

using corefake::NewSink;
using corefake::Sink;
using corefake::WaitFor;

// These two values stamp the operations made here. They come back as lparam1 and lparam2 of
// MSG_IOCOMPLETE, which ties a delivery to its SetOpParams call.
constexpr uint64_t kOwnerValue = 77;
constexpr uint64_t kAction = 5;

// A completed object that counts its closes, like an accepted connection nobody claimed.
class CIoObject final
    : public vesksdk::CComObject<CIoObject, vesksdk::CMultiThreadModelObject, IVeskIoObject> {
public:
    HRESULT Close(uint32_t how) noexcept override {
        // Only a close with how == 0 counts. The counter is atomic because a close can run on the
        // frame thread while the test thread polls it.
        if (how == 0) closes.fetch_add(1);
        return S_OK;
    }
    std::atomic<int> closes{0};
};

CInterfacePtr<CIoObject> NewIoObject() {
    CInterfacePtr<CIoObject> object;
    vesksdk::CreateObject<CIoObject>(object.put());
    return object;
}

COverlappedex* RecordOf(IVeskIoOperation* op) { return RecordOfOperation(op); }

// Returns the stored error code alone, passing null for the outputs it does not need. The tests
// use it to tell an untouched result from one replaced by a cancel or by a downstream operation.
uint32_t ErrorOf(IVeskIoOperation* op) {
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    return error;
}

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs with a null
        // factory.
        ASSERT_EQ(vesksdk::CreateObject<CTavrinThreadFactory>(m_factory.put(), &corefake::manager()), S_OK);
    }
    void TearDown() override {
        // The operations let go of their records before their threads end.
        for (auto& op : m_ops) CloseRecord(RecordOf(op.get()), false);
        m_ops.clear();
    }
    CInterfacePtr<ITavrinThread> Thread(IVeskMessageEvents* sink) {
        CInterfacePtr<ITavrinThread> thread;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // helper returns one. On failure the caller goes on with whatever thread pointer was left.
        EXPECT_EQ(m_factory->CreateTavrinThread(nullptr, nullptr, ENGINE_COMPLETION_PORT, sink, thread.put()),
                  S_OK);
        return thread;
    }
    static CBaseMessagePump* EngineOf(ITavrinThread* thread) {
        // The downcast is unchecked and holds only for threads that are CTavrinThread objects, as
        // those from m_factory are taken to be.
        return static_cast<CTavrinThread*>(thread)->Pump()->Engine();
    }
    // A stamped operation of that thread, closed at the end of the test.
    IVeskIoOperation* Op(ITavrinThread* thread, IVeskMessageEvents* sink, uint32_t flags = 0) {
        CInterfacePtr<IVeskIoOperation> op;
        EXPECT_EQ(NewVeskIoOperation(EngineOf(thread), sink, flags, nullptr, op.put()), S_OK);
        const uint64_t owner = kOwnerValue;
        op->SetOpParams(MSG_IOCOMPLETE, &owner, kAction);
        m_ops.push_back(op);
        return op.get();
    }
    // Waits until everything the thread had queued was handed out.
    static void Drain(ITavrinThread* thread, Sink* sink) {
        // The counter is static, so each call gets a fresh number and a marker left in the sink by
        // an earlier Drain cannot satisfy a later one. The marker goes through the same queue as
        // the work before it, so seeing it in the sink means that earlier work had its turn. An
        // ASSERT failing here leaves Drain but not the calling test.
        static std::atomic<uint64_t> marker{0};
        const uint64_t mine = ++marker;
        ASSERT_EQ(thread->Post(nullptr, sink, 9999, mine, 0, nullptr), S_OK);
        ASSERT_TRUE(WaitFor([&] {
            for (const auto& r : sink->All()) {
                if (r.message == 9999 && r.lparam1 == mine) return true;
            }
            return false;
        }));
    }

    CInterfacePtr<ITavrinThreadFactory> m_factory;
    std::vector<CInterfacePtr<IVeskIoOperation>> m_ops;
};

TEST_F(DeliveryTest, PostDeliversOnceOnTheFrameThread) {
    auto sink = NewSink();
    auto thread = Thread(sink.get());
    IVeskIoOperation* op = Op(thread.get(), sink.get());
    ASSERT_EQ(thread->PostVeskIoOperation(op), S_OK);
    ASSERT_TRUE(sink->WaitCount(MSG_IOCOMPLETE, 1));
    // WaitCount returns once one delivery is there. Draining before the exact count is what would
    // expose a second, late one.
    Drain(thread.get(), sink.get());
    EXPECT_EQ(sink->Count(MSG_IOCOMPLETE), 1u);
    for (const auto& r : sink->All()) {
        // The sink also recorded the Drain marker, so messages of other kinds are skipped before
        // the fields are compared.
        if (r.message != MSG_IOCOMPLETE) continue;
        EXPECT_EQ(r.lparam1, kOwnerValue);
        EXPECT_EQ(r.lparam2, kAction);
        EXPECT_EQ(r.object, op);
        EXPECT_EQ(r.threadId, EngineOf(thread.get())->ThreadId());
    }
    // S_OK from IsPending means idle and S_FALSE means queued or linked. An idle, still open
    // operation can be posted again, which the second post below relies on.
    EXPECT_EQ(op->IsPending(), S_OK);
    EXPECT_EQ(op->GetOwnerThread(nullptr), S_OK) << "a reusable operation stays open";
    ASSERT_EQ(thread->PostVeskIoOperation(op), S_OK);
    ASSERT_TRUE(sink->WaitCount(MSG_IOCOMPLETE, 2));
}

// Posted again before its first turn, an operation is delivered once per post, as two completions would be.
TEST_F(DeliveryTest, PostedTwiceBeforeItsTurnDeliversTwice) {
    auto sink = NewSink();
    auto thread = Thread(sink.get());
    IVeskIoOperation* op = Op(thread.get(), sink.get());
    std::atomic<bool> entered{false}, hold{true};
    sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        if (m == 9001) {
            entered = true;
            // Blocks the frame thread inside the handler, so both posts below are queued before
            // either can be handed out. Without the hold, the first might be delivered before the
            // second post, and the test would only repeat plain reuse.
            WaitFor([&] { return !hold.load(); });
        }
        return S_OK;
    });
    ASSERT_EQ(thread->Post(nullptr, sink.get(), 9001, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    ASSERT_EQ(thread->PostVeskIoOperation(op), S_OK);
    ASSERT_EQ(thread->PostVeskIoOperation(op), S_OK);
    hold = false;
    ASSERT_TRUE(sink->WaitCount(MSG_IOCOMPLETE, 2));
    Drain(thread.get(), sink.get());
    EXPECT_EQ(sink->Count(MSG_IOCOMPLETE), 2u);
    // The handler captures entered and hold by reference, and they are destroyed before the sink
    // and the thread. Removing it first keeps a late message from reaching dead locals.
    sink->SetHandler(nullptr);
}

TEST_F(DeliveryTest, PostAndSendRefuseForeignAndNullOperations) {
    auto sink = NewSink();
    auto one = Thread(sink.get());
    auto other = Thread(sink.get());
    // The operation belongs to the second thread, so the first must refuse it for both post and
    // send. Both threads share one sink, so a delivery through either would show in the count.
    IVeskIoOperation* op = Op(other.get(), sink.get());
    EXPECT_EQ(one->PostVeskIoOperation(op), E_INVALIDARG);
    EXPECT_EQ(one->SendVeskIoOperation(op), E_INVALIDARG);
    EXPECT_EQ(one->PostVeskIoOperation(nullptr), E_INVALIDARG);
    EXPECT_EQ(one->SendVeskIoOperation(nullptr), E_INVALIDARG);
    Drain(one.get(), sink.get());
    EXPECT_EQ(sink->Count(MSG_IOCOMPLETE), 0u);
}

TEST_F(DeliveryTest, SendReturnsTheOperationsErrorFromEveryKindOfThread) {
    auto sink = NewSink();
    auto sinkB = NewSink();
    auto thread = Thread(sink.get());
    auto threadB = Thread(sinkB.get());
    ITavrinThread* target = thread.get();
    IVeskIoOperation* op = Op(thread.get(), sink.get());
    // The stored error is what SendVeskIoOperation returns, so 1234 serves as a recognisable
    // answer in the three calling contexts below.
    op->SetCompletedResult(1234);

    EXPECT_EQ(target->SendVeskIoOperation(op), 1234) << "from a plain thread";
    EXPECT_EQ(sink->Count(MSG_IOCOMPLETE), 1u) << "delivered before the send returns";

    std::atomic<HRESULT> fromFrame{0}, fromOther{0};
    std::atomic<size_t> seenInside{0};
    sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        if (m == 9001) {
            // This send runs on the thread that must deliver the operation. It has to deliver
            // inline, since waiting for its own queue would never end. The count read right after
            // it is 2: one from the plain thread's send and one nested inside this handler.
            fromFrame = target->SendVeskIoOperation(op);
            seenInside = sink->Count(MSG_IOCOMPLETE);
        }
        return S_OK;
    });
    sinkB->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        // Here the sender is another engine thread, yet the delivery must still happen on the
        // target's thread. The loop at the end checks the thread id of all three deliveries.
        if (m == 9002) fromOther = target->SendVeskIoOperation(op);
        return S_OK;
    });
    ASSERT_EQ(thread->Post(nullptr, sink.get(), 9001, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(sink->WaitCount(9001, 1));
    EXPECT_EQ(fromFrame.load(), 1234);
    EXPECT_EQ(seenInside.load(), 2u) << "delivered at once on the frame thread";
    ASSERT_EQ(threadB->Post(nullptr, sinkB.get(), 9002, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(sinkB->WaitCount(9002, 1));
    EXPECT_EQ(fromOther.load(), 1234);
    EXPECT_EQ(sink->Count(MSG_IOCOMPLETE), 3u);
    for (const auto& r : sink->All()) {
        if (r.message == MSG_IOCOMPLETE) {
            EXPECT_EQ(r.threadId, EngineOf(target)->ThreadId());
        }
    }
}

TEST_F(DeliveryTest, AfterTheThreadStoppedPostsAndSendsGet1223) {
    auto sink = NewSink();
    auto thread = Thread(sink.get());
    IVeskIoOperation* op = Op(thread.get(), sink.get());
    CBaseMessagePump* engine = EngineOf(thread.get());
    ASSERT_TRUE(sink->WaitCount(MSG_STATE, 1));
    engine->Wake();
    ASSERT_TRUE(WaitFor([&] { return engine->Stopped(); }));
    // The answer is the plain Win32 code 1223, not a wrapped HRESULT. It is positive, so a
    // SUCCEEDED check would take it for success; callers must compare the value itself.
    EXPECT_EQ(thread->PostVeskIoOperation(op), ERROR_CANCELLED);
    EXPECT_EQ(thread->SendVeskIoOperation(op), ERROR_CANCELLED);
    EXPECT_EQ(sink->Count(MSG_IOCOMPLETE), 0u);
}

TEST_F(DeliveryTest, MessagePostedWithAnOperationComesFirstThenTheOperation) {
    auto sink = NewSink();
    auto thread = Thread(sink.get());
    std::atomic<bool> release{false};
    sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown**) {
        if (m == 9100) WaitFor([&] { return release.load(); });
        return S_OK;
    });
    IVeskIoOperation* op = Op(thread.get(), sink.get());
    ASSERT_EQ(thread->Post(nullptr, sink.get(), 9100, 0, 0, nullptr), S_OK);  // holds the thread
    // Passing the operation as the first argument puts it upstream of the message. It is not
    // posted separately: finishing MSG_REQUEST is what sends it on to its sink.
    ASSERT_EQ(thread->Post(op, nullptr, MSG_REQUEST, 11, 12, nullptr), S_OK);
    EXPECT_EQ(op->IsPending(), S_FALSE) << "linked below the message";
    release = true;
    ASSERT_TRUE(sink->WaitCount(MSG_IOCOMPLETE, 1));
    const auto got = sink->All();
    std::vector<uint32_t> order;
    for (const auto& r : got) {
        // The holding message 9100 is in the sink as well, so only the two kinds whose order
        // matters are kept.
        if (r.message == MSG_REQUEST || r.message == MSG_IOCOMPLETE) order.push_back(r.message);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{MSG_REQUEST, MSG_IOCOMPLETE}));
    // The sink may record the delivery before the frame thread has finished with the record, so
    // the return to idle is polled rather than checked once.
    EXPECT_TRUE(WaitFor([&] { return op->IsPending() == S_OK; }));

    // Queued: pending until it is handed out.
    release = false;
    ASSERT_EQ(thread->Post(nullptr, sink.get(), 9100, 0, 0, nullptr), S_OK);
    ASSERT_EQ(thread->PostVeskIoOperation(op), S_OK);
    EXPECT_EQ(op->IsPending(), S_FALSE);
    release = true;
    ASSERT_TRUE(sink->WaitCount(MSG_IOCOMPLETE, 2));
}

TEST_F(DeliveryTest, DispatchWithAClosedSourceGives1223) {
    auto sink = NewSink();
    auto thread = Thread(sink.get());
    IVeskIoOperation* op = Op(thread.get(), sink.get());
    CloseRecord(RecordOf(op), false);
    // GetOwnerThread answers S_FALSE once the record is closed; the other tests use it as their
    // check for closed.
    EXPECT_EQ(op->GetOwnerThread(nullptr), S_FALSE);
    // A message whose source is closed is refused whole. Neither the immediate dispatch nor the
    // queued post reaches the sink, although the sink itself is still usable.
    EXPECT_EQ(thread->Dispatch(op, sink.get(), 9200, 0, 0, nullptr), ERROR_CANCELLED);
    EXPECT_EQ(thread->Post(op, sink.get(), 9201, 0, 0, nullptr), ERROR_CANCELLED);
    Drain(thread.get(), sink.get());
    EXPECT_EQ(sink->Count(9200) + sink->Count(9201), 0u);
}

TEST_F(DeliveryTest, ASynchronousWaiterIsWokenInsteadOfTheSink) {
    auto sink = NewSink();
    auto thread = Thread(sink.get());
    IVeskIoOperation* op = Op(thread.get(), sink.get());
    COverlappedex* record = RecordOf(op);
    CThreadWaiter* waiter = CThreadWaiter::Arm();
    {
        // The flag and the waiter pointer change under one hold of the record's lock, so a
        // delivery cannot see the flag without the waiter. The first argument of
        // ChangeFlags2Locked sets bits and the second clears them, as the cleanup below shows.
        common::CMutexGuard guard(record->Lock());
        record->ChangeFlags2Locked(kRecSyncWaiter);
        record->SetWaiter(waiter);
    }
    ASSERT_EQ(thread->PostVeskIoOperation(op), S_OK);
    EXPECT_TRUE(WaitFor([&] { return waiter->Signalled(); }));
    // Being signalled does not prove the sink was left out, so the queue is drained before
    // checking that nothing was recorded.
    Drain(thread.get(), sink.get());
    EXPECT_EQ(sink->Count(MSG_IOCOMPLETE), 0u);
    {
        common::CMutexGuard guard(record->Lock());
        // The waiter takes the result and leaves the record idle again.
        record->ChangeFlags2Locked(0, kRecSyncWaiter);
        record->ChangeFlagsLocked(0, kRecCompleted);
        record->SetWaiter(nullptr);
    }
}

TEST_F(DeliveryTest, ASinkAnsweringNotImplementedEndsTheOperation) {
    auto sink = NewSink();
    auto thread = Thread(sink.get());
    sink->SetHandler(
        [](uint32_t m, uint64_t, uint64_t, IUnknown**) { return m == MSG_IOCOMPLETE ? E_NOTIMPL : S_OK; });
    IVeskIoOperation* op = Op(thread.get(), sink.get());
    auto accepted = NewIoObject();
    // The completed object stands for a result nobody claims. When the operation ends it must be
    // closed exactly once, and closes shows both a leak (0) and a double close (2).
    ASSERT_EQ(op->SetCompletedObject(accepted.get()), S_OK);
    ASSERT_EQ(thread->PostVeskIoOperation(op), S_OK);
    ASSERT_TRUE(sink->WaitCount(MSG_IOCOMPLETE, 1));
    // The operation is closed after the sink has answered, so the recorded message alone does not
    // mean the close is done. Both this state and the object's close are polled.
    ASSERT_TRUE(WaitFor([&] { return op->GetOwnerThread(nullptr) == S_FALSE; }));
    EXPECT_EQ(ErrorOf(op), ERROR_CANCELLED);
    EXPECT_TRUE(WaitFor([&] { return accepted->closes.load() == 1; }));
    // Posted again, it is let go when handed out, never delivered.
    thread->PostVeskIoOperation(op);
    Drain(thread.get(), sink.get());
    EXPECT_EQ(sink->Count(MSG_IOCOMPLETE), 1u);
    EXPECT_EQ(accepted->closes.load(), 1);
}

TEST_F(DeliveryTest, AOneShotOperationIsClosedAfterItsFirstDelivery) {
    auto sink = NewSink();
    auto thread = Thread(sink.get());
    IVeskIoOperation* op = Op(thread.get(), sink.get(), kOpOneShot);
    ASSERT_EQ(thread->PostVeskIoOperation(op), S_OK);
    ASSERT_TRUE(sink->WaitCount(MSG_IOCOMPLETE, 1));
    ASSERT_TRUE(WaitFor([&] { return op->GetOwnerThread(nullptr) == S_FALSE; }));
    thread->PostVeskIoOperation(op);
    Drain(thread.get(), sink.get());
    EXPECT_EQ(sink->Count(MSG_IOCOMPLETE), 1u);
    // The record let the operation go: ours is the last reference.
    op->AddRef();
    // Release returns the references that remain, so the AddRef and Release pair reads the count
    // without changing it. The 1 is the reference in m_ops; a 2 would mean something else still
    // held the operation.
    EXPECT_EQ(op->Release(), 1u);
}

// A record delivered above a one-shot operation ends that operation: the record above it moves on instead.
TEST_F(DeliveryTest, AMessageAboveAOneShotOperationPassesItsUpstreamOn) {
    auto sink = NewSink();
    auto sinkX = NewSink();
    auto thread = Thread(sink.get());
    IVeskIoOperation* outer = Op(thread.get(), sinkX.get());
    IVeskIoOperation* oneShot = Op(thread.get(), sink.get(), kOpOneShot);
    // Link takes the upstream record first. With the message posted on top, the chain is 9300,
    // then oneShot, then outer. Once 9300 is delivered, oneShot is closed with 1223 without
    // reaching its own sink, and outer goes on to sinkX.
    ASSERT_TRUE(COverlappedex::Link(RecordOf(outer), RecordOf(oneShot)));
    ASSERT_EQ(thread->Post(oneShot, sink.get(), 9300, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(sinkX->WaitCount(MSG_IOCOMPLETE, 1));
    Drain(thread.get(), sink.get());
    EXPECT_EQ(sink->Count(9300), 1u);
    EXPECT_EQ(sink->Count(MSG_IOCOMPLETE), 0u);
    EXPECT_EQ(oneShot->GetOwnerThread(nullptr), S_FALSE);
    EXPECT_EQ(ErrorOf(oneShot), ERROR_CANCELLED);
    oneShot->AddRef();
    EXPECT_EQ(oneShot->Release(), 1u) << "closed while idle, so the record let it go";
}

// An upstream operation U with a downstream operation D carrying bind flags: what D's delivery hands U.
struct BindCase {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    // Combination of kBind flags set on D's record; 0 means none.
    uint8_t bind;
    uint32_t error;          // D's error code
    bool objectMoves;        // D's completed object ends up on U
    uint32_t upstreamError;  // U's error code afterwards
    bool areaDone;           // U's area marked done
    bool upstreamPosted;     // U delivered after D
};

class BindFlagsTest : public DeliveryTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(BindFlagsTest, DeliveryHandsTheUpstreamRecordWhatItsFlagsSay) {
    const BindCase& c = GetParam();
    auto sink = NewSink();
    auto sinkU = NewSink();
    auto thread = Thread(sink.get());
    IVeskIoOperation* up = Op(thread.get(), sinkU.get());
    IVeskIoOperation* down = Op(thread.get(), sink.get());
    // U starts with error 77 and an untouched 100-byte area, so a later 77 means D's result was
    // not handed over. D's area has a different size, 10, so the two cannot be confused.
    up->SetCompletedResult(77);
    ASSERT_EQ(up->SetIoBuffer(0, 100, 100), S_OK);
    ASSERT_EQ(down->SetIoBuffer(0, 10, 10), S_OK);
    CInterfacePtr<IBuffer> attached;
    ASSERT_EQ(NewMemoryBuffer(nullptr, attached.put()), S_OK);
    CInterfacePtr<IBuffer> downBuffer;
    ASSERT_EQ(down->GetIoBufferObject(0, downBuffer.put(), nullptr), S_OK);
    // Hangs an extra object on D's buffer under a fixed id, to see whether kBindDropAttachment
    // removes it.
    ASSERT_EQ(downBuffer->SetObject(0xFFFFFFFFu, attached.get()), S_OK);
    auto object = NewIoObject();
    ASSERT_EQ(down->SetCompletedObject(object.get()), S_OK);
    // Set after the completed object on purpose: the failing rows expect D to give no object back
    // afterwards, even when it was not moved to U.
    if (c.error != 0) down->SetCompletedResult(c.error);

    ASSERT_TRUE(COverlappedex::Link(RecordOf(up), RecordOf(down)));
    SetBindFlags(RecordOf(down), c.bind);
    ASSERT_EQ(thread->PostVeskIoOperation(down), S_OK);
    ASSERT_TRUE(sink->WaitCount(MSG_IOCOMPLETE, 1));
    if (c.upstreamPosted) {
        ASSERT_TRUE(sinkU->WaitCount(MSG_IOCOMPLETE, 1));
    }
    // U is queued on the same thread, so draining also settles the row that expects no delivery to
    // sinkU; a late one would have been counted by now.
    Drain(thread.get(), sink.get());
    EXPECT_EQ(sinkU->Count(MSG_IOCOMPLETE), c.upstreamPosted ? 1u : 0u);

    EXPECT_EQ(ErrorOf(up), c.upstreamError);
    CInterfacePtr<IVeskIoObject> onUp, onDown;
    up->GetCompletedObject(0, IID_IVeskIoObject, reinterpret_cast<void**>(onUp.put()));
    down->GetCompletedObject(0, IID_IVeskIoObject, reinterpret_cast<void**>(onDown.put()));
    EXPECT_EQ(onUp.get() == object.get(), c.objectMoves);
    // D still has the object only if it succeeded and the object did not move. For "result" it is
    // on U, for "plain" still on D, and for "failedResult" on neither.
    EXPECT_EQ(onDown.get() == object.get(), !c.objectMoves && c.error == 0);
    uint32_t size = 0, transferred = 0;
    up->GetIoBufferSize(&size, nullptr);
    up->GetCompletedResult(nullptr, &transferred, nullptr);
    // Marking the area done uses up its whole length: size goes from 100 to 0 and transferred from
    // 0 to 100. When D failed with 5 the flag has no effect, so they stay 100 and 0.
    EXPECT_EQ(size, c.areaDone ? 0u : 100u);
    EXPECT_EQ(transferred, c.areaDone ? 100u : 0u);
    CInterfacePtr<IUnknown> still;
    const HRESULT attachment = downBuffer->GetObject(0xFFFFFFFFu, reinterpret_cast<void**>(still.put()));
    EXPECT_EQ(attachment == S_OK, (c.bind & kBindDropAttachment) == 0);
    // The bind flags but bit 0 are spent by the delivery.
    common::CMutexGuard guard(RecordOf(down)->Lock());
    EXPECT_EQ(RecordOf(down)->BindFlagsLocked(), c.bind & kBindKeepSource);
}

// The last row shows precedence: with kBindKeepSource set, kBindHandResult does nothing, so U
// keeps 77, gets no object and is not posted. The "failedResult" row shows that an error is handed
// over without the object.
INSTANTIATE_TEST_SUITE_P(
    Delivery, BindFlagsTest,
    ::testing::Values(BindCase{"plain", 0, 0, false, 77, false, true},
                      BindCase{"result", kBindHandResult, 0, true, 0, false, true},
                      BindCase{"resultKeepObject", kBindHandResult | kBindKeepObject, 0, false, 0, false,
                               true},
                      BindCase{"failedResult", kBindHandResult, 5, false, 5, false, true},
                      BindCase{"areaDone", kBindMarkAreaDone, 0, false, 77, true, true},
                      BindCase{"areaDoneAfterFailure", kBindMarkAreaDone, 5, false, 77, false, true},
                      BindCase{"dropAttachment", kBindDropAttachment, 0, false, 77, false, true},
                      BindCase{"keepSource", kBindKeepSource | kBindHandResult, 0, false, 77, false, false}),
    [](const ::testing::TestParamInfo<BindCase>& row) { return std::string(row.param.name); });

TEST_F(DeliveryTest, KeepSourceLeavesTheUpstreamLinked) {
    auto sink = NewSink();
    auto thread = Thread(sink.get());
    IVeskIoOperation* up = Op(thread.get(), sink.get());
    IVeskIoOperation* down = Op(thread.get(), sink.get());
    ASSERT_TRUE(COverlappedex::Link(RecordOf(up), RecordOf(down)));
    SetBindFlags(RecordOf(down), kBindKeepSource);
    ASSERT_EQ(thread->PostVeskIoOperation(down), S_OK);
    ASSERT_TRUE(sink->WaitCount(MSG_IOCOMPLETE, 1));
    Drain(thread.get(), sink.get());
    CInterfacePtr<IVeskIoOperation> source;
    // Reads the upstream operation back through D. It is still linked after the delivery, and for
    // that reason still counts as pending.
    ASSERT_EQ(down->Get(HOLDER_OP_LINKED, 0, IID_IVeskIoOperation, reinterpret_cast<void**>(source.put())),
              S_OK);
    EXPECT_EQ(source.get(), up);
    EXPECT_EQ(up->IsPending(), S_FALSE);
}

// A close from another thread racing a queued delivery: the sink claims the completed object when it
// sees the operation, so a delivery and a release of the contents can be told apart.
TEST_F(DeliveryTest, CloseRacingAQueuedDeliveryGivesOneDeliveryOrOneRelease) {
    auto sink = NewSink();
    auto thread = Thread(sink.get());
    std::atomic<int> deliveries{0};
    sink->SetHandler([&](uint32_t m, uint64_t, uint64_t, IUnknown** object) {
        if (m == MSG_IOCOMPLETE) {
            deliveries.fetch_add(1);
            auto* op = static_cast<IVeskIoOperation*>(*object);
            CInterfacePtr<IUnknown> claimed;
            // Passing 1 takes the object out of the operation. A close that comes later finds
            // nothing to release, so a delivered round leaves closes at 0.
            op->GetCompletedObject(1, IID_IUnknown, reinterpret_cast<void**>(claimed.put()));
        }
        return S_OK;
    });
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        // Created directly rather than through Op, so this pointer is the round's only reference
        // of the test and the closer thread does the closing that TearDown would otherwise do.
        CInterfacePtr<IVeskIoOperation> op;
        ASSERT_EQ(NewVeskIoOperation(EngineOf(thread.get()), sink.get(), 0, nullptr, op.put()), S_OK);
        const uint64_t owner = round;
        op->SetOpParams(MSG_IOCOMPLETE, &owner, kAction);
        auto object = NewIoObject();
        op->SetCompletedObject(object.get());
        // deliveries runs on across rounds, so each round counts the difference from this
        // snapshot.
        const int before = deliveries.load();
        std::atomic<bool> go{false};
        std::thread closer([&] {
            while (!go.load()) std::this_thread::yield();
            CloseRecord(RecordOf(op.get()), false);
        });
        ASSERT_EQ(thread->PostVeskIoOperation(op.get()), S_OK);
        // The closer spins until the post has succeeded. The close therefore races the hand-out on
        // the frame thread, not the post itself.
        go = true;
        closer.join();
        // If the close won, the operation may still sit in the queue. Draining after the join lets
        // it be dropped before the counts are read.
        Drain(thread.get(), sink.get());
        const int delivered = deliveries.load() - before;
        // A delivery first gives 1 + 0, a close first gives 0 + 1. A sum of 0 would mean the
        // object was lost, and 2 that it was both delivered and released.
        EXPECT_EQ(delivered + object->closes.load(), 1) << "round " << round;
        // Whichever way it went, the record let its operation go.
        op->AddRef();
        ASSERT_EQ(op->Release(), 1u) << "round " << round;
    }
}

}  // namespace
}  // namespace mabrin
