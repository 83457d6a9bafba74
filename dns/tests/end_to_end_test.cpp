// The built plug-in staged as program/dns.so and reached the way a host reaches it: through the socket
// plug-in's resolver, with look-ups committed on a frame thread and answered by a real dnsmasq on loopback.
// A missing dnsmasq fails these tests.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "dnsmasq_peer.h"
#include "handler_host.h"
#include "tavrin/sdk/string_setter.h"
#include "udp_handler.h"

namespace {

using dnstest::Str;
using dnstest::WaitUntil;

// One finished look-up. op is a bare pointer without a reference, used as an identity to compare
// with and not to call through.
struct Completion {
    IUnknown* op = nullptr;
    uint32_t error = 0;
    std::string name;
    std::vector<std::string> addresses;
};

// The frame's sink: keeps each completed look-up.
class CLookups final
    : public vesksdk::CComObject<CLookups, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // SetUp posts this message through the frame; its arrival shows that the frame's thread is
    // dispatching before a test commits anything.
    static constexpr uint32_t kRunningMark = 9999;

    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown** object) noexcept override {
        // Messages arrive on the frame's thread while the test thread waits in Of or WaitRunning,
        // so the flag and the list are touched under this mutex alone.
        std::unique_lock lock(m_mutex);
        if (message == kRunningMark) {
            running = true;
            m_cv.notify_all();
            return S_OK;
        }
        if (message != MSG_IOCOMPLETE || object == nullptr || *object == nullptr) return E_NOTIMPL;
        CInterfaceQIPtr<IVeskIoOperation> op(*object);
        if (!op) return E_NOTIMPL;
        Completion done;
        done.op = *object;
        op->GetCompletedResult(&done.error, nullptr, nullptr);
        CInterfacePtr<IStringsStack> stack;
        // The result is a stack of strings: Get reads the canonical name, then Pop hands out the
        // addresses one by one until it returns something other than S_OK. Without a stack both
        // stay empty, and the completion is still recorded with its error.
        if (op->GetCompletedObject(1, IID_IStringsStack, reinterpret_cast<void**>(stack.put())) == S_OK &&
            stack) {
            tagSTRING name{};
            if (stack->Get(&name) == S_OK) done.name.assign(vesksdk::ViewOf(name));
            for (;;) {
                vesksdk::CStringSetter out(1);
                if (stack->Pop(&out) != S_OK) break;
                done.addresses.push_back(out.Text());
            }
        }
        m_done.push_back(std::move(done));
        m_cv.notify_all();
        return S_OK;
    }

    // The completions of op, once there are n of them (generous wait).
    std::vector<Completion> Of(IUnknown* op, size_t n = 1) {
        std::unique_lock lock(m_mutex);
        std::vector<Completion> mine;
        // The predicate runs again at each wake-up, so it starts from an empty list; otherwise a
        // second pass would add the same completions twice. After 30 seconds the wait gives up and
        // returns what there is, which can be fewer than n, so callers check the size.
        m_cv.wait_for(lock, std::chrono::seconds(30), [&] {
            mine.clear();
            for (const auto& done : m_done) {
                if (done.op == op) mine.push_back(done);
            }
            return mine.size() >= n;
        });
        return mine;
    }
    bool WaitRunning() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return running; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Completion> m_done;
    bool running = false;
};

class EndToEnd : public dnstest::HandlerHost {
protected:
    void SetUp() override {
        // A fatal assertion in the base only leaves the base's own function. Without this wrapper
        // SetUp would go on with no manager and no system root.
        ASSERT_NO_FATAL_FAILURE(HandlerHost::SetUp());
        // The base has just made sysroot/program, and the module has to be there before a resolver
        // first asks for the "dns" plug-in.
        std::filesystem::copy_file(DNS_MODULE_PATH, root / "sysroot/program/dns.so");
        // Start returns an empty string on success and otherwise the reason, which becomes the
        // failure text.
        const std::string why = dnsmasq.Start(root.string());
        ASSERT_TRUE(why.empty()) << why;
        lookups = tavrin_test::Make<CLookups, IVeskMessageEvents>();
        ASSERT_EQ(manager->GetInstance(Str("uniquetavrinthread"), IID_ITavrinThread,
                                       reinterpret_cast<void**>(thread.put())),
                  0);
        ASSERT_EQ(thread->CreateTavrin(lookups.get(), 8, frame.put()), 0);
        // The mark takes the same way as later completions, through the frame to the sink, so a
        // frame that does not run fails here and not as a look-up that times out.
        ASSERT_EQ(frame->PostMessage(CLookups::kRunningMark, 0, 0, nullptr), 0);
        ASSERT_TRUE(lookups->WaitRunning());
    }
    void TearDown() override {
        // Frame and thread go before the base tears down: it waits until no more frame threads run
        // than it counted in its own SetUp, which was before this thread was asked for, and then
        // destroys the core. The check for null covers a SetUp that stopped early.
        if (frame) frame->Shutdown();
        frame = nullptr;
        thread = nullptr;
        HandlerHost::TearDown();
    }

