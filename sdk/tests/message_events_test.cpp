/*
 * Tests the adapters that stand between event sources and handlers, then the helpers that post,
 * complete and recycle operations. A source holds a counted adapter, while the handler may die
 * earlier; detaching must cut the link even while another thread is delivering. The second part
 * runs against fake operations, threads and frames that record what they were given, and it checks
 * reference counts by the value AddRef returns.
 */
#include "tavrin/sdk/message_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tavrin/codes.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin_test/fake_frame.h"

namespace {

using vesksdk::CVeskMessageEvent2;
using vesksdk::CVeskMessageEvent3;

class Counting : public vesksdk::vesk_message_events_impl {
public:
    // The running flag is raised first and lowered last, so a Detach that returned in the middle
    // of a callback would leave it visibly set. Message 99 detaches from within, which must not
    // wait for the very callback it is running in.
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown**) noexcept override {
        running.store(true);
        if (message == 99) Detach(nullptr);  // from inside its own callback
        calls.fetch_add(1);
        running.store(false);
        return S_OK;
    }
    std::atomic<int> calls{0};
    std::atomic<bool> running{false};
};

// A callback in flight on another thread either ends before Detach returns or never reaches the handler.
TEST(MessageEvents, DetachSilencesTheHandlerAgainstARacingDeliverer) {
    // The race depends on timing, so it is repeated many times. Each round needs a fresh handler
    // because detaching is final for its adapter.
    for (int round = 0; round < 1000; ++round) {
        auto* handler = new Counting;
        CInterfacePtr<IVeskMessageEvents> events(handler->GetMessageEvents());
        std::atomic<bool> stop{false};
        std::atomic<int> refused{0};
        std::thread deliverer([&] {
            while (!stop.load()) {
                if (events->OnMessage(MSG_STATE, 0, 0, nullptr) == E_NOTIMPL) refused.fetch_add(1);
            }
        });
        while (handler->calls.load() == 0) std::this_thread::yield();
        // The wait above makes sure that the other thread is already delivering, so Detach meets
        // real traffic.
        handler->Detach(nullptr);
        // No callback may run once Detach has returned, so this number must hold. Waiting for
        // three refusals before comparing proves that deliveries were still attempted afterwards.
        const int after = handler->calls.load();
        EXPECT_FALSE(handler->running.load());
        while (refused.load() < 3) std::this_thread::yield();
        EXPECT_EQ(handler->calls.load(), after);
        stop.store(true);
        // The thread is joined before the handler is deleted. It calls through the adapter, which
        // `events` keeps alive.
        deliverer.join();
        delete handler;
        if (HasFailure()) break;
    }
}

TEST(MessageEvents, DetachFromTheCallbackReturnsAndShutsTheFrame) {
    Counting handler;
    CInterfacePtr<IVeskMessageEvents> events(handler.GetMessageEvents());
    EXPECT_EQ(events->OnMessage(99, 0, 0, nullptr), S_OK);
    EXPECT_EQ(events->OnMessage(MSG_STATE, 0, 0, nullptr), E_NOTIMPL);
    // The count is 1 because the detaching callback still finished its own work, while the next
    // message never arrived.
    EXPECT_EQ(handler.calls.load(), 1);

    Counting other;
    CInterfacePtr<fake::Frame> frame;
    vesksdk::CreateObject<fake::Frame>(frame.put());
    other.Detach(frame.get());
    EXPECT_EQ(frame->shutdowns.load(), 1);

    // SetTarget hands the adapter to another handler; the handler's destructor leaves it inert.
    {
        Counting inner;
        // Messages to the inner adapter now reach `handler`, whose count goes from 1 to 2 while
        // the inner count stays 0. The handler's own detached adapter plays no part in this.
        inner.SetTarget(&handler);
        CInterfacePtr<IVeskMessageEvents> innerEvents(inner.GetMessageEvents());
        EXPECT_EQ(innerEvents->OnMessage(MSG_STATE, 0, 0, nullptr), S_OK);
        EXPECT_EQ(handler.calls.load(), 2);
        EXPECT_EQ(inner.calls.load(), 0);
        // This keeps the adapter alive past its handler's scope. The later call must be refused
        // rather than reach a destroyed object.
        events = innerEvents;
    }
    EXPECT_EQ(events->OnMessage(MSG_STATE, 0, 0, nullptr), E_NOTIMPL);
}

class Recording : public vesksdk::vesk_message_events_base {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        last = message;
        lastLparam2 = lparam2;
        lastObject = object;
        // An unusual answer shows whose result came back: 5 means that the handler's was passed
        // on, S_OK that the adapter gave its own.
        return 5;
    }
    uint32_t last = 0;
    uint64_t lastLparam2 = 0;
    IUnknown** lastObject = nullptr;
};

