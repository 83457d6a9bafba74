// The TCP handler against a scripted server on loopback: links made once and reused, framing, links that
// are dropped and closed, and a new server list.
#include "tcp_handler.h"

#include <gtest/gtest.h>

#include <thread>

#include "handler_host.h"
#include "udp_handler.h"

namespace {

using dns::CVNetTcpDnsHandler;
using dnstest::Bytes;
using dnstest::Pointer;
using dnstest::Query;
using dnstest::ReplyBuilder;
using dnstest::Str;
using dnstest::TcpPeer;
using dnstest::WaitUntil;

Bytes AddressReply(const Query& q, uint8_t last) {
    return ReplyBuilder(q.id, q.name, q.type).A(Pointer(dnstest::kQuestionAt), 60, last).bytes();
}

class TcpHandler : public dnstest::HandlerHost {
protected:
    std::string Url(const TcpPeer& peer) { return "tcp://127.0.0.1:" + std::to_string(peer.port); }
    // Returns the committed object so that a test can commit the same request again. The check is
    // an EXPECT because an ASSERT cannot be used in a function that returns a value.
    CInterfacePtr<dnstest::FakeHostInfo> Lookup(CVNetTcpDnsHandler* handler, const char* name, uint16_t id,
                                                uint32_t trys = COMMIT_FIRST_SERVER) {
        auto data = dnstest::MakeHostInfo(name, VESK_AF_INET, id);
        EXPECT_EQ(handler->Commit(data.get(), trys), S_OK) << name;
        return data;
    }
};

TEST_F(TcpHandler, OneLinkIsMadeAndReusedAndALookUpWhileItConnectsWaitsForTheRetry) {
    TcpPeer server;
    auto handler = Make<CVNetTcpDnsHandler>(Url(server));
    auto a = Lookup(handler.get(), "a.test", 1);
    // Accepted with S_OK, yet its query does not go out with this call; it needs a later Commit
    // that finds the link free.
    auto b = Lookup(handler.get(), "b.test", 2);  // the link is still being made
    Query q;
    ASSERT_TRUE(server.Next(&q));
    EXPECT_EQ(q.name, "a.test");
    server.Reply(q, AddressReply(q, 1));
    ASSERT_TRUE(WaitAnswers(1));
    // The requester's retry finds the idle link.
    ASSERT_TRUE(WaitUntil([&] {
        // A Commit that still finds the link busy may send nothing, so it is repeated until the
        // server sees the query; each try waits 50 ms at most.
        handler->Commit(b.get(), COMMIT_EVERY_SERVER);
        return server.Next(&q, 50);
    }));
    EXPECT_EQ(q.name, "b.test");
    // A reply split into its first byte and the rest is still one answer.
    Bytes frame = AddressReply(q, 2);
    // The length goes in front, high byte first, and is worked out before the insert changes the
    // size: a 40-byte reply gets 00 28.
    frame.insert(frame.begin(),
                 {static_cast<uint8_t>(frame.size() >> 8), static_cast<uint8_t>(frame.size())});
    // One byte is only half of the length, so the handler has to keep it until the next read
    // brings the other half.
    server.Write(q, Bytes(frame.begin(), frame.begin() + 1));
    // Without the pause both writes could arrive in a single read, and the split would not be
    // tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.Write(q, Bytes(frame.begin() + 1, frame.end()));
    ASSERT_TRUE(WaitAnswers(2));
    auto c = Lookup(handler.get(), "c.test", 3);
    ASSERT_TRUE(server.Next(&q));
    server.Reply(q, AddressReply(q, 3));
    ASSERT_TRUE(WaitAnswers(3));
    const auto answers = sink->Answers();
    EXPECT_EQ(answers[1].addresses, std::vector<std::string>{"127.0.0.2"});
    EXPECT_EQ(answers[2].addresses, std::vector<std::string>{"127.0.0.3"});
    EXPECT_EQ(server.accepted, 1);
    // Counted on the handler's side as well, since the server's count would miss an attempt it
    // never accepted.
    EXPECT_EQ(handler->ConnectsStarted(), 1u);
}

TEST_F(TcpHandler, BadFramesAndTalkOnAnIdleLinkDropTheLink) {
    struct Case {
        const char* what;
        bool idle;  // the fault comes after the answer, on the idle link
        Bytes bytes;
    };
    // 0x05DB is 5 * 256 + 219 = 1499, and the length alone must end the link, as no body follows.
    // The second frame is well formed, a length of 2 and two bytes, so what is wrong is its
    // timing: no query is open on the link.
    const Case cases[] = {
        {"a length of 1499", false, Bytes{0x05, 0xDB}},
        {"data on an idle link", true, Bytes{0x00, 0x02, 0x12, 0x34}},
    };
    for (const Case& c : cases) {
        TcpPeer server;
        auto handler = Make<CVNetTcpDnsHandler>(Url(server));
        auto first = Lookup(handler.get(), "a.test", 10);
        Query q;
        ASSERT_TRUE(server.Next(&q)) << c.what;
        if (c.idle) {
            server.Reply(q, AddressReply(q, 1));
            ASSERT_TRUE(WaitAnswers(1)) << c.what;
        }
        // Write sends the bytes as they are, while Reply puts the length in front itself.
        server.Write(q, c.bytes);
        EXPECT_TRUE(server.ClosedByPeer(q, 10000)) << c.what << ": the link is closed";
        EXPECT_TRUE(WaitUntil([&] { return handler->LinkCount() == 0; })) << c.what;
        // The next look-up opens a new link.
        auto next = Lookup(handler.get(), "b.test", 11);
        Query again;
        ASSERT_TRUE(server.Next(&again)) << c.what;
        EXPECT_EQ(server.accepted, 2) << c.what;
        server.Reply(again, AddressReply(again, 2));
        // After the bad length the first look-up stays unanswered, so the sink holds one answer
        // instead of two.
        ASSERT_TRUE(WaitAnswers(c.idle ? 2 : 1)) << c.what;
        EXPECT_EQ(sink->Answers().back().addresses, std::vector<std::string>{"127.0.0.2"}) << c.what;
        // The handler is released before the sink is exchanged, and the new sink lets the next
        // case count its answers from zero.
        handler = nullptr;
        sink = dnstest::MakeSink();
    }
}

TEST_F(TcpHandler, AServerThatClosesAnIdleLinkCausesNoMessage) {
    TcpPeer server;
    auto handler = Make<CVNetTcpDnsHandler>(Url(server));
    auto data = Lookup(handler.get(), "a.test", 20);
    Query q;
    ASSERT_TRUE(server.Next(&q));
    server.Reply(q, AddressReply(q, 1));
    ASSERT_TRUE(WaitAnswers(1));
    server.Hang(q);
    EXPECT_TRUE(WaitUntil([&] { return handler->LinkCount() == 0; }));
    // The link count shows that the close was noticed; the pause gives a stray message time to
    // arrive before the answers are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink->Answers().size(), 1u);
}

TEST_F(TcpHandler, ANewServerListClosesTheOldLinks) {
    TcpPeer before;
    // The handler uses one port for all its servers and SetDnsServer passes only addresses, so the
    // second server has to listen on the first one's port at another loopback address.
    TcpPeer after("127.0.0.2", before.port);
    ASSERT_NE(after.port, 0) << "127.0.0.2 at the first server's port";
    auto handler = Make<CVNetTcpDnsHandler>(Url(before));
    auto a = Lookup(handler.get(), "a.test", 30);
    Query q;
    ASSERT_TRUE(before.Next(&q));
    before.Reply(q, AddressReply(q, 1));
    ASSERT_TRUE(WaitAnswers(1));
    ASSERT_EQ(handler->LinkCount(), 1u);

    // Size 0 changes nothing.
    EXPECT_EQ(handler->SetDnsServer(Str(""), nullptr, 0), S_OK);
    EXPECT_EQ(handler->LinkCount(), 1u);
    // Another server (a name among the texts is skipped): the old link is closed, not only forgotten, and
    // the next query connects to the new one.
    const tagSTRING other[] = {Str("dns.example"), Str("127.0.0.2")};
    EXPECT_EQ(handler->SetDnsServer(Str(""), other, 2), S_OK);
    EXPECT_EQ(handler->ServerList(), std::vector<std::string>{"127.0.0.2"});
    // Checked without waiting: the old link has left the handler's count by the time SetDnsServer
    // returns. The server may see the close a little later, hence the wait on the next line.
    EXPECT_EQ(handler->LinkCount(), 0u);
    EXPECT_TRUE(before.ClosedByPeer(q, 10000));
    auto b = Lookup(handler.get(), "b.test", 31);
    ASSERT_TRUE(after.Next(&q));
    after.Reply(q, AddressReply(q, 2));
    ASSERT_TRUE(WaitAnswers(2));
    EXPECT_EQ(sink->Answers()[1].addresses, std::vector<std::string>{"127.0.0.2"});
    // Still one connection at the old server, so the second query did not go back to it.
    EXPECT_EQ(before.accepted, 1);
    // IPv6 texts only: the list switches to them.
    const tagSTRING six[] = {Str("::1")};
    EXPECT_EQ(handler->SetDnsServer(Str(""), six, 1), S_OK);
    EXPECT_EQ(handler->ServerList(), std::vector<std::string>{"::1"});
}

TEST_F(TcpHandler, FamilyModesAndNoServer) {
    TcpPeer server;
    {
        // Mode 1 refuses an IPv4 look-up even though the URL lists an IPv4 server that listens.
        auto handler = Make<CVNetTcpDnsHandler>(Url(server) + "/?af=1");
        auto four = dnstest::MakeHostInfo("a.test", VESK_AF_INET, 40);
        EXPECT_EQ(handler->Commit(four.get(), 0), E_NOTIMPL);
        EXPECT_EQ(handler->Commit(nullptr, 0), E_INVALIDARG);
    }
    {
        dnstest::ScopedResolvConf conf;  // the system names no server
        auto handler = Make<CVNetTcpDnsHandler>("tcp://*:" + std::to_string(server.port));
        auto data = dnstest::MakeHostInfo("a.test", VESK_AF_INET, 41);
        EXPECT_EQ(handler->Commit(data.get(), 0), E_NOTIMPL);
        EXPECT_EQ(handler->PendingCount(), 0u);
    }
    // Neither handler got as far as connecting: the refusals come before a link is made.
    EXPECT_EQ(server.Accept(100), 0);
}

TEST_F(TcpHandler, ReleasedWithIdleLinksAndAReceiveOutstandingOnBothEngines) {
    // The first two rounds warm up: the network object's pools and the layer's readiness driver of the APC
    // engine keep descriptors of their own.
    const uint32_t engines[] = {ENGINE_COMPLETION_PORT, ENGINE_APC, ENGINE_COMPLETION_PORT, ENGINE_APC};
    for (size_t round = 0; round < std::size(engines); ++round) {
        const uint32_t engine = engines[round];
        // Taken before the round creates its servers, thread and handlers, so all of them must
        // have given back their descriptors by the comparison at the end.
        const size_t descriptors = dnstest::OpenDescriptors();
        {
            TcpPeer tcpServer;
            dnstest::UdpPeer udpServer;
            auto thread = Thread(engine);
            IUnknown* params[2] = {thread.get(), nullptr};
            auto tcp = Make<CVNetTcpDnsHandler>(Url(tcpServer), params);
            auto udp =
                Make<dns::CVNetUdpDnsHandler>("udp://127.0.0.1:" + std::to_string(udpServer.port), params);
            // Drops the test's own reference, so that the thread can end with the handlers. The
            // pointer left in params is a raw one and does not keep it alive.
            thread = nullptr;
            auto a = Lookup(tcp.get(), "a.test", 50);
            Query q;
            ASSERT_TRUE(tcpServer.Next(&q));
            tcpServer.Reply(q, AddressReply(q, 1));
            ASSERT_TRUE(WaitAnswers(1));
            // The UDP handler's receive is outstanding, its request unanswered.
            auto b = dnstest::MakeHostInfo("b.test", VESK_AF_INET, 51);
            ASSERT_EQ(udp->Commit(b.get(), 0), S_OK);
            Query u;
            ASSERT_TRUE(udpServer.Next(&u));
            tcp = nullptr;
            udp = nullptr;
            EXPECT_TRUE(tcpServer.ClosedByPeer(q, 10000)) << "the idle link is closed";
            // This reply goes to the port of a handler that is already released; it must not reach
            // the sink.
            udpServer.Reply(u, AddressReply(u, 2));
        }
        EXPECT_TRUE(HandlerThreadsGone()) << "the handlers' frame thread ends with them";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(sink->Answers().size(), 1u) << "no message after the release";
        // Round 2 uses the engine warmed up in round 0, and round 3 that of round 1. The count is
        // polled because descriptors may be closed a little after the release, and it may also end
        // lower than before.
        if (round >= 2) {
            EXPECT_TRUE(WaitUntil([&] { return dnstest::OpenDescriptors() <= descriptors; },
                                  std::chrono::seconds(10)))
                << "round " << round << ": " << dnstest::OpenDescriptors() << " descriptors, " << descriptors
                << " before";
        }
        // Each round waits for one answer, so an answer kept from the last round would end that
        // wait too early.
        sink = dnstest::MakeSink();
    }
}

}  // namespace