    std::string Url(const char* scheme, const std::string& servers) {
        return std::string(scheme) + "://" + servers + ":" + std::to_string(dnsmasq.port);
    }
    // The socket plug-in's resolver with the DNS plug-in for url and no hosts file.
    CInterfacePtr<IVeskDnsResolver> Resolver(const std::string& url) {
        const tagSTRING none = Str("");
        CInterfacePtr<IVeskDnsResolver> resolver;
        EXPECT_EQ(network->CreateVeskDnsResolver(Str("dns"), nullptr, Str(url), &none, resolver.put()), 0);
        // The resolver is asked for the plug-in it holds, so a module that did not load is
        // reported here with its URL and not later as a wrong answer.
        CInterfaceQIPtr<IObjectHolder> holder(resolver.get());
        CInterfacePtr<IVeskDnsResolver> plugin;
        EXPECT_TRUE(holder && holder->Get(HOLDER_RESOLVER_PLUGIN, 0, IID_IVeskDnsResolver,
                                          reinterpret_cast<void**>(plugin.put())) == S_OK)
            << url << ": the plug-in is loaded";
        return resolver;
    }
    // Runs one look-up to its end. The operation is bound to the frame, so its completion comes to
    // lookups, and the local op keeps it alive while Of compares pointers. The family names the
    // kind of address wanted, not the kind of server asked.
    Completion Resolve(IVeskDnsResolver* resolver, const std::string& name, uint32_t family) {
        CInterfacePtr<IVeskNetIoOperation> op;
        EXPECT_EQ(network->CreateVeskIoOperation(frame.get(), family, 0, IID_IVeskNetIoOperation,
                                                 reinterpret_cast<void**>(op.put())),
                  0);
        EXPECT_EQ(op->SetHost(Str(name), 0), 0);
        EXPECT_EQ(resolver->Commit(op.get(), family), 0) << name;
        auto done = lookups->Of(op.get());
        // After a timeout the caller gets a default Completion, whose error is 0 like that of a
        // success; this check is what marks the look-up as failed.
        EXPECT_EQ(done.size(), 1u) << name << ": one completion";
        return done.empty() ? Completion{} : done.front();
    }

    dnstest::Dnsmasq dnsmasq;
    CInterfacePtr<CLookups> lookups;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrin> frame;
};

TEST_F(EndToEnd, NamesResolveOverUdpAndTcp) {
    struct Case {
        const char* name;
        uint32_t family;
        uint32_t error;
        std::vector<std::string> addresses;
        const char* canonical;
    };
    // alias.test must come back under the name it points to, a.test. x.test ends with error 3, the
    // DNS response code for a name that does not exist, and its canonical name is not compared.
    const Case cases[] = {
        {"a.test", VESK_AF_INET, 0, {"127.0.0.7"}, "a.test"},
        {"a.test", VESK_AF_INET6, 0, {"::7"}, "a.test"},
        {"alias.test", VESK_AF_INET, 0, {"127.0.0.7"}, "a.test"},
        {"x.test", VESK_AF_INET, 3, {}, ""},
    };
    for (const char* scheme : {"tcp", "udp"}) {
        auto resolver = Resolver(Url(scheme, "127.0.0.1"));
        for (const Case& c : cases) {
            const Completion done = Resolve(resolver.get(), c.name, c.family);
            const std::string label = std::string(scheme) + " " + c.name + "/" + std::to_string(c.family);
            EXPECT_EQ(done.error, c.error) << label;
            EXPECT_EQ(done.addresses, c.addresses) << label;
            if (c.error == 0) {
                EXPECT_EQ(done.name, c.canonical) << label;
            }
        }
        if (std::string_view(scheme) != "udp") continue;
        // Asked again of the same resolver: the error is remembered, and a TTL of 300 put a.test into the
        // zone; neither reaches the server again.
        const size_t xQueries = dnsmasq.Queries("query[A] x.test");
        // Both names were asked for in the loop above, so the counts are not zero; what matters is
        // that they stay the same over the next two look-ups.
        const size_t aQueries = dnsmasq.Queries("query[A] a.test");
        EXPECT_NE(Resolve(resolver.get(), "x.test", VESK_AF_INET).error, 0u);
        EXPECT_EQ(Resolve(resolver.get(), "a.test", VESK_AF_INET).addresses,
                  std::vector<std::string>{"127.0.0.7"});
        // Gives a stray query time to reach the server and be counted; without the pause the
        // comparison could pass too early.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(dnsmasq.Queries("query[A] x.test"), xQueries) << "no second query for x.test";
        EXPECT_EQ(dnsmasq.Queries("query[A] a.test"), aQueries) << "a zone hit for a.test";
    }
}

