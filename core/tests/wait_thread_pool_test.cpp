// The event and the socks pool: handle waits on real events, socket events on loopback sockets through a
// lender of the layer's event functions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/thread_factory.h"
#include "operation/overlapped_record.h"
#include "pal/kernel.h"
#include "pal/winsock.h"
#include "pool_test_support.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"

namespace mabrin {
namespace {

using namespace pooltest;
using corefake::NewSink;
using corefake::WaitFor;

CInterfacePtr<IThreadPool> EventPool() {
    CInterfacePtr<IThreadPool> pool;
    EXPECT_EQ(NewEventThreadPool(pool.put()), S_OK);
    return pool;
}

// The kind of the wait record below an operation, 0 without one.
uint8_t WaitKind(IVeskIoOperation* op) {
    COverlappedex* record = RecordOfOperation(op);
    common::CMutexGuard global(GlobalLock());
    return record->DownstreamGlobalLocked() != nullptr ? record->DownstreamGlobalLocked()->Kind() : 0;
}

// A wait that ended at a stop leaves the operation (which may then be queued to its owner with 1223).
bool HasWait(IVeskIoOperation* op) { return WaitKind(op) != 0; }

using EventPoolTest = PoolTest;

TEST_F(EventPoolTest, HandleWaitDeliversStateRearmsOnZeroAndEndsOtherwise) {
    auto pool = EventPool();
    auto sink = NewSink();
    auto op = NewOperation(sink.get());
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const uint64_t handle = reinterpret_cast<uintptr_t>(event);
    EXPECT_EQ(pool->Post(nullptr, sink.get(), 0, STEP_WAIT_QUIET, handle, nullptr),
              E_INVALIDARG);  // no operation
    EXPECT_EQ(pool->Post(op.get(), sink.get(), 0, STEP_WAIT_QUIET, 0, nullptr), E_INVALIDARG);  // no handle
    std::atomic<int> calls{0};
    sink->SetHandler([&](uint32_t, uint64_t, uint64_t, IUnknown**) { return ++calls == 1 ? S_OK : S_FALSE; });
    ASSERT_EQ(pool->Post(op.get(), nullptr, 0, 0x4711, handle, nullptr), S_OK);
    EXPECT_EQ(WaitKind(op.get()), 0x11);
    EXPECT_EQ(op->IsPending(), S_FALSE);
    SetEvent(event);
    ASSERT_TRUE(sink->WaitCount(MSG_STATE, 1));
    SetEvent(event);  // waited on again after the answer 0
    ASSERT_TRUE(sink->WaitCount(MSG_STATE, 2));
    for (const auto& got : sink->All()) {
        EXPECT_EQ(got.lparam1, 0u);
        EXPECT_EQ(got.lparam2, handle);
    }
    EXPECT_TRUE(WaitFor([&] { return op->IsPending() == S_OK; }));  // unlinked once it ended
    EXPECT_TRUE(WaitFor([&] { return FreeWaitSlots(pool.get()) == 63; }));

    // Another message keeps its number, and the kind becomes 16.
    ASSERT_EQ(pool->Post(op.get(), nullptr, 7000, 0x4711, handle, nullptr), S_OK);
    EXPECT_EQ(WaitKind(op.get()), 16);
    SetEvent(event);
    ASSERT_TRUE(sink->WaitCount(7000, 1));
    EXPECT_TRUE(WaitFor([&] { return op->IsPending() == S_OK; }));
    CloseHandle(event);
}

TEST_F(EventPoolTest, KindsWithoutAHandleToWaitOnAreRefused) {
    auto pool = EventPool();
    auto sink = NewSink();
    auto op = NewOperation(sink.get());
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const uint64_t handle = reinterpret_cast<uintptr_t>(event);
    // The kind is the low byte: 0x1702 is kind 2. 18 has bit 4 but is a step.
    for (uint64_t kind : {0x0u, 0x2u, 0x12u, 0x20u, 0x40u, 0x1702u}) {
        EXPECT_EQ(pool->Post(op.get(), sink.get(), 0, kind, handle, nullptr), E_INVALIDARG) << kind;
        EXPECT_FALSE(HasWait(op.get())) << kind;
    }
    // Nothing was armed: the event is set only now, and no notice came before or after it.
    SetEvent(event);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink->All().size(), 0u);
    EXPECT_EQ(op->IsPending(), S_OK);
    CloseHandle(event);
}

TEST_F(EventPoolTest, SixtyFourthWaitStartsASecondThreadAndEmptyThreadsRetire) {
    auto pool = EventPool();
    auto sink = NewSink();
    sink->SetHandler([](uint32_t, uint64_t, uint64_t, IUnknown**) { return S_FALSE; });
    std::vector<CInterfacePtr<IVeskIoOperation>> ops;
    std::vector<HANDLE> events;
    for (int i = 0; i < 64; ++i) {
        ops.push_back(NewOperation(sink.get()));
        events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        ASSERT_EQ(pool->Post(ops.back().get(), nullptr, 0, STEP_WAIT,
                             reinterpret_cast<uintptr_t>(events.back()), nullptr),
                  S_OK);
        EXPECT_EQ(Threads(pool.get()), i < 63 ? 1u : 2u) << i;
    }
    EXPECT_EQ(FreeWaitSlots(pool.get()), 2 * 63 - 64);
    for (HANDLE event : events) SetEvent(event);
    ASSERT_TRUE(sink->WaitCount(MSG_STATE, 64));
    // Once more than 93 waits are free, one empty thread goes.
    EXPECT_TRUE(WaitFor([&] { return Threads(pool.get()) == 1 && FreeWaitSlots(pool.get()) == 63; }));
    for (auto& op : ops) EXPECT_TRUE(WaitFor([&] { return op->IsPending() == S_OK; }));
    for (HANDLE event : events) CloseHandle(event);
}

TEST_F(EventPoolTest, GarbageHandleClosesItsRecordThroughTheSweep) {
    auto pool = EventPool();
    auto sink = NewSink();
    auto op = NewOperation(sink.get());
    const uint64_t garbage = 0x7A5A5A5;
    ASSERT_EQ(pool->Post(op.get(), nullptr, 0, STEP_WAIT, garbage, nullptr), S_OK);
    // Kind 16 tells its sink of the cancelled wait, with the pool as the engine's owner.
    ASSERT_TRUE(sink->WaitCount(MSG_STATE, 1));
    const auto got = sink->All().front();
    EXPECT_EQ(got.lparam1, reinterpret_cast<uintptr_t>(static_cast<IThreadPool*>(pool.get())));
    EXPECT_EQ(got.lparam2, garbage);
    EXPECT_TRUE(corefake::lines().Has(5, "lErrorCode: 6"));
    EXPECT_TRUE(WaitFor([&] { return FreeWaitSlots(pool.get()) == 63; }));
}

TEST_F(EventPoolTest, WaitsStillArmedAtThePoolsEndAreCancelled) {
    auto sink = NewSink();
    auto op = NewOperation(sink.get());
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
        auto pool = EventPool();
        ASSERT_EQ(pool->Post(op.get(), nullptr, 0, STEP_WAIT, reinterpret_cast<uintptr_t>(event), nullptr),
                  S_OK);
        EXPECT_EQ(op->IsPending(), S_FALSE);
    }
    ASSERT_TRUE(sink->WaitCount(MSG_STATE, 1));  // the cancel of a kind-16 wait
    EXPECT_TRUE(WaitFor([&] { return !HasWait(op.get()); }));
    CloseHandle(event);
}

class SocksPoolTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        g_resets = 0;
        g_afterSetEvent = nullptr;
        g_closes = 0;
        vesksdk::CreateObject<FakeContext>(m_context.put());
        ASSERT_EQ(NewSocksThreadPool(m_context.get(), m_pool.put()), S_OK);
    }
    static SOCKET Listener(sockaddr_in* address) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(s, 8), 0);
        int length = sizeof *address;
        EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(address), &length), 0);
        return s;
    }
    // The network-events record a delivery pointed at, copied while it was valid.
    struct Seen {
        uint32_t message;
        WSANETWORKEVENTS events;
    };

    CInterfacePtr<IDllOpContext> m_context;
    CInterfacePtr<IThreadPool> m_pool;
};

TEST_F(SocksPoolTest, ConnectIsPreDeliveredThenTheRealOneArrivesAndAnyOtherAnswerClosesTheEvent) {
    sockaddr_in address{};
    SOCKET listener = Listener(&address);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    auto sink = NewSink();
    std::mutex mutex;
    std::vector<Seen> seen;
    sink->SetHandler([&](uint32_t message, uint64_t lparam1, uint64_t, IUnknown**) {
        std::lock_guard lock(mutex);
        Seen one{message, {}};
        std::memcpy(&one.events, reinterpret_cast<const void*>(lparam1), sizeof one.events);
        seen.push_back(one);
        return seen.size() == 1 ? S_OK : S_FALSE;
    });
    auto op = NewOperation(sink.get());
    ASSERT_EQ(op->SetOpParams(8, nullptr, 0), S_OK);
    ASSERT_EQ(m_pool->Post(op.get(), nullptr, 0, FD_CONNECT, client, nullptr), S_OK);  // the operation's 8
    ASSERT_TRUE(sink->WaitCount(8, 1));
    const int r = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSAEWOULDBLOCK);
    ASSERT_TRUE(sink->WaitCount(8, 2));
    EXPECT_TRUE(WaitFor([] { return g_closes == 1; }));
    EXPECT_TRUE(WaitFor([&] { return op->IsPending() == S_OK; }));
    EXPECT_EQ(g_resets, 0);
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].events.lNetworkEvents, 0);
    for (int i = 0; i < FD_MAX_EVENTS; ++i)
        EXPECT_EQ(seen[0].events.iErrorCode[i], i == FD_CONNECT_BIT ? 1 : 0);
    EXPECT_EQ(seen[1].events.lNetworkEvents & FD_CONNECT, FD_CONNECT);
    EXPECT_EQ(seen[1].events.iErrorCode[FD_CONNECT_BIT], 0);
    closesocket(client);
    closesocket(listener);
}

