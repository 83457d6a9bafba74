// The agent plug-in: loading, Connect's argument checks, the port routes and the FTP data-address parser.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent_host.h"
#include "net_agent.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"

namespace {

using gavrel_test::AgentHost;
using gavrel_test::Str;

// A route's sink: counts its calls and its live references.
class CCountingSink final
    : public vesksdk::CComObject<CCountingSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // The counter follows the object's lifetime, up here and down in the destructor, so a test can
    // see whether the routes still keep a sink alive.
    explicit CCountingSink(std::atomic<int>* live) noexcept : m_live(live) { m_live->fetch_add(1); }
    ~CCountingSink() override { m_live->fetch_sub(1); }
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override {
        calls.fetch_add(1);
        return 0;
    }
    std::atomic<int> calls{0};

private:
    // Not owned: the counter must outlive every sink, so the tests declare it before the agent and
    // the sinks.
    std::atomic<int>* m_live;
};

// The new object arrives with one reference, and false makes the smart pointer adopt it instead of
// adding another. With an extra reference the live count would never return to 0.
CInterfacePtr<CCountingSink> NewSink(std::atomic<int>* live) {
    IVeskMessageEvents* made = nullptr;
    EXPECT_EQ(vesksdk::CreateObject<CCountingSink>(&made, live), 0);
    return CInterfacePtr<CCountingSink>(static_cast<CCountingSink*>(made), false);
}

CInterfacePtr<gavrel::CVeskNetAgent> NewAgent() {
    void* made = nullptr;
    EXPECT_EQ(gavrel::CVeskNetAgent::New(&made), 0);
    // New stores an ITavrinPlugin pointer in the void pointer, so it is cast back to that type
    // before the step down to the class. With several base interfaces, a direct cast from void
    // could give a wrong address.
    return CInterfacePtr<gavrel::CVeskNetAgent>(
        static_cast<gavrel::CVeskNetAgent*>(static_cast<ITavrinPlugin*>(made)), false);
}

// Starts the core without the socket plug-in, so Startup finds no network object and the agent
// must not become available by either call.
TEST_F(AgentHost, VerifiesOnlyWithTheSocketPlugin) {
    ASSERT_NO_FATAL_FAILURE(StartCore({}, false));
    // Startup answers E_NOTIMPL; the loader reports any failed start with its own nonzero code.
    EXPECT_NE(manager->Verify(Str("com.app.gavrel")), 0);
    CInterfacePtr<IVeskNetAgent> none;
    EXPECT_NE(manager->GetInstance(Str("gavrel"), IID_IVeskNetAgent, reinterpret_cast<void**>(none.put())),
              0);
}