TEST(MessageEvents, SecondAdapterKeepsTheStartObjectUntilStop) {
    CInterfacePtr<fake::Frame> object;
    vesksdk::CreateObject<fake::Frame>(object.put());
    IUnknown* slot = object.get();
    Recording handler;
    struct Case {
        bool keep;
        bool kept;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        // The last argument decides whether the object from a start message is kept. Either way
        // the handler sees the same object pointer.
        CVeskMessageEvent2 adapter(1, &handler, c.keep);
        EXPECT_EQ(adapter.OnMessage(MSG_STATE, 1, 1, &slot), S_OK);
        EXPECT_EQ(handler.lastObject, &slot);
        EXPECT_EQ(adapter.kept(), c.kept ? slot : nullptr);
        EXPECT_EQ(adapter.OnMessage(MSG_REQUEST, 0, 0, nullptr), 5);
        // With lparam2 at 0 the state message means stop: the kept object is dropped and the
        // handler is still told. The adapter answers S_OK here although the handler returned 5.
        EXPECT_EQ(adapter.OnMessage(MSG_STATE, 1, 0, nullptr), S_OK);
        EXPECT_EQ(handler.last, MSG_STATE);
        EXPECT_EQ(handler.lastLparam2, 0u);
        EXPECT_EQ(adapter.kept(), nullptr);
        // This adapter does not pass on timer messages; the third adapter, tested further down,
        // does.
        EXPECT_EQ(adapter.OnMessage(MSG_TIMER, 0, 0, nullptr), E_NOTIMPL);
    }
    // A start without an object clears what was kept instead of reading through null.
    CVeskMessageEvent2 adapter(1, &handler, true);
    adapter.OnMessage(MSG_STATE, 1, 1, &slot);
    EXPECT_EQ(adapter.OnMessage(MSG_STATE, 1, 1, nullptr), S_OK);
    EXPECT_EQ(adapter.kept(), nullptr);
    // The result 2 is the test's own reference plus this one, so the adapters have given back
    // whatever they kept.
    EXPECT_EQ(object->AddRef(), 2u);
    object->Release();

    CVeskMessageEvent2 empty(1, nullptr, true);
    EXPECT_EQ(empty.OnMessage(MSG_REQUEST, 0, 0, nullptr), E_NOTIMPL);
    CVeskMessageEvent3 third(1, &handler);
    EXPECT_EQ(third.OnMessage(MSG_TIMER, 0, 0, nullptr), 5);
}

struct Operations : ::testing::Test {
    void SetUp() override {
        vesksdk::CreateObject<fake::Operation>(op.put());
        vesksdk::CreateObject<fake::Thread>(thread.put());
        vesksdk::CreateObject<fake::Frame>(frame.put());
    }
    CInterfacePtr<fake::Operation> op;
    CInterfacePtr<fake::Thread> thread;
    CInterfacePtr<fake::Frame> frame;
};

TEST_F(Operations, PostToOwner) {
    // With no operation there is nothing to post, and the helper reports ERROR_CANCELLED instead
    // of reading through null.
    EXPECT_EQ(vesksdk::PostVeskIoOperationToOwner(nullptr), ERROR_CANCELLED);
    op->owner = thread.get();
    op->closed = true;
    EXPECT_EQ(vesksdk::PostVeskIoOperationToOwner(op.get()), E_ACCESSDENIED);
    EXPECT_EQ(thread->posts, 0);
    EXPECT_EQ(thread->AddRef(), 3u);  // ours and the operation's: the closed answer kept none
    thread->Release();

    op->closed = false;
    EXPECT_EQ(vesksdk::PostVeskIoOperationToOwner(op.get()), S_OK);
    EXPECT_EQ(thread->posted, op.get());
    EXPECT_EQ(vesksdk::SendVeskIoOperationToOwner(op.get()), S_OK);
    EXPECT_EQ(thread->sent, op.get());
    // The thread's reference taken by GetOwnerThread was given back.
    op->owner = nullptr;
    // The operation's reference is gone, so 2 means the test's own plus this one. A reference
    // leaked by the post or the send would make it higher.
    EXPECT_EQ(thread->AddRef(), 2u);
    thread->Release();
}

TEST_F(Operations, CompleteTheLinkedOperation) {
    CInterfacePtr<fake::Operation> linked;
    vesksdk::CreateObject<fake::Operation>(linked.put());
    linked->owner = thread.get();
    EXPECT_EQ(vesksdk::CompleteLinkedVeskIoOperation(nullptr, 5, nullptr), ERROR_CANCELLED);
    // An operation without a link gets the same answer as a null one, and nothing is posted.
    EXPECT_EQ(vesksdk::CompleteLinkedVeskIoOperation(op.get(), 5, nullptr), ERROR_CANCELLED);
    EXPECT_EQ(thread->posts, 0);

    op->linked = linked.get();
    // The code 10054 goes to the linked operation, not to `op`, and the linked one is then posted
    // to its own owner thread.
    EXPECT_EQ(vesksdk::CompleteLinkedVeskIoOperation(op.get(), 10054, nullptr), S_OK);
    EXPECT_EQ(op->getLinkedFlags, 1u);  // taken and unlinked
    EXPECT_FALSE(op->linked);
    EXPECT_EQ(linked->errcode, 10054u);
    EXPECT_EQ(thread->posted, linked.get());

    // An object completes instead of the code.
    EXPECT_EQ(vesksdk::CompleteVeskIoOperation(linked.get(), 1, frame.get()), S_OK);
    EXPECT_EQ(linked->completed.get(), static_cast<IUnknown*>(frame.get()));
    EXPECT_EQ(linked->errcode, 10054u);
}

TEST_F(Operations, RecycleGoesToTheFrame) {
    EXPECT_EQ(vesksdk::RecycleVeskIoOperation(nullptr, 2), S_FALSE);
    // Without a frame there is nowhere to return the operation to, so the answer is S_FALSE, as
    // for null. With one, the frame receives the operation and the flags unchanged.
    EXPECT_EQ(vesksdk::RecycleVeskIoOperation(op.get(), 2), S_FALSE);
    op->frame = frame.get();
    EXPECT_EQ(vesksdk::RecycleVeskIoOperation(op.get(), 2), S_OK);
    EXPECT_EQ(frame->added, op.get());
    EXPECT_EQ(frame->addFlags, 2u);
    EXPECT_FALSE(vesksdk::IsSslSocket(op.get()));
    EXPECT_FALSE(vesksdk::IsSslSocket(nullptr));
}

}  // namespace