TEST_F(SocksPoolTest, AnEventArrivingWhileTheSinkRunsWakesTheNextWait) {
    sockaddr_in address{};
    SOCKET listener = Listener(&address);
    std::mutex mutex;  // the sink's thread keeps its sockets here too
    std::vector<SOCKET> sockets;
    auto keep = [&](SOCKET s) {
        std::lock_guard lock(mutex);
        sockets.push_back(s);
    };
    auto connectOne = [&] {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        keep(s);
    };
    auto sink = NewSink();
    std::atomic<int> calls{0};
    sink->SetHandler([&](uint32_t, uint64_t lparam1, uint64_t, IUnknown**) {
        const auto* events = reinterpret_cast<const WSANETWORKEVENTS*>(lparam1);
        EXPECT_EQ(events->lNetworkEvents & FD_ACCEPT, FD_ACCEPT);
        if (++calls > 1) return S_FALSE;
        keep(accept(listener, nullptr, nullptr));
        connectOne();  // the second connection arrives while this sink runs
        return S_OK;
    });
    auto op = NewOperation(sink.get());
    ASSERT_EQ(m_pool->Post(op.get(), nullptr, 7000, FD_ACCEPT, listener, nullptr), S_OK);
    connectOne();
    ASSERT_TRUE(sink->WaitCount(7000, 2));
    EXPECT_EQ(g_resets, 0);
    {
        std::lock_guard lock(mutex);
        for (SOCKET s : sockets) closesocket(s);
    }
    closesocket(listener);
    // The ended accept wait's event is kept for the socket's next wait; it goes with the pool.
    m_pool = nullptr;
    EXPECT_TRUE(WaitFor([] { return g_closes == 1; }));
}

TEST_F(SocksPoolTest, RefusedPostsArmNothing) {
    auto sink = NewSink();
    auto op = NewOperation(sink.get());
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const struct {
        IVeskIoOperation* op;
        uint32_t message;
        uint64_t mask;
        uint64_t socket;
        HRESULT result;
    } cases[] = {
        {nullptr, 8, FD_CONNECT, s, E_INVALIDARG},
        {op.get(), 8, 0, s, E_INVALIDARG},
        {op.get(), 8, FD_CONNECT, INVALID_SOCKET, E_INVALIDARG},
        {op.get(), 0, FD_CONNECT, s, E_INVALIDARG},  // the operation's message is 0
        {op.get(), 4, FD_CONNECT, s, E_INVALIDARG},
        {op.get(), 8, FD_CONNECT, 0x5A5A5A, WSAENOTSOCK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_pool->Post(c.op, sink.get(), c.message, c.mask, c.socket, nullptr), c.result);
    }
    EXPECT_EQ(op->IsPending(), S_OK);
    EXPECT_EQ(Threads(m_pool.get()), 0u);
    EXPECT_EQ(g_closes, 1);  // the event made for the unknown socket
    EXPECT_EQ(sink->All().size(), 0u);
    closesocket(s);
}

// A cancel that comes while the connect's pre-delivery runs waits for it, then deselects the socket, which
// wakes the wait's thread at once: that thread empties the closed record, and the cancel's notice must still
// reach the sink with the operation.
TEST_F(SocksPoolTest, ACancelDuringTheConnectPreDeliveryStillGivesItsNotice) {
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    Gate gate;
    auto sink = NewSink();
    std::atomic<IUnknown*> noticed{nullptr};
    sink->SetHandler([&](uint32_t message, uint64_t, uint64_t, IUnknown** object) {
        if (message == 8) gate.Enter();
        if (message == MSG_STATE && object != nullptr) noticed = *object;
        return S_OK;
    });
    auto op = NewOperation(sink.get());
    ASSERT_EQ(op->SetOpParams(8, nullptr, 0), S_OK);
    ASSERT_EQ(m_pool->Post(op.get(), nullptr, 0, FD_CONNECT, client, op.get()), S_OK);
    ASSERT_TRUE(gate.WaitEntered(1));
    COverlappedex* record = RecordOfOperation(op.get());
    COverlappedex* wait;
    {
        common::CMutexGuard global(GlobalLock());
        wait = record->DownstreamGlobalLocked();
        ASSERT_NE(wait, nullptr);
        wait->AddRef();
    }
    // The cancel goes on only once the wait's thread has served the wake-up and emptied the record.
    g_afterSetEvent = [wait] {
        WaitFor([wait] {
            common::CMutexGuard guard(wait->Lock());
            return wait->SinkLocked() == nullptr;
        });
    };
    std::thread closer([record] { record->Close(); });
    EXPECT_TRUE(WaitFor([&] { return (record->Flags() & kRecClosed) != 0; }));
    gate.Open();
    closer.join();
    g_afterSetEvent = nullptr;
    EXPECT_TRUE(sink->WaitCount(MSG_STATE, 1));
    EXPECT_EQ(noticed.load(), op.get());
    EXPECT_TRUE(WaitFor([] { return g_closes == 1; }));
    EXPECT_EQ(sink->Count(8), 1u);
    wait->Release();
    closesocket(client);
}

