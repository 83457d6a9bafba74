// The connection-rate manager against the core's socket pool, on loopback. A small sink stands in for the
// TCP socket's connect steps: it connects on the pool's first delivery and gives the slot back when the
// connect event or the pool's drop notice ends the attempt.
#include "tcplink_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "pal/winsock.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin_test/local_port.h"
#include "tavrin_test/wait_until.h"
#include "telvor_host.h"

namespace {

using namespace telvor_test;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

SOCKET Listening(int backlog) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(s, backlog), 0);
    return s;
}

// Stands in for the TCP socket's connect steps, for every operation registered with it.
class CConnectSteps
    : public vesksdk::CComObject<CConnectSteps, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    struct Attempt {
        SOCKET socket = INVALID_SOCKET;
        sockaddr_in target{};
        int tag = 0;
        int ends = 0;  // connect events, failed starts and refused waits
        int32_t error = -1;
        bool detached = false;  // as a closed socket's adapter: hears nothing more
    };

    CInterfacePtr<telvor::CVeskTcplinkManager> links;

    void Register(IVeskIoOperation* op, const Attempt& attempt) {
        std::lock_guard lock(m_mutex);
        m_attempts[op] = attempt;
    }
    Attempt Get(IVeskIoOperation* op) {
        std::lock_guard lock(m_mutex);
        return m_attempts[op];
    }
    void Detach(IVeskIoOperation* op) {
        std::lock_guard lock(m_mutex);
        m_attempts[op].detached = true;
    }
    // Tags in the order the pool first delivered their connects (admission order).
    std::vector<int> Started() {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    int32_t MostInProgress() const { return m_most.load(); }

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        // Drop notices are not used: every test ends its connects as a socket's close does (the notice's
        // object may be released by the pool's thread while the notice runs).
        if (message == MSG_STATE || object == nullptr || *object == nullptr) return S_OK;
        auto* op = static_cast<IVeskIoOperation*>(*object);
        int32_t count = 0;
        links->GetCount(&count);
        m_most = std::max(m_most.load(), count);
        std::unique_lock lock(m_mutex);
        const auto it = m_attempts.find(op);
        if (it == m_attempts.end() || it->second.detached) return S_OK;
        Attempt& attempt = it->second;
        if (message != MSG_IOCOMPLETE) return S_OK;
        if (lparam2 == telvor::CVeskTcplinkManager::kConnectRefused) {
            End(attempt, static_cast<int32_t>(lparam1), lock, op);
            return S_OK;
        }
        WSANETWORKEVENTS events;
        std::memcpy(&events, reinterpret_cast<const void*>(lparam1), sizeof events);
        if (events.lNetworkEvents == 0 && events.iErrorCode[FD_CONNECT_BIT] == 1) {
            m_started.push_back(attempt.tag);
            const sockaddr_in target = attempt.target;
            const SOCKET s = attempt.socket;
            lock.unlock();
            if (connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 ||
                WSAGetLastError() == WSAEWOULDBLOCK) {
                return S_OK;  // wait for FD_CONNECT
            }
            const int error = WSAGetLastError();
            lock.lock();
            End(attempt, error, lock, op);
            return S_FALSE;
        }
        if ((events.lNetworkEvents & FD_CONNECT) == 0) return S_OK;
        End(attempt, events.iErrorCode[FD_CONNECT_BIT], lock, op);
        return S_FALSE;
    }

private:
    void End(Attempt& attempt, int32_t error, std::unique_lock<std::mutex>& lock, IVeskIoOperation* op) {
        ++attempt.ends;
        attempt.error = error;
        lock.unlock();
        links->ReleaseSlot(op);
    }

    std::mutex m_mutex;
    std::map<IVeskIoOperation*, Attempt> m_attempts;
    std::vector<int> m_started;
    std::atomic<int32_t> m_most{0};
};

