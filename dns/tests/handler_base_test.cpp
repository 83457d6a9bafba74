/*
 * Drives the shared handler base with hand-made replies and a clock that the tests move. The
 * fixture initialises a minimal handler with a recording sink; Commit files a look-up under its
 * id, Deliver passes raw reply bytes to HandleReply, and the sink shows what the requester was
 * told. The clock is a global shared by the tests, so SetUp sets it back before it makes the
 * handler. Requests expire by that clock and not by real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "dns_handler_base.h"
#include "dns_test_support.h"
#include "dns_tick.h"
#include "reply_builder.h"
#include "tavrin/results.h"
#include "tavrin/wire_values.h"

namespace {

using dnstest::Pointer;
using dnstest::ReplyBuilder;

// 1000 ms before the tick outgrows 32 bits. Moving it on by 5000 crosses that border, where a tick
// cut to 32 bits would fall back to 4000 and upset the deadlines.
constexpr uint64_t kStart = (uint64_t{1} << 32) - 1000;
std::atomic<uint64_t> g_now{kStart};
uint64_t TestTick() noexcept { return g_now.load(); }

// The smallest handler on the shared base: Commit files the request, SetDnsServer replaces the list.
class CTestHandler final : public vesksdk::CComObject<CTestHandler, dns::CDnsHandlerBase, IVeskDnsResolver> {
public:
    // hosts is an array of size tagSTRING items; the service name is not used.
    HRESULT SetDnsServer(tagSTRING, const void* hosts, uint32_t size) noexcept override {
        ReplaceServers(static_cast<const tagSTRING*>(hosts), size);
        return S_OK;
    }
    HRESULT Commit(IUnknown* pData, uint32_t) noexcept override {
        uint16_t id = 0;
        std::string name;
        uint32_t family = 0;
        // The id, name and family are what a query would be built from. Here they are dropped and
        // nothing is sent, so the tests see the bookkeeping alone.
        return CommitRequest(pData, true, &id, &name, &family);
    }
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override {
        m_calls.fetch_add(1);
        return S_OK;
    }
    // Counts the messages that the events adapter passed on to this handler.
    std::atomic<int> m_calls{0};
};

class HandlerBase : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = kStart;
        m_previous = dns::SetDnsTickSource(&TestTick);
        IVeskDnsResolver* made = nullptr;
        ASSERT_EQ(vesksdk::CreateObject<CTestHandler>(&made), S_OK);
        // Attach takes over the reference CreateObject returned without adding one. With an extra
        // reference, setting m_handler to null would not destroy the handler.
        m_handler.Attach(static_cast<CTestHandler*>(made));
        ASSERT_EQ(m_handler->Initialise(m_sink.get(), nullptr, nullptr, dns::kDnsPort, dns::kModeBoth, {}),
                  S_OK);
    }
    void TearDown() override { dns::SetDnsTickSource(m_previous); }

    dns::DnsOutcome Deliver(const ReplyBuilder& reply, std::string* alias = nullptr) {
        return m_handler->HandleReply(reply.bytes().data(), reply.size(), alias);
    }

    // Declared before the handler, so the handler is destroyed first and the sink is still there
    // while it goes.
    CInterfacePtr<dnstest::RecordingSink> m_sink = dnstest::MakeSink();
    CInterfacePtr<CTestHandler> m_handler;
    dns::TickSource m_previous = nullptr;
};

TEST_F(HandlerBase, AnAnswerGoesToTheRequesterOnceAsMessage6) {
    auto data = dnstest::MakeHostInfo("a.test", VESK_AF_INET, 0x1234);
    EXPECT_EQ(m_handler->Commit(data.get(), 0), S_OK);
    // Committing the same look-up again, as a requester does when it asks once more, keeps one
    // request and one deadline.
    EXPECT_EQ(m_handler->Commit(data.get(), 1), S_OK);
    EXPECT_EQ(m_handler->PendingCount(), 1u);
    EXPECT_EQ(m_handler->DeadlineCount(), 1u);
    EXPECT_EQ(m_handler->Commit(nullptr, 0), E_INVALIDARG);

    ReplyBuilder reply(0x1234, "a.test", dns::kTypeA);
    // The record names are compression pointers back to the question. The last argument is the
    // final byte of the address, so 7 stands for 127.0.0.7.
    reply.A(Pointer(dnstest::kQuestionAt), 60, 7).A(Pointer(dnstest::kQuestionAt), 60, 8);
    EXPECT_EQ(Deliver(reply), dns::DnsOutcome::Answer);
    auto answers = m_sink->Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].error, 0u);
    EXPECT_EQ(answers[0].ttl, 60);
    EXPECT_EQ(answers[0].addresses, (std::vector<std::string>{"127.0.0.7", "127.0.0.8"}));
    EXPECT_EQ(answers[0].object, static_cast<IUnknown*>(static_cast<IDnsHostInfo*>(data.get())));
    EXPECT_EQ(data->Canonical(), "a.test");
    EXPECT_EQ(m_handler->PendingCount(), 0u);
    EXPECT_EQ(m_handler->DeadlineCount(), 0u);
    // The same reply again is stale: nobody hears of it.
    EXPECT_EQ(Deliver(reply), dns::DnsOutcome::Drop);
    EXPECT_EQ(m_sink->Answers().size(), 1u);
}

TEST_F(HandlerBase, NoNameAndResponseCodesAreAnswersWithEmptyLists) {
    auto x = dnstest::MakeHostInfo("x.test", VESK_AF_INET6, 1);
    auto y = dnstest::MakeHostInfo("y.test", VESK_AF_INET6, 2);
    m_handler->Commit(x.get(), 0);
    m_handler->Commit(y.get(), 0);
    // Response code 3 is passed on as the error and counts as an Answer. A reply with code 0 and
    // no records is a NoName, but the requester is told of it all the same.
    EXPECT_EQ(Deliver(ReplyBuilder(1, "x.test", dns::kTypeAaaa, 3)), dns::DnsOutcome::Answer);
    EXPECT_EQ(Deliver(ReplyBuilder(2, "y.test", dns::kTypeAaaa)), dns::DnsOutcome::NoName);
    const auto answers = m_sink->Answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].error, 3u);
    EXPECT_TRUE(answers[0].addresses.empty());
    EXPECT_EQ(answers[1].error, static_cast<uint64_t>(VESK_E_NONAME));
    EXPECT_TRUE(answers[1].addresses.empty());
}

TEST_F(HandlerBase, TheRequesterIsCalledWithoutTheHandlersLock) {
    auto data = dnstest::MakeHostInfo("a.test", VESK_AF_INET, 9);
    m_handler->Commit(data.get(), 0);
    // Another thread takes the handler's lock while the message is delivered: it must get it.
    struct Probe {
        CTestHandler* handler;
        // Shared with the detached thread, which may still have to set it after the hook has
        // stopped waiting.
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
        bool got = false;
    } probe{m_handler.get()};
    // The hook runs inside the delivery. If the handler held its lock there, PendingCount on the
    // other thread would block and the wait would end after 1000 steps of 10 ms with got still
    // false. The thread is detached because joining it would then hang the test.
    m_sink->SetHook(
        [](void* context) {
            auto* p = static_cast<Probe*>(context);
            auto done = p->done;
            std::thread([handler = p->handler, done] {
                handler->PendingCount();
                done->store(true);
            }).detach();
            for (int i = 0; i < 1000 && !done->load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            p->got = done->load();
        },
        &probe);
    ReplyBuilder reply(9, "a.test", dns::kTypeA);
    reply.A(Pointer(dnstest::kQuestionAt), 1, 1);
    EXPECT_EQ(Deliver(reply), dns::DnsOutcome::Answer);
    // probe lives on this test's stack while the sink outlives it, so the hook is taken out first.
    m_sink->SetHook(nullptr, nullptr);
    EXPECT_TRUE(probe.got);
}

TEST_F(HandlerBase, ExpiredRequestsGoWithoutAMessageAtTheNextCommit) {
    auto old = dnstest::MakeHostInfo("old.test", VESK_AF_INET, 1);
    auto later = dnstest::MakeHostInfo("later.test", VESK_AF_INET, 2);
    m_handler->Commit(old.get(), 0);
    // Exactly one lifetime later already counts as expired. The old request leaves when the next
    // Commit runs, so the count is 1 and not 2, and its late reply finds nothing to answer.
    g_now = kStart + dns::kRequestLifetimeMs;
    m_handler->Commit(later.get(), 0);
    EXPECT_EQ(m_handler->PendingCount(), 1u);
    ReplyBuilder reply(1, "old.test", dns::kTypeA);
    reply.A(Pointer(dnstest::kQuestionAt), 1, 1);
    EXPECT_EQ(Deliver(reply), dns::DnsOutcome::Drop);
    EXPECT_TRUE(m_sink->Answers().empty());
}

TEST_F(HandlerBase, AnIdTakenAgainAnswersTheNewLookup) {
    auto old = dnstest::MakeHostInfo("old.test", VESK_AF_INET, 4);
    auto fresh = dnstest::MakeHostInfo("new.test", VESK_AF_INET, 4);
    m_handler->Commit(old.get(), 0);
    g_now = kStart + 5000;  // the requester gave up on the old look-up and reused its id
    // Both look-ups carry id 4. The later Commit takes the id over, so the one answer must name
    // the fresh object.
    m_handler->Commit(fresh.get(), 0);
    ReplyBuilder reply(4, "new.test", dns::kTypeA);
    reply.A(Pointer(dnstest::kQuestionAt), 1, 4);
    EXPECT_EQ(Deliver(reply), dns::DnsOutcome::Answer);
    const auto answers = m_sink->Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].object, static_cast<IUnknown*>(static_cast<IDnsHostInfo*>(fresh.get())));
}

TEST_F(HandlerBase, ServerListsHoldLiteralsOnly) {
    // The host name and the empty string are dropped without an error. The rest are sorted by
    // family in the order given, and the scope "%2" stays on its address.
    const tagSTRING items[] = {vesksdk::MakeStringPair("10.0.0.1"), vesksdk::MakeStringPair("dns.test"),
                               vesksdk::MakeStringPair("2001:db8::1%2"), vesksdk::MakeStringPair("::1"),
                               vesksdk::MakeStringPair("")};
    EXPECT_EQ(m_handler->SetDnsServer(vesksdk::MakeStringPair("svc"), items, 5), S_OK);
    const dns::DnsServerLists lists = m_handler->Servers();
    EXPECT_EQ(lists.inet, std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(lists.inet6, (std::vector<std::string>{"2001:db8::1%2", "::1"}));
}

TEST_F(HandlerBase, TheLastReleaseSilencesTheEventsAdapterFirst) {
    auto data = dnstest::MakeHostInfo("a.test", VESK_AF_INET, 3);
    m_handler->Commit(data.get(), 0);
    // This reference keeps the adapter alive beyond the handler, as a timer or socket that still
    // holds it would.
    CInterfacePtr<IVeskMessageEvents> adapter(m_handler->GetMessageEvents());
    EXPECT_EQ(adapter->OnMessage(MSG_TIMER, 0, 0, nullptr), S_OK);
    EXPECT_EQ(m_handler->m_calls.load(), 1);
    m_handler = nullptr;
    // The handler is gone, so the adapter has to refuse the message itself instead of passing it
    // on.
    EXPECT_EQ(adapter->OnMessage(MSG_TIMER, 0, 0, nullptr), E_NOTIMPL);
    // The pending request's reference went with the handler.
    EXPECT_EQ(data->AddRef(), 2u);
    data->Release();
}

}  // namespace