TEST_F(SocksPoolTest, CancellingTheOperationDeselectsAndClosesItsEvent) {
    sockaddr_in address{};
    SOCKET listener = Listener(&address);
    auto sink = NewSink();
    auto op = NewOperation(sink.get());
    ASSERT_EQ(m_pool->Post(op.get(), nullptr, 7000, FD_ACCEPT, listener, nullptr), S_OK);
    EXPECT_EQ(op->IsPending(), S_FALSE);
    std::weak_ptr<CPoolCore> core = Core(m_pool.get()).weak_from_this();
    m_pool = nullptr;  // its thread cancels the wait as it stops
    ASSERT_TRUE(sink->WaitCount(MSG_STATE, 1));
    EXPECT_TRUE(WaitFor([] { return g_closes == 1; }));
    EXPECT_TRUE(WaitFor([&] { return !HasWait(op.get()); }));
    // The thread's last drain still hands the operation's record to the owner engine, which this fixture
    // destroys: the test ends once the thread has.
    EXPECT_TRUE(WaitFor([&] { return core.expired(); }));
    closesocket(listener);
}

// A socks thread stuck in a sink misses its end at the pool's destruction; meanwhile a second wait was posted
// to it and the operations' frame thread is let go. When the sink returns, the thread drains that wait and
// hands its operation back to the owner engine: stopped by then, but still there (it refuses the record with
// 1223).
TEST_F(SocksPoolTest, AThreadThatMissedItsEndHandsBackToAStoppedOwnerEngine) {
    CInterfacePtr<ITavrinThreadFactory> factory;
    ASSERT_EQ(vesksdk::CreateObject<CTavrinThreadFactory>(factory.put(), &corefake::manager()), S_OK);
    auto frameSink = NewSink();
    CInterfacePtr<ITavrinThread> thread;
    ASSERT_EQ(
        factory->CreateTavrinThread(nullptr, nullptr, ENGINE_COMPLETION_PORT, frameSink.get(), thread.put()),
        S_OK);
    CBaseMessagePump* engine = static_cast<CTavrinThread*>(thread.get())->Pump()->Engine();
    Gate gate;
    auto sink = NewSink();
    sink->SetHandler([&](uint32_t message, uint64_t, uint64_t, IUnknown**) {
        if (message == 8) gate.Enter();
        return S_OK;
    });
    SOCKET sockets[2] = {socket(AF_INET, SOCK_STREAM, IPPROTO_TCP),
                         socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    CInterfacePtr<IVeskIoOperation> ops[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(NewVeskIoOperation(engine, sink.get(), 0, nullptr, ops[i].put()), S_OK);
        ASSERT_EQ(ops[i]->SetOpParams(8, nullptr, 0), S_OK);
        ASSERT_EQ(m_pool->Post(ops[i].get(), nullptr, 0, FD_CONNECT, sockets[i], nullptr), S_OK);
        if (i == 0) {
            ASSERT_TRUE(gate.WaitEntered(1));  // the second wait queues behind the stuck sink
        }
    }
    std::weak_ptr<CPoolCore> core = Core(m_pool.get()).weak_from_this();
    m_pool = nullptr;  // the stuck thread is left to end on its own
    EXPECT_TRUE(corefake::lines().Has(4, "kill thread["));
    thread = nullptr;  // the owner engine's thread ends
    gate.Open();
    EXPECT_TRUE(WaitFor([&] { return core.expired(); }));
    uint32_t error = 0;
    ops[1]->GetCompletedResult(&error, nullptr, nullptr);
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_CANCELLED));
    for (auto& op : ops) {
        COverlappedex* record = RecordOfOperation(op.get());
        record->Close();
        record->ReleaseContents();
    }
    for (SOCKET s : sockets) closesocket(s);
}

}  // namespace
}  // namespace mabrin
