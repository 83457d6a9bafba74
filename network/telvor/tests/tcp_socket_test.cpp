// The TCP socket's connects on loopback, on both engines: literals and zone names, every resolved address in
// turn, the blocking path, the connected datagram form, time-outs and closes against the manager's slots.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pal/winsock.h"
#include "socket_host.h"
#include "tavrin/dns_interfaces.h"
#include "tavrin/wire_values.h"
#include "tavrin_test/descriptor_limit.h"
#include "tavrin_test/wait_until.h"
#include "test_socket.h"

namespace {

using namespace telvor_test;
using tavrin_test::FullDescriptorTable;
using tavrin_test::OpenDescriptors;

constexpr uint64_t kActionConnect = 17;

// A listening peer on a loopback address of af (the any port unless given).
class Peer {
public:
    explicit Peer(int af, int backlog = 64) : m_s(socket(af, SOCK_STREAM, IPPROTO_TCP)), m_af(af) {
        sockaddr_storage a = Address(af, 1, 0);
        EXPECT_EQ(bind(m_s, reinterpret_cast<sockaddr*>(&a), Length()), 0);
        EXPECT_EQ(listen(m_s, backlog), 0);
    }
    ~Peer() {
        for (SOCKET s : m_kept) closesocket(s);
        closesocket(m_s);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // 127.0.0.host for IPv4, ::1 for IPv6.
    static sockaddr_storage Address(int af, uint8_t host, uint16_t port) {
        sockaddr_storage a{};
        if (af == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            v4->sin_addr.s_addr = htonl(0x7F000000u | host);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            reinterpret_cast<uint8_t*>(&v6->sin6_addr)[15] = 1;
        }
        return a;
    }
    int Length() const { return m_af == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
    uint16_t Port() const {
        sockaddr_storage a{};
        int length = sizeof a;
        getsockname(m_s, reinterpret_cast<sockaddr*>(&a), &length);
        return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    // Takes the next connection (the listener is blocking) and answers its peer's port.
    uint16_t AcceptPeerPort() {
        sockaddr_storage a{};
        int length = sizeof a;
        SOCKET s = accept(m_s, reinterpret_cast<sockaddr*>(&a), &length);
        EXPECT_NE(s, INVALID_SOCKET);
        if (s == INVALID_SOCKET) return 0;
        m_kept.push_back(s);
        return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    // Accepts and closes what waits, polling briefly so that a stop flag is seen.
    void AcceptSome() {
        WSAPOLLFD fd{m_s, POLLRDNORM, 0};
        if (WSAPoll(&fd, 1, 10) != 1) return;
        SOCKET s = accept(m_s, nullptr, nullptr);
        if (s != INVALID_SOCKET) closesocket(s);
    }
    // Holds later connects pending: one connection fills the accept queue of a listen(0) peer, which never
    // accepts, and further SYNs are dropped.
    void FillAcceptQueue() {
        SOCKET filler = socket(m_af, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_storage a = Address(m_af, 1, Port());
        EXPECT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), Length()), 0);
        m_kept.push_back(filler);
    }

private:
    SOCKET m_s;
    int m_af;
    std::vector<SOCKET> m_kept;
};

class TcpSocket : public FrameHost {
protected:
    void SetUp() override {
        FrameHost::SetUp();
        if (HasFatalFailure()) return;
        CInterfaceQIPtr<IObjectHolder> holder(network.get());
        ASSERT_TRUE(holder);
        ASSERT_EQ(holder->Get(HOLDER_LINK_MANAGER, 0, IID_IVeskTcplinkManager,
                              reinterpret_cast<void**>(links.put())),
                  0);
    }
    void CloseDevices() override {
        sockets.clear();
        links = CInterfacePtr<IVeskTcplinkManager>();
    }

    CInterfacePtr<IVeskTcpSocket> NewSocket(int32_t af = 2, int32_t type = SOCK_STREAM) {
        CInterfacePtr<IVeskTcpSocket> tcp;
        EXPECT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
        EXPECT_EQ(tcp->Open(thread.get(), af, type, 0), 0);
        sockets.push_back(tcp);
        return tcp;
    }
    uint16_t LocalPort(IVeskTcpSocket* tcp) {
        uint16_t port = 0;
        EXPECT_EQ(tcp->GetSockAddress(nullptr, nullptr, &port, nullptr), 0);
        return port;
    }
    int32_t Count() {
        int32_t count = -1;
        EXPECT_EQ(links->GetCount(&count), 0);
        return count;
    }
    // The zone of the network's default resolver.
    CInterfacePtr<IDnsHostZone> Zone() {
        CInterfacePtr<IVeskDnsResolver> resolver;
        CInterfaceQIPtr<IObjectHolder> holder(network.get());
        EXPECT_EQ(
            holder->Get(HOLDER_RESOLVER, 0, IID_IVeskDnsResolver, reinterpret_cast<void**>(resolver.put())),
            0);
        CInterfacePtr<IDnsHostZone> zone;
        CInterfaceQIPtr<IObjectHolder> companions(resolver.get());
        if (companions)
            companions->Get(HOLDER_RESOLVER_ZONE, 0, IID_IDnsHostZone, reinterpret_cast<void**>(zone.put()));
        EXPECT_TRUE(zone);
        return zone;
    }
    void AddName(const char* name, std::vector<const char*> addresses) {
        std::vector<tagSTRING> texts;
        for (const char* a : addresses) texts.push_back(Str(a));
        ASSERT_EQ(Zone()->Add(Str(name), 0, Str(name), texts.data(), static_cast<uint32_t>(texts.size()), 0),
                  0);
    }
    // Connects tcp asynchronously and answers the caller's completion code.
    uint32_t ConnectAndWait(IVeskTcpSocket* tcp, const char* host, uint16_t port, int32_t timeout = 0) {
        auto op = NewOp();
        EXPECT_EQ(tcp->Connect(Str(host), port, 0, op.get(), timeout), 0);
        Completion done;
        EXPECT_TRUE(sink->Wait(&done)) << "no completion";
        EXPECT_EQ(done.operation.get(), op.get());
        EXPECT_EQ(done.action, kActionConnect);
        return done.operation ? ErrorOf(done.operation.get()) : 0xFFFFFFFFu;
    }

    CInterfacePtr<IVeskTcplinkManager> links;
    std::vector<CInterfacePtr<IVeskTcpSocket>> sockets;
};

TEST_P(TcpSocket, ConnectsToLiteralsAndZoneNames) {
    AddName("tcp-peer.test", {"127.0.0.1"});
    struct Case {
        int32_t af;
        const char* host;
        int peerAf;
    };
    const Case cases[] = {
        {2, "127.0.0.1", AF_INET},
        {23, "[::1]", AF_INET6},
        {23, " 127.0.0.1 ", AF_INET6},  // an IPv6 socket reaches the IPv4 loopback as ::1
        {2, "tcp-peer.test", AF_INET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Peer peer(c.peerAf);
        auto tcp = NewSocket(c.af);
        EXPECT_EQ(ConnectAndWait(tcp.get(), c.host, peer.Port()), 0u);
        EXPECT_EQ(peer.AcceptPeerPort(), LocalPort(tcp.get()));
    }
    EXPECT_TRUE(WaitUntil([&] { return Count() == 0; }));
    EXPECT_EQ(sink->Count(), 0u);
}

TEST_P(TcpSocket, RefusesBadArgumentsAndAnUnopenedSocket) {
    CInterfacePtr<IVeskTcpSocket> closed;
    ASSERT_EQ(network->CreateVeskTcpSocket(closed.put()), 0);
    auto op = NewOp();
    EXPECT_EQ(closed->Connect(Str("127.0.0.1"), 80, 0, op.get(), 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(closed->Close(0), 1);
    auto tcp = NewSocket();
    EXPECT_EQ(tcp->Connect(Str("127.0.0.1"), 0x10000, 0, op.get(), 0),
              E_INVALIDARG);  // port 0 in the low bits
    EXPECT_EQ(tcp->Connect(Str(""), 80, 0, op.get(), 0), E_INVALIDARG);
    EXPECT_EQ(tcp->Connect(tagSTRING{0, nullptr}, 80, 0, op.get(), 0), E_INVALIDARG);
    EXPECT_EQ(tcp->Connect(Str(" [ ] "), 80, 0, nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(sink->Count(), 0u);
}

TEST_P(TcpSocket, TriesEveryResolvedAddressInTurnAndReportsTheLastError) {
    Peer peer(AF_INET);
    // Nothing listens on 127.0.0.2 and 127.0.0.3 at the peer's port: those refuse.
    AddName("third.test", {"127.0.0.2", "127.0.0.3", "127.0.0.1"});
    auto tcp = NewSocket();
    EXPECT_EQ(ConnectAndWait(tcp.get(), "third.test", peer.Port()), 0u);
    EXPECT_EQ(peer.AcceptPeerPort(), LocalPort(tcp.get()));
    EXPECT_EQ(log->Count("connect fail, lErrorCode: ", " W "), 0u);

    AddName("none.test", {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    auto refused = NewSocket();
    EXPECT_EQ(ConnectAndWait(refused.get(), "none.test", peer.Port()),
              static_cast<uint32_t>(WSAECONNREFUSED));
    EXPECT_EQ(log->Count("connect fail, lErrorCode: 10061", " W "), 1u);
    EXPECT_EQ(log->Count("connect fail, lErrorCode: ", " W "), 1u);

    // A name no look-up can answer (a label longer than DNS allows) completes with the resolver's code.
    auto unnamed = NewSocket();
    const std::string name = std::string(64, 'a') + ".test";
    EXPECT_EQ(ConnectAndWait(unnamed.get(), name.c_str(), peer.Port()), static_cast<uint32_t>(VESK_E_NONAME));
    EXPECT_TRUE(WaitUntil([&] { return Count() == 0; }));
    EXPECT_EQ(sink->Count(), 0u);
}

TEST_P(TcpSocket, BlockingConnectsAndBlockSizes) {
    auto tcp = NewSocket();
    uint32_t size = 0;
    EXPECT_EQ(tcp->GetBlockSize(&size), 0);
    EXPECT_EQ(size, 1460u);
    uint16_t closedPort = 0;
    {
        Peer gone(AF_INET);
        closedPort = gone.Port();
    }
    EXPECT_EQ(tcp->Connect(Str("127.0.0.1"), closedPort, 0, nullptr, 5000), WSAECONNREFUSED);

    Peer held(AF_INET, 0);
    held.FillAcceptQueue();
    auto waiting = NewSocket();
    EXPECT_EQ(waiting->Connect(Str("127.0.0.1"), held.Port(), 0, nullptr, 300), WSAETIMEDOUT);
    // The refused connect above failed after its wait as well: one line each.
    EXPECT_EQ(log->Count("call select 127.0.0.1, hSocket: ", " W "), 2u);
    EXPECT_EQ(log->Count(", lErrorCode: 10060", " W "), 1u);

    Peer live(AF_INET);
    auto fine = NewSocket();
    EXPECT_EQ(fine->Connect(Str("127.0.0.1"), live.Port(), 0, nullptr, 30000), 0);
    EXPECT_EQ(live.AcceptPeerPort(), LocalPort(fine.get()));
}

TEST_P(TcpSocket, OpenedForDatagramsConnectsAtOnce) {
    Socket receiver(AF_INET, SOCK_DGRAM);
    sockaddr_storage a = Peer::Address(AF_INET, 1, 0);
    ASSERT_EQ(bind(receiver.get(), reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
    int length = sizeof a;
    ASSERT_EQ(getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&a), &length), 0);
    const uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);

    auto udp = NewSocket(2, SOCK_DGRAM);
    uint32_t size = 0;
    EXPECT_EQ(udp->GetBlockSize(&size), 1);
    EXPECT_EQ(size, 1472u);
    EXPECT_EQ(udp->Connect(Str("127.0.0.1"), port, 0, nullptr, 0), 0);
    CInterfaceQIPtr<IDataTransmit> transmit(udp.get());
    ASSERT_TRUE(transmit);
    auto text = Make<vesksdk::CStringSetter, IStringSetter>();
    text->Set("datagram");
    EXPECT_LE(transmit->Transmit(static_cast<IStringSetter*>(text.get()), nullptr, 0), 1);  // 1: under way
    WSAPOLLFD ready{receiver.get(), POLLRDNORM, 0};
    ASSERT_EQ(WSAPoll(&ready, 1, 60000), 1);
    char got[16] = {};
    WSABUF buffer{sizeof got, got};
    DWORD received = 0;
    DWORD flags = 0;
    EXPECT_EQ(WSARecv(receiver.get(), &buffer, 1, &received, &flags, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(got, received), "datagram");
}

TEST_P(TcpSocket, ATimedOutConnectGivesItsSlotBackOnce) {
    Peer held(AF_INET, 0);
    held.FillAcceptQueue();
    ASSERT_EQ(links->SetLimit(1), 0);
    auto tcp = NewSocket();
    EXPECT_EQ(ConnectAndWait(tcp.get(), "127.0.0.1", held.Port(), 200), static_cast<uint32_t>(ERROR_TIMEOUT));
    // The pool's drop notice gives the slot back, or the close does when the notice has not come yet; a
    // second release of the same admission changes nothing.
    EXPECT_EQ(tcp->Close(0), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count() == 0; }));
    // With limit 1, two held connects: one admitted, the other waits.
    auto first = NewSocket();
    auto second = NewSocket();
    auto firstOp = NewOp();
    auto secondOp = NewOp();
    ASSERT_EQ(first->Connect(Str("127.0.0.1"), held.Port(), 0, firstOp.get(), 0), 0);
    ASSERT_EQ(second->Connect(Str("127.0.0.1"), held.Port(), 0, secondOp.get(), 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count() == 1; }));
    EXPECT_EQ(first->Close(0), 0);
    ExpectDone(firstOp.get(), kActionConnect, ERROR_CANCELLED);
    ASSERT_TRUE(WaitUntil([&] { return Count() == 1; }));  // the second took the slot
    EXPECT_EQ(second->Close(0), 0);
    ExpectDone(secondOp.get(), kActionConnect, ERROR_CANCELLED);
    EXPECT_TRUE(WaitUntil([&] { return Count() == 0; }));
    EXPECT_EQ(sink->Count(), 0u);
    ASSERT_EQ(links->SetLimit(15), 0);
}

// An admitted connect whose pool wait cannot be made (no descriptor for its event) is a failed attempt: the
// caller's operation completes once with the error, the slot comes back, and the socket connects later.
TEST_P(TcpSocket, AConnectThePoolCannotWaitForFailsOnceAndGivesItsSlotBack) {
    Peer live(AF_INET);
    auto tcp = NewSocket();
    EXPECT_EQ(ConnectAndWait(tcp.get(), "127.0.0.1", live.Port()), 0u);  // the pool's thread is up
    live.AcceptPeerPort();
    auto again = NewSocket();
    auto op = NewOp();
    {
        // The connect is admitted and posted to the pool inside the call.
        FullDescriptorTable full;
        ASSERT_EQ(again->Connect(Str("127.0.0.1"), live.Port(), 0, op.get(), 0), 0);
    }
    ExpectDone(op.get(), kActionConnect, WSAEMFILE);
    EXPECT_TRUE(WaitUntil([&] { return Count() == 0; }));
    EXPECT_EQ(log->Count("connect fail, lErrorCode: 10024", " W "), 1u);
    EXPECT_EQ(ConnectAndWait(again.get(), "127.0.0.1", live.Port()), 0u);
    EXPECT_EQ(live.AcceptPeerPort(), LocalPort(again.get()));
    EXPECT_EQ(sink->Count(), 0u);
}

TEST_P(TcpSocket, SocketsClosedDuringAdmittedConnectsLeaveNoSlotBehind) {
    Peer live(AF_INET);
    EXPECT_EQ(ConnectAndWait(NewSocket().get(), "127.0.0.1", live.Port()), 0u);  // the pool's thread is up
    live.AcceptPeerPort();
    sockets.clear();
    ASSERT_TRUE(WaitUntil([&] { return Count() == 0; }));
    const size_t descriptors = OpenDescriptors();

    Peer held(AF_INET, 0);
    held.FillAcceptQueue();
    std::vector<CInterfacePtr<IVeskTcpSocket>> closing;
    std::vector<CInterfacePtr<IVeskNetIoOperation>> ops;
    for (int i = 0; i < 20; ++i) {
        CInterfacePtr<IVeskTcpSocket> tcp;
        ASSERT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
        ASSERT_EQ(tcp->Open(thread.get(), 2, SOCK_STREAM, 0), 0);
        ops.push_back(NewOp());
        ASSERT_EQ(tcp->Connect(Str("127.0.0.1"), held.Port(), 0, ops.back().get(), 0), 0);
        closing.push_back(tcp);
    }
    ASSERT_TRUE(WaitUntil([&] { return Count() == 15; }));
    for (auto& tcp : closing) EXPECT_EQ(tcp->Close(0), 0);
    // Each caller hears of its connect once: cancelled by the close.
    for (size_t i = 0; i < ops.size(); ++i) {
        Completion done;
        ASSERT_TRUE(sink->Wait(&done));
        EXPECT_EQ(done.action, kActionConnect);
        EXPECT_EQ(ErrorOf(done.operation.get()), static_cast<uint32_t>(ERROR_CANCELLED));
    }
    closing.clear();
    ASSERT_TRUE(WaitUntil([&] { return Count() == 0; }));
    auto next = NewSocket();
    EXPECT_EQ(ConnectAndWait(next.get(), "127.0.0.1", live.Port()), 0u);
    live.AcceptPeerPort();
    next = nullptr;
    sockets.clear();
    EXPECT_EQ(sink->Count(), 0u);
    ops.clear();
    // The peers' own sockets stay open; everything the sockets and their waits took is given back.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= descriptors + 3; }))
        << OpenDescriptors() << " open, " << descriptors << " before";
}

// Counts the completions of every operation it sees.
class CCompletionCounts final
    : public vesksdk::CComObject<CCompletionCounts, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown** object) noexcept override {
        if (message != MSG_IOCOMPLETE || object == nullptr) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        std::scoped_lock lock(m_mutex);
        ++m_counts[*object];
        return S_OK;
    }
    int Of(IUnknown* op) {
        std::scoped_lock lock(m_mutex);
        const auto it = m_counts.find(op);
        return it == m_counts.end() ? 0 : it->second;
    }

private:
    std::mutex m_mutex;
    std::map<IUnknown*, int> m_counts;
};

TEST_P(TcpSocket, StressCompletesEveryConnectOnceAndGivesEverySlotBack) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    Peer held(AF_INET, 0);
    held.FillAcceptQueue();
    Peer live(AF_INET, 4096);
    uint16_t refusedPort = 0;
    {
        Peer gone(AF_INET);
        refusedPort = gone.Port();
    }
    std::atomic<bool> done{false};
    std::thread acceptor([&] {
        while (!done) live.AcceptSome();
    });
    auto counts = Make<CCompletionCounts, IVeskMessageEvents>();
    CInterfacePtr<ITavrin> stressFrame;
    ASSERT_EQ(thread->CreateTavrin(counts.get(), 8, stressFrame.put()), 0);
    std::atomic<int32_t> most{0};
    std::mutex opsLock;
    std::vector<CInterfacePtr<IVeskIoOperation>> ops;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(static_cast<uint32_t>(t) * 7919u + 1u);
            for (int i = 0; i < kPerThread; ++i) {
                const int kind = static_cast<int>(random() % 3);
                const uint16_t port = kind == 0 ? held.Port() : kind == 1 ? refusedPort : live.Port();
                CInterfacePtr<IVeskTcpSocket> tcp;
                ASSERT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
                ASSERT_EQ(tcp->Open(thread.get(), 2, SOCK_STREAM, 0), 0);
                CInterfacePtr<IVeskIoOperation> op;
                ASSERT_EQ(network->CreateVeskIoOperation(stressFrame.get(), 0, 0, IID_IVeskIoOperation,
                                                         reinterpret_cast<void**>(op.put())),
                          0);
                // Every connect may have a time-out (0-50 ms, 0: none), which races its connect event or a
                // close; held connects without one end by the close below.
                const auto timeout = static_cast<int32_t>(random() % 51);
                ASSERT_EQ(tcp->Connect(Str("127.0.0.1"), port, random() % 4, op.get(), timeout), 0);
                int32_t count = 0;
                links->GetCount(&count);
                for (int32_t seen = most.load(); count > seen && !most.compare_exchange_weak(seen, count);) {
                }
                if ((kind == 0 && timeout == 0) || random() % 4 == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 51));
                    EXPECT_EQ(tcp->Close(0), 0);
                }
                EXPECT_TRUE(WaitUntil([&] { return counts->Of(op.get()) > 0; }));
                tcp = nullptr;  // the last release closes the socket
                std::lock_guard lock(opsLock);
                ops.push_back(std::move(op));
            }
        });
    }
    for (auto& worker : workers) worker.join();
    ASSERT_TRUE(WaitUntil([&] { return Count() == 0; }));
    EXPECT_LE(most.load(), 15);
    // The next connect is admitted at once; its completion also orders any late duplicate before the check.
    auto next = NewSocket();
    EXPECT_EQ(ConnectAndWait(next.get(), "127.0.0.1", live.Port()), 0u);
    for (const auto& op : ops) EXPECT_EQ(counts->Of(op.get()), 1);
    done = true;
    acceptor.join();
    stressFrame->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Engines, TcpSocket, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