TEST_F(EndToEnd, OneDualStackSocketAsksBothFamiliesOfServers) {
    auto resolver = Resolver(Url("udp", "[::1|127.0.0.1]"));
    const Completion four = Resolve(resolver.get(), "a.test", VESK_AF_INET);
    const Completion six = Resolve(resolver.get(), "alias.test", VESK_AF_INET6);
    EXPECT_EQ(four.addresses, std::vector<std::string>{"127.0.0.7"});
    EXPECT_EQ(six.addresses, std::vector<std::string>{"::7"});
    EXPECT_EQ(six.name, "a.test");
}

TEST_F(EndToEnd, TheSystemsServersFromAnInjectedResolvConf) {
    // Written before the resolver is made, so that the "*" in its URL finds this file's server.
    // The file names no port; the URL supplies it.
    dnstest::ScopedResolvConf conf;
    conf.Write("nameserver 127.0.0.1\n");
    auto resolver = Resolver("udp://*:" + std::to_string(dnsmasq.port));
    EXPECT_EQ(Resolve(resolver.get(), "a.test", VESK_AF_INET).addresses,
              std::vector<std::string>{"127.0.0.7"});
}

TEST_F(EndToEnd, ATruncatedReplyIsNeverTakenForAMissingName) {
    // 100 addresses do not fit one UDP reply: what comes back is cut short.
    auto handler = Make<dns::CVNetUdpDnsHandler>(Url("udp", "127.0.0.1"));
    // 100 A records of 16 bytes, with compressed names, take 1600 bytes, well over the 512 of a
    // plain UDP reply.
    auto data = dnstest::MakeHostInfo("big.test", VESK_AF_INET, 0x0B16);
    ASSERT_EQ(handler->Commit(data.get(), COMMIT_FIRST_SERVER), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return dnsmasq.Queries("query[A] big.test") >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // No answer at all passes too, and so does a partial list. What fails is an error or an empty
    // list, which the requester would take for a name without addresses.
    for (const auto& answer : sink->Answers()) {
        EXPECT_EQ(answer.error, 0u) << "never NONAME";
        EXPECT_FALSE(answer.addresses.empty());
    }
}

// Look-ups from many threads at once while answers arrive: each completes exactly once (run under TSan for
// races and lock order).
TEST_F(EndToEnd, ManyThreadsCommitWhileAnswersArrive) {
    auto handler = Make<dns::CVNetUdpDnsHandler>(Url("udp", "127.0.0.1"));
    constexpr int kThreads = 8;
    constexpr int kEach = 125;
    // Holds all 1000 requests until the end, so the object pointers in the answers stay
    // comparable.
    std::vector<CInterfacePtr<dnstest::FakeHostInfo>> data(kThreads * kEach);
    for (int i = 0; i < kThreads * kEach; ++i)
        data[i] = dnstest::MakeHostInfo("q" + std::to_string(i) + ".bench.test", VESK_AF_INET,
                                        static_cast<uint16_t>(i + 1));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. Thread 3, for example,
        // commits 375 to 499; the ranges do not overlap, and the ids i + 1 run from 1 to 1000
        // without a repeat.
        threads.emplace_back([&, t] {
            for (int i = t * kEach; i < (t + 1) * kEach; ++i)
                handler->Commit(data[i].get(), COMMIT_FIRST_SERVER);
        });
    }
    for (auto& t : threads) t.join();
    // Datagrams lost on a loaded machine are asked again, as the requester would.
    for (int round = 0; round < 20 && sink->Answers().size() < data.size(); ++round) {
        if (WaitUntil([&] { return sink->Answers().size() >= data.size(); }, std::chrono::seconds(2))) break;
        std::vector<bool> seen(data.size() + 1);
        for (const auto& a : sink->Answers()) {
            for (size_t i = 0; i < data.size(); ++i) {
                // The cast goes through IDnsHostInfo to reach the same IUnknown address that the
                // answers carry.
                if (a.object == static_cast<IUnknown*>(static_cast<IDnsHostInfo*>(data[i].get())))
                    seen[i] = true;
            }
        }
        for (size_t i = 0; i < data.size(); ++i) {
            // Requests with an answer are left alone: committing one again would file it anew and
            // could bring a second answer.
            if (!seen[i]) handler->Commit(data[i].get(), COMMIT_EVERY_SERVER);
        }
    }
    const auto answers = sink->Answers();
    ASSERT_EQ(answers.size(), data.size());
    std::map<IUnknown*, int> count;
    for (const auto& a : answers) {
        ++count[a.object];
        EXPECT_EQ(a.addresses, std::vector<std::string>{"127.0.0.9"});
    }
    // Together with the 1000 answers asserted above, 1000 different objects mean one answer each;
    // a double and a loss would give 1000 answers but 999 objects.
    EXPECT_EQ(count.size(), data.size()) << "every look-up exactly once";
}

}  // namespace