// Runs Connect on real sockets and operations of a started core, since the refusals depend on
// which interfaces those objects offer.
TEST_F(AgentHost, ConnectRefusesBadArgumentsAndUnknownProtocols) {
    ASSERT_NO_FATAL_FAILURE(StartCore());
    ASSERT_NO_FATAL_FAILURE(LoadAgent());
    CInterfacePtr<IVeskNetwork> network;
    ASSERT_EQ(vesksdk::GetInstanceInto(manager, "telvor", &network), 0);
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrinThreadFactory> factory;
    ASSERT_EQ(vesksdk::GetInstanceInto(manager, "threadfactory", &factory), 0);
    ASSERT_EQ(factory->CreateTavrinThread(nullptr, nullptr, ENGINE_COMPLETION_PORT, nullptr, thread.put()),
              0);
    CInterfacePtr<ITavrin> frame;
    ASSERT_EQ(thread->CreateTavrin(host.get(), 0, frame.put()), 0);
    // Two operations that differ in origin: the one from the network object suits a session, while
    // the frame's plain one must be refused although it is not null.
    CInterfacePtr<IVeskIoOperation> netOp, plainOp;
    ASSERT_EQ(network->CreateVeskIoOperation(frame.get(), OP_TYPE_DEFAULT, 0, vesksdk::IidOf(netOp),
                                             vesksdk::PutVoid(netOp)),
              0);
    ASSERT_EQ(frame->CreateVeskIoOperation(0, 0, plainOp.put()), 0);
    CInterfacePtr<IVeskTcpSocket> tcp;
    CInterfacePtr<IVeskUdpSocket> udp;
    ASSERT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
    ASSERT_EQ(network->CreateVeskUdpSocket(udp.put()), 0);

    const tagSTRING socks = Str("socks");
    const tagSTRING empty{0, ""};
    // A null text with a nonzero length, so that the pointer check is tested apart from the check
    // for an empty name.
    const tagSTRING nullText{5, nullptr};
    struct Case {
        const char* what;
        IVeskRawSocket* socket;
        tagSTRING protocol;
        IVeskIoOperation* op;
    } cases[] = {
        {"null operation", tcp.get(), socks, nullptr},
        {"null socket", nullptr, socks, netOp.get()},
        {"null protocol", tcp.get(), nullText, netOp.get()},
        {"empty protocol", tcp.get(), empty, netOp.get()},
        {"plain operation", tcp.get(), socks, plainOp.get()},
        {"UDP socket", udp.get(), socks, netOp.get()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent->Connect(c.socket, c.protocol, c.op, 1000), E_INVALIDARG) << c.what;
        uint32_t message = 0;
        uint64_t lparam2 = 0;
        if (c.op != nullptr) {
            c.op->GetOpParams(&message, nullptr, &lparam2);
            // A refused operation must not carry the connect code, which proves that Connect
            // checks its arguments before it stamps.
            EXPECT_NE(lparam2, IO_CONNECT) << c.what << ": stamped";
        }
    }
    // Protocol names are compared exactly, so FTP in capitals is unknown although ftp is served.
    for (const char* protocol : {"HTTP", "socks5", "http", "FTP"}) {
        EXPECT_EQ(agent->Connect(tcp.get(), Str(protocol), netOp.get(), 1000), E_NOTIMPL) << protocol;
        EXPECT_EQ(log->Count(std::string("not support agent: ") + protocol, " E "), 1u) << protocol;
    }
    // "ftp" is served, but not without the ftp message socket (this host has none).
    EXPECT_EQ(agent->Connect(tcp.get(), Str("ftp"), netOp.get(), 1000), E_NOTIMPL);
    // Both refusals return E_NOTIMPL; the missing log line shows that this one came from the FTP
    // session starter and not from the unknown-protocol branch.
    EXPECT_EQ(log->Count("not support agent: ftp", " E "), 0u);
    // The operations and sockets are let go before their frame is shut down, and all of it before
    // TearDown destroys the core and checks what is left.
    netOp = nullptr;
    plainOp = nullptr;
    tcp = nullptr;
    udp = nullptr;
    frame->Shutdown();
    frame = nullptr;
    thread = nullptr;
    factory = nullptr;
    network = nullptr;
}

// Follows one port through its life: routed, refused to a second sink, used up by a connection,
// routed again and finally dropped by Shutdown.
TEST(AgentRoutes, OneSinkPerPortServesOneConnection) {
    std::atomic<int> live{0};
    auto agent = NewAgent();
    auto first = NewSink(&live);
    auto second = NewSink(&live);
    const gavrel::PortRoute route = agent->AddPortRoute(4000, first.get());
    EXPECT_FALSE(route.IsEnd());
    EXPECT_TRUE(agent->AddPortRoute(4000, second.get()).IsEnd());
    EXPECT_TRUE(agent->AddPortRoute(4001, nullptr).IsEnd());

    IUnknown* object = first.get();
    // The null object is refused before the route is looked up, so the route is still there for
    // the next call.
    EXPECT_EQ(agent->OnMessage(MSG_IOCOMPLETE, 4000, IO_ACCEPT, nullptr), E_INVALIDARG);
    // The key is the low 16 bits of lparam1.
    EXPECT_EQ(agent->OnMessage(MSG_IOCOMPLETE, (uint64_t{7} << 16) | 4000, IO_ACCEPT, &object), 0);
    // The lparam1 above is 7 * 65536 + 4000 = 462752; its low 16 bits are 4000, which finds the
    // first sink's route.
    EXPECT_EQ(first->calls.load(), 1);
    EXPECT_EQ(second->calls.load(), 0);
    EXPECT_EQ(agent->OnMessage(MSG_IOCOMPLETE, 4000, IO_ACCEPT, &object), S_FALSE);
    EXPECT_EQ(first->calls.load(), 1);

    // A route taken out by its connection is not the same port's next route.
    gavrel::PortRoute stale = route;
    const gavrel::PortRoute next = agent->AddPortRoute(4000, second.get());
    ASSERT_FALSE(next.IsEnd());
    // The stale route has serial 1. The refused second sink used up 2 and the null sink took none,
    // so the new entry has 3 and must survive this call.
    agent->RemovePortRoute(stale);
    EXPECT_TRUE(stale.IsEnd());
    EXPECT_EQ(agent->OnMessage(MSG_IOCOMPLETE, 4000, IO_ACCEPT, &object), 0);
    EXPECT_EQ(second->calls.load(), 1);

    // Shutdown lets every sink go.
    first = nullptr;
    second = nullptr;
    // Each temporary sink pointer is gone at the end of its statement, so the route's own
    // reference is the only one left: ten routes, ten live sinks.
    for (uint16_t port = 5000; port < 5010; ++port) agent->AddPortRoute(port, NewSink(&live).get());
    EXPECT_EQ(live.load(), 10);
    agent->Shutdown();
    EXPECT_EQ(live.load(), 0);
}

