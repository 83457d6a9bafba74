/*
 * Runs the frame message pump against a fake manager and thread factory, with the tests sending
 * the thread's messages by hand through the events pointer the factory received. The fake factory
 * also keeps the arguments it was given and the thread it made, so calls can be checked in both
 * directions. The fixture registers the factory by name before a pump is made, since the pump code
 * finds it through the manager.
 */
#include "tavrin/sdk/frame_pump_adapter.h"

#include <gtest/gtest.h>

#include "fake_manager.h"
#include "pal/handles.h"
#include "tavrin/codes.h"
#include "tavrin_test/fake_frame.h"

namespace {

class Recording : public vesksdk::vesk_message_events_base {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown**) noexcept override {
        ++seen;
        last = message;
        // A start carries 1 here and a stop 0, so the last value shows which of the two came last.
        lastLparam2 = lparam2;
        return S_OK;
    }
    int seen = 0;
    uint32_t last = 0;
    uint64_t lastLparam2 = 0;
};

struct FramePump : ::testing::Test {
    void SetUp() override {
        vesksdk::CreateObject<fake::ThreadFactory>(factory.put());
        manager.objects["threadfactory"] = static_cast<ITavrinThreadFactory*>(factory.get());
    }
    fake::Manager manager;
    CInterfacePtr<fake::ThreadFactory> factory;
};

TEST_F(FramePump, ThreadIsKeptOnlyWithoutEventsAndWithAParameter) {
    int param = 0;
    Recording recorder;
    vesksdk::CVeskMessageEvent3 sink(1, &recorder);
    struct Case {
        IVeskMessageEvents* events;
        void* pParam1;
        bool keptAfterStart;
    };
    for (const Case c :
         {Case{&sink, &param, false}, Case{nullptr, &param, true}, Case{nullptr, nullptr, false}}) {
        // The false makes the smart pointer take over the reference it is given instead of adding
        // one.
        CInterfacePtr<vesksdk::CFrameMessagePump1> pump(
            vesksdk::NewFrameMessagePump(&manager, c.pParam1, 3, c.events), false);
        ASSERT_TRUE(pump);
        EXPECT_EQ(factory->handle, GetCurrentThread());
        EXPECT_EQ(factory->param, c.pParam1);
        EXPECT_EQ(factory->flags, 3u);
        ASSERT_EQ(pump->thread(), static_cast<ITavrinThread*>(factory->made.get()));

        // Only the pump face is answered; the events face belongs to the factory.
        CInterfacePtr<IVeskMessageEvents> events;
        EXPECT_EQ(pump->QueryInterface(IID_IVeskMessageEvents, reinterpret_cast<void**>(events.put())),
                  E_NOINTERFACE);
        CInterfacePtr<IUnknown> unknown;
        // Asking the events face for IUnknown must lead to the pump's own identity, which shows
        // that both faces belong to one object.
        EXPECT_EQ(factory->events->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.put())),
                  S_OK);
        EXPECT_EQ(unknown.get(), static_cast<IUnknown*>(static_cast<IThreadMessagePump*>(pump.get())));

        // The timeout is 4294967295 times 1000, too large for 32 bits, so a narrowing on the way
        // to the thread would show.
        EXPECT_EQ(pump->WaitMessage(2, 4294967295000ull), 1);
        EXPECT_EQ(factory->made->waitTimeout, 4294967295000ull);
        EXPECT_EQ(pump->PumpMessage(nullptr), 7);

        IUnknown* slot = static_cast<ITavrinThread*>(factory->made.get());
        EXPECT_EQ(factory->events->OnMessage(MSG_STATE, 1, 1, &slot), S_OK);
        EXPECT_EQ(pump->thread() != nullptr, c.keptAfterStart);
        EXPECT_EQ(factory->events->OnMessage(MSG_STATE, 1, 0, nullptr), S_OK);
        EXPECT_EQ(pump->thread(), nullptr);
        EXPECT_EQ(factory->events->OnMessage(MSG_REQUEST, 0, 0, nullptr), c.events ? S_OK : E_NOTIMPL);
        // A timer message is refused even when a sink is present, and the recorder's count of 3
        // confirms that it never arrived there.
        EXPECT_EQ(factory->events->OnMessage(MSG_TIMER, 0, 0, nullptr), E_NOTIMPL);
        // Cleared before the pump goes out of scope, so the fake does not carry this round's
        // events face into the next.
        factory->events = nullptr;
    }
    EXPECT_EQ(recorder.seen, 3);  // start, stop and the request of the first case
    EXPECT_EQ(recorder.lastLparam2, 0u);
    EXPECT_EQ(vesksdk::NewFrameMessagePump(nullptr, nullptr, 0, nullptr), nullptr);
}

TEST_F(FramePump, RunFrameThreadDeliversStartAndStop) {
    Recording handler;
    int param = 0;
    EXPECT_EQ(vesksdk::RunFrameThread(&manager, &param, 0, &handler), S_OK);
    EXPECT_EQ(factory->handle, nullptr);
    EXPECT_EQ(handler.seen, 2);
    EXPECT_EQ(handler.last, MSG_STATE);
    EXPECT_EQ(handler.lastLparam2, 0u);
    fake::Manager empty;
    // A manager without the thread factory makes the run fail instead of returning S_OK.
    EXPECT_NE(vesksdk::RunFrameThread(&empty, nullptr, 0, &handler), S_OK);
}

}  // namespace