class TcplinkManager : public TelvorHost {
protected:
    void SetUp() override {
        TelvorHost::SetUp();
        ASSERT_NO_FATAL_FAILURE(Start());
        links = CInterfacePtr<telvor::CVeskTcplinkManager>(telvor::CVeskTcplinkManager::New(), false);
        ASSERT_TRUE(links);
        ASSERT_EQ(links->Init(manager), S_OK);
        steps = Make<CConnectSteps, IVeskMessageEvents>();
        steps->links = links;
        ASSERT_EQ(manager->GetInstance(Str("uniquetavrinthread"), IID_ITavrinThread,
                                       reinterpret_cast<void**>(thread.put())),
                  S_OK);
        ASSERT_EQ(thread->CreateTavrin(steps.get(), 0, frame.put()), S_OK);
    }

    void TearDown() override {
        if (links) links->Shutdown();
        if (frame) frame->Shutdown();  // closes every operation still listed: their waits are dropped
        frame = nullptr;
        thread = nullptr;
        for (SOCKET s : sockets) closesocket(s);
        links = nullptr;
        steps = nullptr;
        TelvorHost::TearDown();
    }

    int32_t Count() {
        int32_t count = -1;
        EXPECT_EQ(links->GetCount(&count), S_OK);
        return count;
    }

    // A socket of the test, closed at its end.
    SOCKET Keep(SOCKET s) {
        sockets.push_back(s);
        return s;
    }

    // Queues a connect to target on a new socket.
    CInterfacePtr<IVeskIoOperation> Queue(uint32_t priority, const sockaddr_in& target, int tag,
                                          SOCKET s = INVALID_SOCKET) {
        CInterfacePtr<IVeskIoOperation> op;
        EXPECT_EQ(frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, op.put()), S_OK);
        if (s == INVALID_SOCKET) s = Keep(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        steps->Register(op.get(), {s, target, tag, 0, -1});
        EXPECT_EQ(links->QueueConnect(s, priority, op.get(), steps.get()), S_OK);
        return op;
    }

    // What a socket's Close does with an admitted connect: its adapter is detached first (no notice reaches
    // it any more), the slot it holds is given back, then its frame drops the wait.
    void CloseLikeASocket(IVeskIoOperation* op) {
        steps->Detach(op);
        links->ReleaseSlot(op);
        frame->CancelVeskIoOperation(op);
    }

