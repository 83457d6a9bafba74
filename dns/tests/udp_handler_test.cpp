// The UDP handler against scripted servers on loopback: which replies it takes, the alias step, retries to
// every server, server lists, the receive loop and the handler's end.
#include "udp_handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>

#include "handler_host.h"
#include "tcp_handler.h"

namespace {

using dns::CVNetUdpDnsHandler;
using dnstest::Bytes;
using dnstest::Pointer;
using dnstest::Query;
using dnstest::ReplyBuilder;
using dnstest::Str;
using dnstest::UdpPeer;
using dnstest::WaitUntil;

class UdpHandler : public dnstest::HandlerHost {
protected:
    std::string Url(const UdpPeer& peer) { return "udp://127.0.0.1:" + std::to_string(peer.port); }

    // The reply to q with one address record for its question.
    static Bytes AddressReply(const Query& q, uint8_t last, uint32_t ttl = 60) {
        ReplyBuilder reply(q.id, q.name, q.type);
        if (q.type == dns::kTypeA)
            reply.A(Pointer(dnstest::kQuestionAt), ttl, last);
        else
            reply.Aaaa(Pointer(dnstest::kQuestionAt), ttl, last);
        return reply.bytes();
    }
};

TEST_F(UdpHandler, OnlyTheTrueReplyFromTheServerAskedIsTaken) {
    UdpPeer server;
    UdpPeer otherPort;                  // 127.0.0.1, another port
    UdpPeer otherHost("127.0.0.2", 0);  // another loopback address
    ASSERT_NE(server.port, 0);
    ASSERT_NE(otherHost.port, 0);
    auto handler = Make<CVNetUdpDnsHandler>(Url(server));
    auto data = dnstest::MakeHostInfo("a.test", VESK_AF_INET, 0x2345);
    ASSERT_EQ(handler->Commit(data.get(), COMMIT_FIRST_SERVER), S_OK);
    Query q;
    ASSERT_TRUE(server.Next(&q));
    EXPECT_EQ(q.id, 0x2345);
    EXPECT_EQ(q.name, "a.test");
    EXPECT_EQ(q.type, dns::kTypeA);

    // Each of these carries the right id; none may answer.
    Bytes wrongName =
        ReplyBuilder(q.id, "b.test", dns::kTypeA).A(Pointer(dnstest::kQuestionAt), 60, 66).bytes();
    Bytes wrongType =
        ReplyBuilder(q.id, "a.test", dns::kTypeAaaa).Aaaa(Pointer(dnstest::kQuestionAt), 60, 66).bytes();
    Bytes notAReply = AddressReply(q, 66);
    notAReply[2] &= 0x7F;  // QR=0
    const Bytes spoof = AddressReply(q, 66);
    otherPort.Reply(q, spoof);
    otherHost.Reply(q, spoof);
    server.Reply(q, wrongName);
    server.Reply(q, wrongType);
    server.Reply(q, notAReply);
    // The true reply comes last, twice: one answer.
    server.Reply(q, AddressReply(q, 7));
    server.Reply(q, AddressReply(q, 8));
    ASSERT_TRUE(WaitAnswers(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto answers = sink->Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].error, 0u);
    EXPECT_EQ(answers[0].addresses, std::vector<std::string>{"127.0.0.7"});
    EXPECT_EQ(data->Canonical(), "a.test");
    EXPECT_EQ(handler->PendingCount(), 0u);
}

TEST_F(UdpHandler, OneAliasStepToTheServerThatNamedIt) {
    UdpPeer first;
    auto handler = Make<CVNetUdpDnsHandler>("udp://127.0.0.1:" + std::to_string(first.port));
    auto data = dnstest::MakeHostInfo("alias.test", VESK_AF_INET, 77);
    ASSERT_EQ(handler->Commit(data.get(), COMMIT_FIRST_SERVER), S_OK);
    Query q;
    ASSERT_TRUE(first.Next(&q));
    first.Reply(q, ReplyBuilder(q.id, q.name, q.type)
                       .Cname(Pointer(dnstest::kQuestionAt), 60, dnstest::Labels("a.test"))
                       .bytes());
    Query step;
    ASSERT_TRUE(first.Next(&step));
    EXPECT_EQ(step.id, 77);
    EXPECT_EQ(step.name, "a.test");
    EXPECT_EQ(step.type, dns::kTypeA);
    // A second alias-only reply: no message, no further query.
    first.Reply(step, ReplyBuilder(step.id, step.name, step.type)
                          .Cname(Pointer(dnstest::kQuestionAt), 60, dnstest::Labels("b.test"))
                          .bytes());
    EXPECT_TRUE(first.Quiet(300));
    EXPECT_TRUE(sink->Answers().empty());
    EXPECT_EQ(handler->PendingCount(), 1u);
    // The request goes at its deadline, without a message.
    dnstest::g_tick += dns::kRequestLifetimeMs;
    auto other = dnstest::MakeHostInfo("c.test", VESK_AF_INET, 78);
    ASSERT_EQ(handler->Commit(other.get(), COMMIT_FIRST_SERVER), S_OK);
    EXPECT_EQ(handler->PendingCount(), 1u);
    EXPECT_TRUE(sink->Answers().empty());
}

TEST_F(UdpHandler, AnAliasAnsweredCompletesWithTheTargetAsCanonicalName) {
    UdpPeer server;
    auto handler = Make<CVNetUdpDnsHandler>(Url(server));
    auto data = dnstest::MakeHostInfo("Alias.Test.", VESK_AF_INET6, 5);
    ASSERT_EQ(handler->Commit(data.get(), COMMIT_FIRST_SERVER), S_OK);
    Query q;
    ASSERT_TRUE(server.Next(&q));
    EXPECT_EQ(q.type, dns::kTypeAaaa);
    server.Reply(q, ReplyBuilder(q.id, q.name, q.type)
                        .Cname(Pointer(dnstest::kQuestionAt), 60, dnstest::Labels("a.test"))
                        .bytes());
    Query step;
    ASSERT_TRUE(server.Next(&step));
    server.Reply(step, AddressReply(step, 7));
    ASSERT_TRUE(WaitAnswers(1));
    EXPECT_EQ(sink->Answers()[0].addresses, std::vector<std::string>{"::7"});
    EXPECT_EQ(data->Canonical(), "a.test");
}

TEST_F(UdpHandler, ARetryAsksEveryServerAndTheFirstValidReplyAnswers) {
    UdpPeer first;
    // One port for the list: the second server listens on the first's port at 127.0.0.2.
    UdpPeer sameport("127.0.0.2", first.port);
    ASSERT_NE(sameport.port, 0) << "127.0.0.2 with the first server's port";
    auto handler = Make<CVNetUdpDnsHandler>("udp://127.0.0.1|127.0.0.2:" + std::to_string(first.port));
    auto data = dnstest::MakeHostInfo("a.test", VESK_AF_INET, 9);
    ASSERT_EQ(handler->Commit(data.get(), COMMIT_FIRST_SERVER), S_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(handler->Commit(data.get(), COMMIT_EVERY_SERVER), S_OK);
    // One request, one deadline record however often it is committed.
    EXPECT_EQ(handler->PendingCount(), 1u);
    EXPECT_EQ(handler->DeadlineCount(), 1u);
    Query a;
    Query b;
    ASSERT_TRUE(first.Next(&a));
    ASSERT_TRUE(sameport.Next(&b));
    EXPECT_EQ(a.id, b.id);
    sameport.Reply(b, AddressReply(b, 2));
    ASSERT_TRUE(WaitAnswers(1));
    first.Reply(a, AddressReply(a, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto answers = sink->Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].addresses, std::vector<std::string>{"127.0.0.2"});
}

TEST_F(UdpHandler, ARequestExpiresOnceAtItsDeadline) {
    UdpPeer server;
    auto handler = Make<CVNetUdpDnsHandler>(Url(server));
    auto data = dnstest::MakeHostInfo("a.test", VESK_AF_INET, 11);
    ASSERT_EQ(handler->Commit(data.get(), COMMIT_FIRST_SERVER), S_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(handler->Commit(data.get(), COMMIT_EVERY_SERVER), S_OK);
    EXPECT_EQ(handler->DeadlineCount(), 1u);
    dnstest::g_tick += dns::kRequestLifetimeMs - 1;
    auto later = dnstest::MakeHostInfo("b.test", VESK_AF_INET, 12);
    ASSERT_EQ(handler->Commit(later.get(), COMMIT_FIRST_SERVER), S_OK);
    EXPECT_EQ(handler->PendingCount(), 2u) << "not yet due";
    dnstest::g_tick += 1;
    auto third = dnstest::MakeHostInfo("c.test", VESK_AF_INET, 13);
    ASSERT_EQ(handler->Commit(third.get(), COMMIT_FIRST_SERVER), S_OK);
    EXPECT_EQ(handler->PendingCount(), 2u);
    EXPECT_EQ(handler->DeadlineCount(), 2u);
    // The expired request's reply finds nobody.
    Query q;
    ASSERT_TRUE(server.Next(&q));
    ASSERT_EQ(q.id, 11);
    server.Reply(q, AddressReply(q, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(sink->Answers().empty());
}

TEST_F(UdpHandler, FamiliesModesAndServerLists) {
    UdpPeer server;
    const std::string port = std::to_string(server.port);
    {
        // Both families, IPv4 servers only: an IPv6 look-up asks them for AAAA.
        auto handler = Make<CVNetUdpDnsHandler>("udp://127.0.0.1:" + port);
        auto data = dnstest::MakeHostInfo("a.test", VESK_AF_INET6, 21);
        ASSERT_EQ(handler->Commit(data.get(), COMMIT_FIRST_SERVER), S_OK);
        Query q;
        ASSERT_TRUE(server.Next(&q));
        EXPECT_EQ(q.type, dns::kTypeAaaa);
        EXPECT_EQ(handler->Commit(nullptr, 0), E_INVALIDARG);
        // Size 0 is refused and keeps the list; a name among the texts is skipped.
        EXPECT_EQ(handler->SetDnsServer(Str(""), nullptr, 0), E_INVALIDARG);
        EXPECT_EQ(handler->Servers().inet, std::vector<std::string>{"127.0.0.1"});
        const tagSTRING texts[] = {Str("dns.example"), Str("127.0.0.3")};
        EXPECT_EQ(handler->SetDnsServer(Str(""), texts, 2), S_OK);
        EXPECT_EQ(handler->Servers().inet, std::vector<std::string>{"127.0.0.3"});
    }
    {
        // IPv4 only with only IPv6 servers: nothing is sent, the requester goes on.
        auto handler = Make<CVNetUdpDnsHandler>("udp://[::1]:" + port + "/?af=0");
        auto data = dnstest::MakeHostInfo("a.test", VESK_AF_INET, 22);
        EXPECT_EQ(handler->Commit(data.get(), COMMIT_FIRST_SERVER), E_NOTIMPL);
        EXPECT_EQ(handler->PendingCount(), 0u);
        EXPECT_FALSE(handler->HasSocket());
    }
    {
        // A name that cannot be written leaves no request behind.
        auto handler = Make<CVNetUdpDnsHandler>("udp://127.0.0.1:" + port);
        auto data = dnstest::MakeHostInfo(std::string(64, 'x') + ".test", VESK_AF_INET, 23);
        EXPECT_EQ(handler->Commit(data.get(), COMMIT_FIRST_SERVER), E_NOTIMPL);
        EXPECT_EQ(handler->PendingCount(), 0u);
    }
    EXPECT_TRUE(server.Quiet(100)) << "only the one query";
}

TEST_F(UdpHandler, AClosedSocketOfTheCallerEndsTheReceiveLoop) {
    UdpPeer server;
    auto thread = Thread(ENGINE_COMPLETION_PORT);
    CInterfacePtr<IVeskUdpSocket> udp;
    ASSERT_EQ(network->CreateVeskUdpSocket(udp.put()), S_OK);
    ASSERT_EQ(udp->Open(thread.get(), VESK_AF_INET, VESK_SOCK_DGRAM, VESK_IPPROTO_UDP), S_OK);
    ASSERT_EQ(udp->Bind(Str("127.0.0.1"), 0, 0, nullptr), S_OK);
    IUnknown* params[2] = {thread.get(), udp.get()};
    auto handler = Make<CVNetUdpDnsHandler>(Url(server), params);
    ASSERT_TRUE(WaitUntil([&] { return handler->ReadsPosted() >= 1; }));
    udp->Close(0);
    // The loop stops: a few reads at most, however long one waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint32_t posted = handler->ReadsPosted();
    EXPECT_LE(posted, 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(handler->ReadsPosted(), posted);
    // Nothing more is sent through the caller's closed socket, and no other socket is made.
    auto data = dnstest::MakeHostInfo("a.test", VESK_AF_INET, 31);
    EXPECT_EQ(handler->Commit(data.get(), COMMIT_FIRST_SERVER), E_NOTIMPL);
    EXPECT_TRUE(server.Quiet(100));
}

TEST_F(UdpHandler, MutatedRepliesWithTheRightIdAndSourceAreSurvived) {
    UdpPeer server;
    auto handler = Make<CVNetUdpDnsHandler>(Url(server));
    auto data = dnstest::MakeHostInfo("a.test", VESK_AF_INET, 0x4242);
    ASSERT_EQ(handler->Commit(data.get(), COMMIT_FIRST_SERVER), S_OK);
    Query q;
    ASSERT_TRUE(server.Next(&q));
    // The valid reply; the mutations start from it or from an alias that loops onto the question.
    const Bytes good = ReplyBuilder(q.id, q.name, q.type).A(Pointer(dnstest::kQuestionAt), 60, 7).bytes();
    const Bytes loop = ReplyBuilder(q.id, q.name, q.type)
                           .Cname(Pointer(dnstest::kQuestionAt), 60, Pointer(dnstest::kQuestionAt))
                           .Cname(Pointer(dnstest::kQuestionAt + 20), 60, Pointer(dnstest::kQuestionAt + 20))
                           .bytes();
    std::mt19937 random(2026);
    for (int i = 0; i < 10000; ++i) {
        Bytes bytes;
        switch (i % 5) {
            case 0:  // random bytes
                bytes.resize(1 + random() % 1500);
                for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
                break;
            case 1:  // the valid reply cut short: never its whole address record
                bytes.assign(good.begin(),
                             good.begin() + static_cast<std::ptrdiff_t>(random() % good.size()));
                break;
            case 2:  // pointer loops with bytes flipped
                bytes = loop;
                for (int k = 0; k < 3; ++k) {
                    const size_t at = dns::kHeaderSize + random() % (bytes.size() - dns::kHeaderSize);
                    bytes[at] = static_cast<uint8_t>(random() % 2 ? 0xC0 : random());
                }
                break;
            case 3:  // 1 byte
                bytes.assign(1, static_cast<uint8_t>(random()));
                break;
            default:  // 1500 bytes that claim 255 records
                bytes = loop;
                bytes.resize(1500, static_cast<uint8_t>(random()));
                bytes[7] = 0xFF;
                break;
        }
        if (bytes.size() >= 2) {
            bytes[0] = static_cast<uint8_t>(q.id >> 8);
            bytes[1] = static_cast<uint8_t>(q.id);
        }
        // Read in full as replies, but marked truncated: only usable addresses could answer, and none of
        // these carries any.
        if (bytes.size() > 2) bytes[2] |= dns::kFlagResponse | dns::kFlagTruncated;
        server.Reply(q, bytes);
        if (i % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the loop drain
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(sink->Answers().empty());
    server.Reply(q, good);
    ASSERT_TRUE(WaitAnswers(1));
    EXPECT_EQ(sink->Answers()[0].addresses, std::vector<std::string>{"127.0.0.7"});
}

}  // namespace

namespace {

std::recursive_mutex g_requesterLock;

// The socket plug-in's resolver commits under its lock and takes the same lock for each answer: the handler
// must never wait on its frame while a caller holds it.
TEST_F(UdpHandler, CommitUnderTheRequestersLockWhileAnswersArrive) {
    UdpPeer server;
    std::atomic<bool> stop{false};
    std::thread answering([&] {
        Query q;
        while (!stop.load()) {
            if (server.Next(&q, 50)) server.Reply(q, AddressReply(q, 7));
        }
    });
    sink->SetHook([](void*) { std::scoped_lock hold(g_requesterLock); }, nullptr);
    auto handler = Make<CVNetUdpDnsHandler>(Url(server));
    constexpr int kLookups = 1000;
    std::vector<CInterfacePtr<dnstest::FakeHostInfo>> data;
    for (int i = 0; i < kLookups; ++i) {
        data.push_back(dnstest::MakeHostInfo("n" + std::to_string(i) + ".test", VESK_AF_INET,
                                             static_cast<uint16_t>(i + 1)));
        std::scoped_lock hold(g_requesterLock);
        EXPECT_EQ(handler->Commit(data.back().get(), COMMIT_FIRST_SERVER), S_OK);
    }
    // Every Commit returned (a handler that waits on its frame here hangs). Datagrams lost in the burst are
    // not the point; answers keep arriving.
    EXPECT_TRUE(WaitUntil([&] { return !sink->Answers().empty(); }, std::chrono::seconds(30)));
    stop = true;
    answering.join();
    sink->SetHook(nullptr, nullptr);
}

}  // namespace