// Adds, serves and removes routes from eight threads at once, to exercise the lock and the release
// of sinks outside it.
TEST(AgentRoutes, RoutesFromManyThreads) {
    std::atomic<int> live{0};
    auto agent = NewAgent();
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto sink = NewSink(&live);
            for (int i = 0; i < kRounds; ++i) {
                // Each thread has its own 200 ports: thread 0 uses 6000 to 6199, thread 7 uses
                // 7400 to 7599. No add can therefore meet an existing route.
                const auto port = static_cast<uint16_t>(6000 + t * kRounds + i);
                gavrel::PortRoute route = agent->AddPortRoute(port, sink.get());
                IUnknown* object = sink.get();
                // Even rounds use the route up with a connection, odd rounds remove it, so both
                // ways out of the map run side by side.
                if (i % 2 == 0) {
                    // Not certain to succeed: the thread before this one probes the same ports and
                    // may have taken the route first. That is why the end of the test asks only
                    // for more than 0 served.
                    if (agent->OnMessage(MSG_IOCOMPLETE, port, IO_ACCEPT, &object) == 0) served.fetch_add(1);
                } else {
                    agent->RemovePortRoute(route);
                }
                // Another thread's port: usually no route, never a crash.
                agent->OnMessage(MSG_IOCOMPLETE, static_cast<uint16_t>(port + kRounds), IO_ACCEPT, &object);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    agent->Shutdown();
    // The threads have dropped their own references by now, so a sink still alive would mean that
    // a route or a call had leaked one.
    EXPECT_EQ(live.load(), 0);
    EXPECT_GT(served.load(), 0);
}

// Runs both address forms through the parser, with values at and just past the limits: 256 in a
// byte field, ports 0 and 65536, a field too few or too many.
TEST(DataAddress, ReadsPortAndEprtForms) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"10,0,0,1,4,1", true, "10.0.0.1", 1025},
        {"0,1,2,3,4,5", false, "", 0},
        {"|2|::1|2121|", true, "::1", 2121},
        {"|||2121|", true, "", 2121},
        {"1,2,3", false, "", 0},
        {"1,2,3,4,256,1", false, "", 0},  // p1 out of range
        {"1,2,3,4,1,256", false, "", 0},  // p2 out of range
        {"1,2,3,4,0,0", false, "", 0},    // port 0
        {"1,2,3,4,a,1", false, "", 0},    // no digits
        {"1,2,3,4,1,1,9", false, "", 0},  // a seventh number
        {"256,2,3,4,1,1", false, "", 0},
        {"|1|1.2.3.4|65536|", false, "", 0},
        {"|1|1.2.3.4|0|", false, "", 0},
        {"|1|1.2.3.4|12x|", false, "", 0},
        {"|1|1.2.3.4", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        // Start values that no case expects, so a parser that reported success without writing its
        // outputs would fail, even for the case with an empty host.
        std::string host = "unchanged";
        uint16_t port = 7;
        EXPECT_EQ(gavrel::ParseDataAddress(c.text, &host, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

}  // namespace
