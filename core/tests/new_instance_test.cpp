// NewInstance's rows and the names GetInstance makes on every request, through the manager as a host uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "memory/memory_pool.h"
#include "pal/handles.h"
#include "pal/synch.h"
#include "startup_test_support.h"
#include "tavrin/codes.h"

namespace {

using namespace startup_test;

// A message sink that counts state messages and answers 0 to whatever it is sent. The count is
// atomic because the messages can come from the thread under test while the test body polls it.
class CEvents final
    : public vesksdk::CComObject<CEvents, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown**) noexcept override {
        if (message == MSG_STATE) ++states;
        return 0;
    }
    std::atomic<int> states{0};
};

class NewInstanceTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // A fatal failure here keeps the test body from running, so the bodies use manager without
        // checking it.
        ASSERT_NE(Start(), nullptr);
    }
    template <class I>
    HRESULT New(std::vector<IUnknown*> objects, uint64_t param, CInterfacePtr<I>* out) {
        // No count goes with the array, so the identifier and param must tell the manager how many
        // entries to read. An empty list is passed as a null array.
        return manager->NewInstance(objects.empty() ? nullptr : objects.data(), param, iid_of<I>(),
                                    reinterpret_cast<void**>(out->put()));
    }
    // A valid object of a kind that the rows under test do not accept. The caller must hold the
    // returned pointer for as long as the raw one is in an object list.
    CInterfacePtr<IStringSetter> Text(const char* text) {
        CInterfacePtr<IStringSetter> setter;
        EXPECT_EQ(vesksdk::CreateObject<vesksdk::CStringSetter>(setter.put(), 0, text), 0);
        return setter;
    }
};

TEST_F(NewInstanceTest, RowsMakeWhatTheyAreAskedFor) {
    CInterfacePtr<ISpeedController> parent;
    ASSERT_EQ(New<ISpeedController>({}, 0, &parent), 0);
    ASSERT_TRUE(parent);
    CInterfacePtr<ISpeedController> child;
    EXPECT_EQ(New<ISpeedController>({parent.get()}, 0, &child), 0);
    // The child's limit with its parent's is the parent's.
    ASSERT_EQ(parent->SetLimit(1000), 0);
    uint32_t own = 0;
    // The parent's limit is read back instead of being taken as 1000, so the check below asks only
    // that child and parent agree. The child has had no limit set on it.
    parent->GetLimit(0, &own);
    uint32_t limit = 0;
    EXPECT_EQ(child->GetLimit(1, &limit), 0);
    EXPECT_EQ(limit, own);
    CInterfacePtr<ISpeedController> twins;
    // With param 1 the row takes two controllers, here the parent and its own child.
    EXPECT_EQ(New<ISpeedController>({parent.get(), child.get()}, 1, &twins), 0);
    EXPECT_TRUE(twins);

    CInterfacePtr<IBuffer> plain;
    ASSERT_EQ(New<IBuffer>({}, 0, &plain), 0);
    // For a buffer, param chooses the backing: with 0 there is no handle to give and the answer is
    // 1, with 1 the buffer hands out a section.
    EXPECT_EQ(plain->GetHandle(nullptr, nullptr), 1);
    CInterfacePtr<IBuffer> shared;
    ASSERT_EQ(New<IBuffer>({}, 1, &shared), 0);
    ASSERT_EQ(shared->Write("abc", 0, 3, 3), 0);
    void* section = nullptr;
    EXPECT_EQ(shared->GetHandle(&section, nullptr), 0);
    EXPECT_NE(section, nullptr);

    CInterfacePtr<IMemoryPool> pool;
    ASSERT_EQ(New<IMemoryPool>({}, 4096, &pool), 0);
    // For a pool, param is the byte limit. The cast to the concrete class holds only while the
    // manager makes this identifier as a CMemoryPool.
    EXPECT_EQ(static_cast<mabrin::CMemoryPool*>(pool.get())->Engine().Statistics().byteLimit, 4096u);
    CInterfacePtr<IMemoryPool> outer;
    // One pool is stacked on another, and the buffer below takes its memory from the outer one, so
    // the write exercises the whole chain.
    ASSERT_EQ(New<IMemoryPool>({pool.get()}, 0, &outer), 0);
    CInterfacePtr<IBuffer> pooled;
    ASSERT_EQ(New<IBuffer>({outer.get()}, 0, &pooled), 0);
    EXPECT_EQ(pooled->Write("abc", 0, 3, 3), 0);
}