    // A listener whose accept queue is full: later connects to it stay pending (their SYNs are dropped).
    sockaddr_in HeldTarget() {
        SOCKET l = Keep(Listening(0));
        const sockaddr_in target = Loopback(tavrin_test::LocalPort(l));
        SOCKET filler = Keep(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        EXPECT_EQ(connect(filler, reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
        return target;
    }

    CInterfacePtr<telvor::CVeskTcplinkManager> links;
    CInterfacePtr<CConnectSteps> steps;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrin> frame;
    std::vector<SOCKET> sockets;
};

TEST_F(TcplinkManager, AdmitsByPriorityThenArrivalWithinTheLimit) {
    EXPECT_EQ(Count(), 0);
    ASSERT_EQ(links->SetLimit(1), S_OK);
    ASSERT_EQ(links->SetLimit(0), S_OK);  // keeps 1
    const sockaddr_in held = HeldTarget();
    SOCKET live = Keep(Listening(64));
    const sockaddr_in target = Loopback(tavrin_test::LocalPort(live));
    auto running = Queue(0, held, 0);
    ASSERT_TRUE(WaitUntil([&] { return steps->Started().size() == 1; }));
    auto five = Queue(5, target, 5);
    auto nineA = Queue(9, target, 91);
    auto nineB = Queue(9, target, 92);
    auto one = Queue(1, target, 1);
    EXPECT_EQ(Count(), 1);
    EXPECT_EQ(steps->Started().size(), 1u);
    // The running connect ends (its socket closes) and the slot goes to the highest priority.
    CloseLikeASocket(running.get());
    ASSERT_TRUE(WaitUntil([&] { return steps->Get(one.get()).ends == 1; }));
    EXPECT_EQ(steps->Started(), (std::vector<int>{0, 91, 92, 5, 1}));
    for (auto* op : {five.get(), nineA.get(), nineB.get(), one.get()}) {
        EXPECT_EQ(steps->Get(op).ends, 1);
        EXPECT_EQ(steps->Get(op).error, 0);
    }
    EXPECT_EQ(steps->MostInProgress(), 1);
    EXPECT_TRUE(WaitUntil([&] { return Count() == 0; }));
}

TEST_F(TcplinkManager, ARaisedLimitWaitsForTheNextRelease) {
    ASSERT_EQ(links->SetLimit(1), S_OK);
    const sockaddr_in held = HeldTarget();
    auto first = Queue(0, held, 1);
    auto second = Queue(0, held, 2);
    auto third = Queue(0, held, 3);
    ASSERT_TRUE(WaitUntil([&] { return steps->Started().size() == 1; }));
    ASSERT_EQ(links->SetLimit(3), S_OK);
    EXPECT_EQ(Count(), 1);  // nothing admitted by the call itself
    CloseLikeASocket(first.get());
    ASSERT_TRUE(WaitUntil([&] { return steps->Started().size() == 3; }));
    EXPECT_EQ(Count(), 2);
    EXPECT_EQ(steps->Started(), (std::vector<int>{1, 2, 3}));
}

TEST_F(TcplinkManager, ARefusedWaitTakesNoSlotAndEachAdmissionIsGivenBackOnce) {
    ASSERT_EQ(links->SetLimit(2), S_OK);
    const sockaddr_in held = HeldTarget();
    // A socket closed while its connect waits: the pool refuses the wait (10038), no slot is taken, and the
    // sink hears of the failed attempt.
    SOCKET closed = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    closesocket(closed);
    auto refused = Queue(0, held, 0, closed);
    EXPECT_EQ(Count(), 0);
    auto a = Queue(0, held, 1);
    auto b = Queue(0, held, 2);
    ASSERT_TRUE(WaitUntil([&] { return steps->Started().size() == 2; }));
    EXPECT_EQ(Count(), 2);
    // Releases race for one admission (the drop notice of a time-out against the connect event, then the
    // socket's close): the slot comes back once.
    std::thread other([&] { links->ReleaseSlot(a.get()); });
    links->ReleaseSlot(a.get());
    other.join();
    CloseLikeASocket(a.get());
    EXPECT_EQ(Count(), 1);
    // The next connect is admitted at once.
    auto c = Queue(0, held, 3);
    ASSERT_TRUE(WaitUntil([&] { return steps->Started().size() == 3; }));
    EXPECT_EQ(Count(), 2);
    EXPECT_EQ(steps->Get(refused.get()).ends, 1);
    EXPECT_EQ(steps->Get(refused.get()).error, WSAENOTSOCK);
}

// A socket closed during its admitted connect detaches its adapter before its frame drops the wait, so the
// drop notice is never heard: the close gives the slot back itself, and 20 such closes (limit 15) leave the
// next connect to start at once.
TEST_F(TcplinkManager, ClosesThatGiveTheirSlotBackLeaveRoomForLaterConnects) {
    const sockaddr_in held = HeldTarget();
    std::vector<CInterfacePtr<IVeskIoOperation>> ops;
    for (int i = 0; i < 20; ++i) ops.push_back(Queue(0, held, i));
    ASSERT_TRUE(WaitUntil([&] { return steps->Started().size() == 15; }));
    for (auto& op : ops) CloseLikeASocket(op.get());
    EXPECT_EQ(Count(), 0);
    const size_t started = steps->Started().size();
    auto next = Queue(0, held, 99);
    EXPECT_TRUE(WaitUntil([&] { return steps->Started().size() == started + 1; }));
    EXPECT_EQ(Count(), 1);
}

TEST_F(TcplinkManager, ShutdownDropsQueuedConnectsWithoutCompletion) {
    ASSERT_EQ(links->SetLimit(1), S_OK);
    const sockaddr_in held = HeldTarget();
    auto running = Queue(0, held, 1);
    auto queued = Queue(0, held, 2);
    ASSERT_TRUE(WaitUntil([&] { return steps->Started().size() == 1; }));
    links->Shutdown();
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(
        links->QueueConnect(Keep(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)), 0, queued.get(), steps.get()),
        S_FALSE);
    EXPECT_EQ(steps->Get(queued.get()).ends, 0);
    EXPECT_EQ(steps->Started().size(), 1u);
}

// Many connects from several threads, some refused, some held until their socket closes after a random
// time, some accepted (and some of those closed at random): each ends at most once (exactly once unless its
// socket closed), the count comes
// back to 0 and the next connect is admitted at once. Under TSan this also checks the lock order: the pool
// delivers under a record's lock and releases into the manager, while admissions post under the manager's.
TEST_F(TcplinkManager, StressEndsEveryConnectOnceAndGivesEverySlotBack) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    const sockaddr_in held = HeldTarget();
    SOCKET live = Keep(Listening(4096));
    const sockaddr_in accepting = Loopback(tavrin_test::LocalPort(live));
    sockaddr_in refusedTarget{};
    {
        SOCKET gone = Listening(1);
        refusedTarget = Loopback(tavrin_test::LocalPort(gone));
        closesocket(gone);
    }
    std::atomic<bool> done{false};
    std::thread acceptor([&] {
        while (!done) {
            WSAPOLLFD fd{live, POLLRDNORM, 0};
            if (WSAPoll(&fd, 1, 10) == 1) {
                SOCKET s = accept(live, nullptr, nullptr);
                if (s != INVALID_SOCKET) closesocket(s);
            }
        }
    });
    std::mutex opsLock;
    std::vector<std::pair<CInterfacePtr<IVeskIoOperation>, bool>> ops;  // with "closed"
    std::vector<std::thread> queuers;
    for (int t = 0; t < kThreads; ++t) {
        queuers.emplace_back([&, t] {
            std::mt19937 random(static_cast<uint32_t>(t) * 7919u + 1u);
            for (int i = 0; i < kPerThread; ++i) {
                const int kind = static_cast<int>(random() % 3);
                const sockaddr_in& target = kind == 0 ? held : kind == 1 ? refusedTarget : accepting;
                CInterfacePtr<IVeskIoOperation> op;
                ASSERT_EQ(frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, op.put()), S_OK);
                SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                steps->Register(op.get(), {s, target, t * kPerThread + i, 0, -1});
                ASSERT_EQ(links->QueueConnect(s, random() % 4, op.get(), steps.get()), S_OK);
                const bool close = kind == 0 || random() % 4 == 0;
                if (close) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 51));
                    CloseLikeASocket(op.get());
                }
                std::lock_guard lock(opsLock);
                ops.emplace_back(std::move(op), close);
                sockets.push_back(s);
            }
        });
    }
    for (auto& q : queuers) q.join();
    for (auto& [op, closed] : ops) {
        if (closed) continue;
        EXPECT_TRUE(WaitUntil([&] { return steps->Get(op.get()).ends == 1; }));
    }
    EXPECT_TRUE(WaitUntil([&] { return Count() == 0; }));
    for (auto& [op, closed] : ops) EXPECT_LE(steps->Get(op.get()).ends, 1);
    EXPECT_LE(steps->MostInProgress(), static_cast<int32_t>(telvor::CVeskTcplinkManager::kDefaultLimit));
    const size_t started = steps->Started().size();
    auto next = Queue(0, held, -1);
    EXPECT_TRUE(WaitUntil([&] { return steps->Started().size() == started + 1; }));
    done = true;
    acceptor.join();
}

}  // namespace
