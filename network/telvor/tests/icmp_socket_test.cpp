// The ICMP socket on real frame threads of both engines, pinging inside private network namespaces where
// only the loopback is up, so nothing leaves the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "socket_host.h"
#include "tavrin/codes.h"
#include "tavrin/icmp_records.h"
#include "tavrin/results.h"
#include "tavrin_test/private_net.h"

namespace {

using namespace telvor_test;

// The 32 bytes an echo carries: a to w is 23 letters, then a to i makes 32. The sniffed payload is
// compared with this text.
constexpr char kEchoData[] = "abcdefghijklmnopqrstuvwabcdefghi";

// The namespace's loopback answers no echo request of either family, or every one again.
bool IgnoreEchoes(bool ignore) {
    // Both families take the same text. The second setting is not written when the first fails, so
    // after a false result the families may differ and callers assert on it.
    const char* value = ignore ? "1" : "0";
    return privnet::SetSysctl("net/ipv4/icmp_echo_ignore_all", value) &&
           privnet::SetSysctl("net/ipv6/icmp/echo_ignore_all", value);
}

size_t OpenFds() {
    // The iterator holds a descriptor of its own while it walks, and that one is counted too. The
    // number is therefore only good for comparing with another result of this function.
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// What the host learns of one finished echo.
struct Echoed {
    // Not 0, so that the empty value Next returns when nothing completes cannot pass for a
    // successful echo.
    uint32_t error = 0xFFFFFFFFu;
    uint64_t lparam2 = 0;  // (reply ttl << 56) | round trip in ms for IPv4, the round trip for IPv6
    std::string peer;
};

// The fixture creates the socket but leaves it closed: a test opens it inside Run, so that its
// handles belong to the private network. Ping or Transmit then starts an echo, and Next or
// ExpectReply takes its completion from the shared sink. Completions are taken in order, so a test
// must collect one before it expects the next.
class IcmpSocket : public FrameHost {
protected:
    void SetUp() override {
        FrameHost::SetUp();
        // A fatal failure in the base SetUp returns only from that function; without this check
        // the line below would use a network that may not exist.
        if (HasFatalFailure()) return;
        ASSERT_EQ(network->CreateVeskRawSocket(1, icmp.put()), 0);
        ASSERT_TRUE(icmp);
    }
    void CloseDevices() override {
        // The result is ignored because a test may have closed the socket already or never opened
        // it, and Close then returns 1.
        if (icmp) icmp->Close(0);
        icmp = CInterfacePtr<IVeskRawSocket>();
    }
    // Runs body in a private network (the socket must be opened there); the reason when it cannot be had.
    std::string Run(const std::function<void()>& body, bool allowPing = true) {
        // A failed ASSERT in body leaves only body, so control still comes back here and the test
        // goes on to look at the reason.
        return privnet::RunInside(allowPing, body);
    }

    // An operation with to as its peer, written to the socket with ttl.
    CInterfacePtr<IVeskNetIoOperation> Ping(const char* to, uint64_t ttl = 0) {
        CInterfacePtr<IVeskNetIoOperation> op = NewOp();
        EXPECT_EQ(op->SetPeerAddress(0, Str(to), nullptr, 0, 0), 0);
        // Write returns 0 even for an echo that cannot be sent: a missing handle or route is
        // reported by the completion. Only bad arguments fail here. The checks are EXPECTs because
        // an ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(icmp->Write(op.get(), ttl), 0) << to;
        return op;
    }
    // The next completion, which must be op's.
    Echoed Next(IVeskIoOperation* op) {
        Completion done;
        if (!sink->Wait(&done)) {
            ADD_FAILURE() << "no completion";
            return {};
        }
        // A stray or second completion of an earlier echo would be taken here in place of op's and
        // fail the comparison.
        EXPECT_EQ(done.operation.get(), op);
        Echoed e;
        e.error = ErrorOf(done.operation.get());
        e.lparam2 = done.action;
        // The peer is read back from the operation, so it shows the address the echo ended with,
        // also where the host gave only a name.
        CInterfaceQIPtr<IVeskNetIoOperation> net(done.operation.get());
        vesksdk::CStringSetter host(1);
        if (net) net->GetPeerAddress(&host, nullptr, nullptr, nullptr);
        e.peer = host.Text();
        return e;
    }
    void ExpectReply(IVeskIoOperation* op, const char* from) {
        const Echoed e = Next(op);
        EXPECT_EQ(e.error, 0u) << from;
        EXPECT_EQ(e.peer, from);
        // The mask drops the reply's time to live, which IPv4 keeps in the top byte:
        // 0x4000000000000003 is a time to live of 64 and a round trip of 3 ms.
        EXPECT_LT(e.lparam2 & 0xFFFFFFFFu, 1000u) << from;
        if (std::strchr(from, ':') == nullptr) {
            // The reply is a packet of its own, so this stays 64 whatever time to live the request
            // was sent with.
            EXPECT_EQ(e.lparam2 >> 56, 64u) << "the loopback's own reply time to live";
        } else {
            // An IPv6 completion carries no time to live. With the upper half zero, the check of
            // the lower half covers the whole value.
            EXPECT_EQ(e.lparam2 >> 32, 0u);
        }
    }
    HRESULT Transmit(IVeskIoOperation* op, const char* host, uint64_t ttl = 0) {
        CInterfaceQIPtr<IDataTransmit> transmit(icmp.get());
        EXPECT_TRUE(transmit);
        return transmit->Transmit(op, host, ttl);
    }

    CInterfacePtr<IVeskRawSocket> icmp;
};

TEST_P(IcmpSocket, EchoesTheLoopbackInBothFamiliesWithPingOrRawSockets) {
    // The two passes use separate private networks, so the socket is closed at the end of the
    // first and opened afresh in the second.
    for (const bool allowPing : {true, false}) {
        const std::string why = Run(
            [&] {
                ASSERT_EQ(icmp->Open(thread.get(), 0, 0, 0), 0);
                // A ttl of 0 means none was asked for, and the request leaves with the system's
                // 64; 9 must appear in the packet as given.
                for (const uint64_t ttl : {uint64_t{0}, uint64_t{9}}) {
                    for (const char* to : {"127.0.0.1", "::1"}) {
                        // The sniffer has to listen before the echo is written, or a loopback
                        // request could pass unseen. Its argument selects IPv6, told by the colon
                        // in the address.
                        privnet::Sniffer sniff(std::strchr(to, ':') != nullptr);
                        auto op = Ping(to, ttl);
                        privnet::Request seen;
                        ASSERT_TRUE(sniff.Next(10000, seen)) << to;
                        EXPECT_EQ(seen.ttl, ttl == 0 ? 64 : static_cast<int>(ttl)) << to;
                        EXPECT_EQ(seen.payload, kEchoData);
                        ExpectReply(op.get(), to);
                    }
                }
                EXPECT_EQ(icmp->Close(0), 0);
            },
            allowPing);
        if (!why.empty()) GTEST_SKIP() << why;
    }
}

// The first part needs no network, as the socket is still closed and its calls are answered from
// its state alone. The second part opens it and repeats some of the calls to see the answers
// change.
TEST_P(IcmpSocket, DeviceRules) {
    vesksdk::CStringSetter kind(1);
    // IsOpened answers 1 for closed and 0 for open, and gives the kind in both states.
    EXPECT_EQ(icmp->IsOpened(&kind), 1);
    EXPECT_EQ(kind.Text(), "icmp");
    EXPECT_EQ(icmp->Close(0), 1);
    CInterfacePtr<ITavrin> own;
    EXPECT_EQ(icmp->Get(HOLDER_FRAME, 0, IID_ITavrin, reinterpret_cast<void**>(own.put())), 1);
    EXPECT_EQ(icmp->Open(nullptr, 2, 0, 0), E_INVALIDARG);
    // An object that is no resolver is refused, while null is accepted and leaves the socket
    // without one.
    EXPECT_EQ(icmp->Set(HOLDER_RESOLVER, 0, static_cast<IVeskMessageEvents*>(sink.get())), E_INVALIDARG);
    EXPECT_EQ(icmp->Set(HOLDER_RESOLVER, 0, nullptr), 0);
    EXPECT_EQ(icmp->Set(HOLDER_FRAME, 0, nullptr), E_NOTIMPL);
    uint64_t handle = 0;
    EXPECT_EQ(icmp->GetHandle(0, &handle), E_NOTIMPL);
    EXPECT_EQ(icmp->Read(nullptr), E_NOTIMPL);
    EXPECT_EQ(icmp->GetSockAddress(nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(icmp->GetBlockSize(nullptr), 1);
    for (const IID* iid : {&IID_IVeskIoDevice, &IID_IObjectHolder, &IID_IVeskIoObject, &IID_IDataRwInvoke,
                           &IID_IDataTransmit}) {
        CInterfacePtr<IUnknown> face;
        EXPECT_EQ(icmp->QueryInterface(*iid, reinterpret_cast<void**>(face.put())), 0);
    }
    const std::string why = Run([&] {
        // Only the IPv4 handle: an IPv6 echo has nothing to go out on.
        ASSERT_EQ(icmp->Open(thread.get(), 2, 0, 0), 0);
        // A second Open returns 1 and leaves the socket open, as the next line confirms.
        EXPECT_EQ(icmp->Open(thread.get(), 2, 0, 0), 1);
        EXPECT_EQ(icmp->IsOpened(nullptr), 0);
        EXPECT_EQ(icmp->Get(HOLDER_FRAME, 0, IID_ITavrin, reinterpret_cast<void**>(own.put())), 0);
        EXPECT_TRUE(own);
        auto op = NewOp();
        EXPECT_EQ(icmp->Write(nullptr, 0), E_INVALIDARG);
        // The time to live must fit one byte: 255 is accepted further down, 256 is refused. A
        // refused Write completes nothing, so the next completion is the IPv6 echo's.
        EXPECT_EQ(icmp->Write(op.get(), 256), E_INVALIDARG);
        auto v6 = Ping("::1");
        EXPECT_EQ(Next(v6.get()).error, static_cast<uint32_t>(E_NOTIMPL));
        privnet::Sniffer sniff(false);
        auto highest = Ping("127.0.0.1", 255);
        privnet::Request seen;
        ASSERT_TRUE(sniff.Next(10000, seen));
        EXPECT_EQ(seen.ttl, 255);
        ExpectReply(highest.get(), "127.0.0.1");
    });
    if (!why.empty()) GTEST_SKIP() << why;
}

TEST_P(IcmpSocket, FailuresCompleteOnceWithTheirStatus) {
    const std::string why = Run([&] {
        ASSERT_EQ(icmp->Open(thread.get(), 0, 0, 0), 0);
        struct Case {
            const char* to;
            uint32_t status;
        };
        // Only lo is up: other networks have no route, and the send fails at once.
        for (const Case c : {Case{"192.0.2.1", IP_DEST_NET_UNREACHABLE}, Case{"0.0.0.0", IP_BAD_DESTINATION},
                             Case{"::", IP_BAD_DESTINATION}}) {
            auto op = Ping(c.to);
            EXPECT_EQ(Next(op.get()).error, c.status) << c.to;
        }
        // Only the unreachable network is logged as a failed send, 11002 being its status. The two
        // unspecified addresses add no such line, so the count stays at 1.
        EXPECT_EQ(log->Count("call IcmpSendEcho2, lErrorCode: 11002", " E "), 1u);
        ASSERT_TRUE(IgnoreEchoes(true));
        for (const char* to : {"127.0.0.1", "::1"}) {
            // Taken before the echo is written, so the measured span covers the whole wait. Only a
            // lower bound is checked: a status given at once fails, a slow machine does not.
            const auto start = std::chrono::steady_clock::now();
            auto unanswered = Ping(to);
            EXPECT_EQ(Next(unanswered.get()).error, IP_REQ_TIMED_OUT) << to;
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << to;
        }
        // Every failure above came once: the next completion is this echo's.
        ASSERT_TRUE(IgnoreEchoes(false));
        auto answered = Ping("127.0.0.1");
        ExpectReply(answered.get(), "127.0.0.1");
    });
    if (!why.empty()) GTEST_SKIP() << why;
}

TEST_P(IcmpSocket, NamesAreLookedUpAndLiteralsPingedAsTheyAre) {
    const auto hosts = root / "hosts";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the resolver is created with its path.
    std::ofstream(hosts) << "127.0.0.1 pinghost\n";
    // A tagSTRING holds only a length and a pointer, so the text needs a named string that
    // outlives it.
    const std::string path = hosts.string();
    const tagSTRING file = Str(path);
    CInterfacePtr<IVeskDnsResolver> resolver;
    ASSERT_EQ(network->CreateVeskDnsResolver(Str(""), nullptr, Str(""), &file, resolver.put()), 0);
    ASSERT_EQ(icmp->Set(HOLDER_RESOLVER, 0, resolver.get()), 0);
    const std::string why = Run([&] {
        ASSERT_EQ(icmp->Open(thread.get(), 0, 0, 0), 0);
        privnet::Sniffer sniff(false);
        auto named = NewOp();
        // The operation has no peer yet. The look-up supplies it, and the ttl of 7 must survive
        // the look-up and reach the packet.
        ASSERT_EQ(Transmit(named.get(), "pinghost", 7), 0);
        privnet::Request seen;
        ASSERT_TRUE(sniff.Next(10000, seen));
        EXPECT_EQ(seen.ttl, 7);
        ExpectReply(named.get(), "127.0.0.1");
        for (const char* literal : {"::1", "[::1]", "127.0.0.1"}) {
            auto op = NewOp();
            ASSERT_EQ(Transmit(op.get(), literal), 0);
            // Only the IPv4 literal starts with 1. Both IPv6 forms report the same peer, the
            // bracketed one without its brackets.
            ExpectReply(op.get(), literal[0] == '1' ? "127.0.0.1" : "::1");
        }
        // Refused by the resolver without a look-up.
        auto unknown = NewOp();
        ASSERT_EQ(Transmit(unknown.get(), "no_such_host"), 0);
        // Transmit itself returned 0: the resolver's refusal arrives as the operation's
        // completion.
        EXPECT_EQ(Next(unknown.get()).error, static_cast<uint32_t>(VESK_E_NONAME));
        // Without a name, the operation's own peer.
        auto own = NewOp();
        ASSERT_EQ(own->SetPeerAddress(0, Str("127.0.0.1"), nullptr, 0, 0), 0);
        ASSERT_EQ(Transmit(own.get(), nullptr), 0);
        ExpectReply(own.get(), "127.0.0.1");
        CInterfacePtr<IVeskIoOperation> plain;
        ASSERT_EQ(frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, plain.put()), 0);
        // An operation without the network interface has no place for a peer, so it is refused in
        // the call, as is the ttl of 256 below.
        EXPECT_EQ(Transmit(plain.get(), "pinghost"), E_INVALIDARG);
        EXPECT_EQ(Transmit(named.get(), "pinghost", 256), E_INVALIDARG);
    });
    if (!why.empty()) GTEST_SKIP() << why;
}

TEST_P(IcmpSocket, WithoutPingOrRawSocketsEveryEchoCompletesWithNotImplemented) {
    const std::string why = Run(
        [&] {
            // The private network already denies ping sockets, and this takes away raw ones too.
            // It must come before Open, which is where the handles are made.
            ASSERT_TRUE(privnet::DropNetRaw());
            ASSERT_EQ(icmp->Open(thread.get(), 0, 0, 0), 0);
            EXPECT_EQ(icmp->IsOpened(nullptr), 0);
            for (const char* to : {"127.0.0.1", "::1"}) {
                auto op = Ping(to);
                EXPECT_EQ(Next(op.get()).error, static_cast<uint32_t>(E_NOTIMPL)) << to;
            }
        },
        false);
    if (!why.empty()) GTEST_SKIP() << why;
}

// Echoes still waiting for a reply when the host cancels them or closes the socket: none completes later,
// none has its buffer written, and the socket's descriptors are gone.
TEST_P(IcmpSocket, CancelAndCloseEndPendingEchoesSilently) {
    const std::string why = Run([&] {
        ASSERT_TRUE(IgnoreEchoes(true));
        // The layer's reply thread and its descriptors start with the first handle.
        ASSERT_EQ(icmp->Open(thread.get(), 0, 0, 0), 0);
        ASSERT_EQ(icmp->Close(0), 0);
        // The baseline is taken with the socket closed but the layer's lasting descriptors in
        // place, so a later difference comes from sockets alone.
        const size_t before = OpenFds();
        ASSERT_EQ(icmp->Open(thread.get(), 0, 0, 0), 0);
        auto cancelled = Ping("127.0.0.1");
        auto closed4 = Ping("127.0.0.1");
        auto closed6 = Ping("::1");
        auto released = Ping("127.0.0.1");
        // One echo is cancelled singly and the other three are still pending at the close. The
        // host also drops one of those operations, so its buffer is not looked at below.
        ASSERT_EQ(frame->CancelVeskIoOperation(cancelled.get()), 0);
        EXPECT_EQ(icmp->Close(0), 0);
        released = CInterfacePtr<IVeskNetIoOperation>();
        // Checked without waiting: the handles must be gone by the time Close returns.
        EXPECT_EQ(OpenFds(), before);
        // Well past the echo time-out.
        Completion late;
        EXPECT_FALSE(sink->Wait(&late, std::chrono::seconds(3))) << "a completion after the close";
        for (IVeskIoOperation* op :
             {static_cast<IVeskIoOperation*>(closed4.get()), static_cast<IVeskIoOperation*>(closed6.get())}) {
            void* data = nullptr;
            ASSERT_EQ(op->GetIoBufferObject(0, nullptr, &data), 0);
            // A reply written late would show as a nonzero byte among the first 64, which are
            // still zero if nothing touched the buffer.
            EXPECT_EQ(std::vector<char>(static_cast<char*>(data), static_cast<char*>(data) + 64),
                      std::vector<char>(64, 0));
        }
        // A closed socket has no handle left.
        auto stale = Ping("127.0.0.1");
        EXPECT_EQ(Next(stale.get()).error, static_cast<uint32_t>(E_NOTIMPL));
        // The echo in flight holds a socket whose host let go: it ends as usual, then the socket closes.
        CInterfacePtr<IVeskRawSocket> other;
        ASSERT_EQ(network->CreateVeskRawSocket(1, other.put()), 0);
        ASSERT_EQ(other->Open(thread.get(), 2, 0, 0), 0);
        auto held = NewOp();
        ASSERT_EQ(held->SetPeerAddress(0, Str("127.0.0.1"), nullptr, 0, 0), 0);
        // Written directly because Ping uses the fixture's socket, and this one must lose its only
        // host reference while the echo is pending.
        ASSERT_EQ(other->Write(held.get(), 0), 0);
        other = CInterfacePtr<IVeskRawSocket>();
        EXPECT_EQ(Next(held.get()).error, IP_REQ_TIMED_OUT);
        // The completion may reach the host before the socket has closed, so the count is polled,
        // for a minute at most.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (OpenFds() != before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(OpenFds(), before);
        // Opened again, the socket pings as before.
        ASSERT_TRUE(IgnoreEchoes(false));
        ASSERT_EQ(icmp->Open(thread.get(), 0, 0, 0), 0);
        auto again = Ping("::1");
        ExpectReply(again.get(), "::1");
    });
    if (!why.empty()) GTEST_SKIP() << why;
}

INSTANTIATE_TEST_SUITE_P(Engines, IcmpSocket, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