TEST_F(NewInstanceTest, ObjectsOfTheWrongKindAreRefused) {
    auto text = Text("x");
    auto file = Text("file");
    struct Case {
        const IID* riid;
        uint64_t param;
        std::vector<IUnknown*> objects;
        HRESULT result;
    };
    // The row {nullptr, text} with param 1 shows that the second entry is checked even when the
    // first is null. Rows with an empty list cover identifiers that cannot be made without an
    // object.
    const std::vector<Case> cases = {
        {&IID_ISpeedController, 0, {text.get()}, E_INVALIDARG},
        {&IID_ISpeedController, 1, {nullptr, text.get()}, E_INVALIDARG},
        {&IID_IBuffer, 0, {text.get()}, E_INVALIDARG},
        {&IID_IMemoryPool, 0, {text.get()}, E_INVALIDARG},
        {&IID_IThread, 0, {text.get()}, E_INVALIDARG},
        {&IID_IDataRwInvoke, 0, {}, E_INVALIDARG},
        {&IID_IDataRwInvoke, 0, {text.get()}, E_INVALIDARG},
        {&IID_IOsCommand, 0, {}, E_INVALIDARG},
        {&IID_IOsCommand, 0, {nullptr, nullptr}, E_INVALIDARG},
        {&IID_IDataTransmit, 0, {}, E_INVALIDARG},
        {&IID_IDataTransmit, 0, {file.get(), nullptr}, E_INVALIDARG},
        {&IID_IVeskLogger, 0, {}, E_INVALIDARG},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // NewInstance takes a pointer to non-const entries, so it gets a copy of the list from the
        // const table.
        auto objects = cases[i].objects;
        // Starting from a non-null value proves that a refusal clears the result.
        IUnknown* out = reinterpret_cast<IUnknown*>(0x1);
        EXPECT_EQ(manager->NewInstance(objects.empty() ? nullptr : objects.data(), cases[i].param,
                                       *cases[i].riid, reinterpret_cast<void**>(&out)),
                  cases[i].result)
            << "case " << i;
        EXPECT_EQ(out, nullptr) << "case " << i;
    }
    EXPECT_EQ(manager->NewInstance(nullptr, 0, IID_IBuffer, nullptr), E_INVALIDARG);
}

TEST_F(NewInstanceTest, ThreadOnTheChosenEngine) {
    auto events = Make<CEvents, IVeskMessageEvents>();
    struct Case {
        uint32_t engine;
        bool port;
    };
    for (const Case c : {Case{ENGINE_COMPLETION_PORT, true}, Case{ENGINE_APC, false}}) {
        // Both rounds share one sink, so the start is recognised by growth over this count, not by
        // a count above zero.
        const int before = events->states;
        CInterfacePtr<IThread> thread;
        ASSERT_EQ(New<IThread>({static_cast<IVeskMessageEvents*>(events.get())}, c.engine, &thread), 0);
        // A port engine answers -1 for a handle it associates; an APC engine hands out an event of its own.
        CInterfaceQIPtr<Iocp> iocp(thread.get());
        ASSERT_TRUE(iocp);
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        uint64_t out = 0;
        // The port engine is given the event itself, the APC engine a null handle so that it has
        // to make one.
        ASSERT_EQ(iocp->AssociateHandle(c.port ? event : nullptr, 0, &out), 0);
        EXPECT_EQ(out == ~uint64_t{0}, c.port) << c.engine;
        // In the APC round the returned value is an event that the test must close; in the port
        // round it is -1 and there is nothing to close.
        if (!c.port) CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(out)));
        CloseHandle(event);
        // The sink given as objects[0] is the thread's own: it hears the start.
        for (int i = 0; i < 6000 && events->states == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The loop above ends at the first new state message and gives up after 6000 sleeps of 5
        // ms, at least 30 seconds.
        EXPECT_GT(events->states, before) << c.engine;
    }
    CInterfacePtr<ITavrinThread> frame;
    EXPECT_EQ(New<ITavrinThread>({}, 0, &frame), 0);
    EXPECT_TRUE(frame);
}

TEST_F(NewInstanceTest, UnknownPoolKindsAreOfferedLikeUnknownIdentifiers) {
    auto log = CaptureLog();
    CInterfacePtr<IThreadPool> pool;
    // The pool kind sits in the upper 32 bits of param, so this asks for kind 9 with a lower half
    // of 0.
    EXPECT_EQ(New<IThreadPool>({}, uint64_t{9} << 32, &pool), E_NOTIMPL);
    EXPECT_FALSE(pool);
    EXPECT_TRUE(Contains(log->Texts(), "not support to new instance of {"));
}

TEST_F(NewInstanceTest, SystimeIsANewClockOnEveryRequest) {
    CInterfacePtr<IOsTime> a;
    CInterfacePtr<IOsTime> b;
    ASSERT_EQ(manager->GetInstance(Str("systime"), IID_IOsTime, reinterpret_cast<void**>(a.put())), 0);
    ASSERT_EQ(manager->GetInstance(Str("com.app.systime"), IID_IOsTime, reinterpret_cast<void**>(b.put())),
              0);
    ASSERT_TRUE(a && b);
    // Both clocks are still held here, so different addresses really mean two objects and not one
    // address used twice.
    EXPECT_NE(a.get(), b.get());
    // Milliseconds since 1601: the Unix epoch is 11644473600000 of them.
    uint64_t now = 0;
    ASSERT_EQ(a->GetSystemTime(&now), 0);
    const uint64_t unix = static_cast<uint64_t>(time(nullptr)) * 1000 + 11644473600000u;
    // The smaller value is taken from the larger because an unsigned difference would wrap. One
    // minute of slack covers the whole-second steps of time() and a slow run.
    EXPECT_LT(now > unix ? now - unix : unix - now, 60000u);
    uint64_t counter = 0;
    EXPECT_EQ(b->GetCounter(&counter), 0);
}

}  // namespace
