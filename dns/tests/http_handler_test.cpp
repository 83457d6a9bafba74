// The HTTP handler against a scripted HTTP DNS service (python3) on loopback: request paths, reply bodies,
// links kept, dropped and closed, a new server list, and a name resolved end to end through the socket
// plug-in's default resolver.
#include "http_handler.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "handler_host.h"
#include "script_peer.h"
#include "tavrin/sdk/frame_thread_start.h"
#include "tavrin/sdk/out_param.h"

namespace {

using dns::CVNetHttpxDnsHandler;
using dnstest::ScriptPeer;
using dnstest::Str;
using dnstest::WaitUntil;
using Strings = std::vector<std::string>;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPeerSeconds = "120";

// A DoH service on address; port 0 picks one.
struct DohService {
    // Start launches the script with the address and wanted port as arguments, and the port
    // actually used is read back from its "PORT " line. If the script does not start or no such
    // line comes, port stays 0, so each test asserts on it before going on.
    explicit DohService(const char* address = "127.0.0.1", uint16_t wanted = 0) {
        started = peer.Start({kPython, DOH_PEER, kPeerSeconds, address, std::to_string(wanted)});
        const std::string text = started ? peer.First("PORT ") : "";
        port = text.empty() ? 0 : static_cast<uint16_t>(std::stoi(text));
    }
    // The client port and target of each request seen so far.
    std::vector<std::pair<std::string, std::string>> Requests() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const std::string& line : peer.With("SEEN ")) {
            // A line reads "SEEN <client port> <target> ...", and "SEEN " is 5 characters long.
            // For "SEEN 40000 /q?dn=x ..." the first search stops at 10, giving "40000", and the
            // second search starts at 11 and ends the target.
            const size_t port = line.find(' ', 5);
            const size_t target = line.find(' ', port + 1);
            out.emplace_back(line.substr(5, port - 5), line.substr(port + 1, target - port - 1));
        }
        return out;
    }
    // Requests that came over one connection share a client port and collapse to one entry, so the
    // size of the set tells how many connections carried requests.
    std::set<std::string> ClientPorts() {
        std::set<std::string> ports;
        for (const auto& [client, target] : Requests()) ports.insert(client);
        return ports;
    }
    ScriptPeer peer;
    bool started = false;
    uint16_t port = 0;
};

class HttpHandler : public dnstest::HandlerHost {
protected:
    std::string Url(const DohService& service, const std::string& path = "") {
        return "http://127.0.0.1:" + std::to_string(service.port) + path;
    }
    // The caller keeps the returned object when it wants to compare it with the one in the answer.
    // Commit's result is checked here, with expected naming the refusal where one is wanted.
    CInterfacePtr<dnstest::FakeHostInfo> Lookup(CVNetHttpxDnsHandler* handler, const char* name, uint16_t id,
                                                uint32_t family = VESK_AF_INET, HRESULT expected = S_OK) {
        auto data = dnstest::MakeHostInfo(name, family, id);
        EXPECT_EQ(handler->Commit(data.get(), COMMIT_FIRST_SERVER), expected) << name;
        return data;
    }
    // True once the service has seen n requests: a look-up committed on a link being made goes out when
    // the connect completes.
    static bool Asked(DohService& service, size_t n) { return service.peer.WaitFor("SEEN ", n); }
};

TEST_F(HttpHandler, TheDefaultPatternAsksWithTheNameAndTheLinksLocalAddress) {
    DohService service;
    ASSERT_NE(service.port, 0) << "python3 DoH peer";
    auto handler = Make<CVNetHttpxDnsHandler>(Url(service));
    ASSERT_TRUE(handler);
    auto data = Lookup(handler.get(), "a.b", 1);
    ASSERT_TRUE(service.peer.WaitFor("SEEN "));
    // The name goes out with a closing dot, and ip carries the loopback address the link itself is
    // bound to.
    EXPECT_EQ(service.Requests()[0].second, "/d?dn=a.b.&ip=127.0.0.1&ttl=1");
    const std::string seen = service.peer.With("SEEN ")[0];
    EXPECT_NE(seen.find("Connection: Keep-Alive"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Host: 127.0.0.1:" + std::to_string(service.port)), std::string::npos) << seen;
}

TEST_F(HttpHandler, ReplyBodiesOnOneKeptLink) {
    struct Case {
        const char* name;
        uint32_t family;
        uint64_t error;
        Strings addresses;
        // One byte wide, like the expected values: a lifetime of 300 has to be held at 255, not
        // wrapped to 44.
        uint8_t ttl;
    };
    const Case cases[] = {
        {"text.test", VESK_AF_INET, 0, {"1.2.3.4", "5.6.7.8"}, 60},
        {"plain.test", VESK_AF_INET, 0, {"1.2.3.4"}, 20},
        {"json.test", VESK_AF_INET, 0, {"1.2.3.4", "5.6.7.8"}, 255},  // ttl 300
        {"zero.test", VESK_AF_INET, 0, {"1.2.3.4"}, 1},
        {"charset.test", VESK_AF_INET, 0, {"9.8.7.6"}, 30},  // the text form despite the parameter
        {"mixed.test", VESK_AF_INET, 0, {"1.2.3.4"}, 20},    // junk, ::1 and 1.2.3.4.5 are left out
        {"junk.test", VESK_AF_INET, VESK_E_NONAME, {}, 0},
        {"six.test", VESK_AF_INET6, 0, {"::1"}, 30},
        {"six.test", VESK_AF_INET, 0, {"127.0.0.1"}, 30},
    };
    DohService service;
    ASSERT_NE(service.port, 0) << "python3 DoH peer";
    auto handler = Make<CVNetHttpxDnsHandler>(Url(service, "/q?dn=[host]&af=[af]"));
    uint16_t id = 100;
    for (const Case& c : cases) {
        // Each case brings exactly one request and one answer, the failing name included, so the
        // answer count before the look-up also gives the request number to wait for. Running the
        // cases one after another keeps back() the answer of the current case.
        const size_t before = sink->Answers().size();
        auto data = Lookup(handler.get(), c.name, ++id, c.family);
        ASSERT_TRUE(Asked(service, before + 1)) << c.name;
        ASSERT_TRUE(WaitAnswers(before + 1)) << c.name;
        const dnstest::Answer answer = sink->Answers().back();
        EXPECT_EQ(answer.error, c.error) << c.name;
        EXPECT_EQ(answer.addresses, c.addresses) << c.name;
        EXPECT_EQ(answer.ttl, c.ttl) << c.name;
        // data is still held here, so its address cannot have been reused by another object and
        // comparing the pointers proves the answer belongs to this look-up.
        EXPECT_EQ(answer.object, data.get()) << c.name;
    }
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].second, "/q?dn=text.test&af=4");
    // Index 7 is the first six.test row, the one asked with VESK_AF_INET6; the row after it asks
    // for the same name with the IPv4 family.
    EXPECT_EQ(requests[7].second, "/q?dn=six.test&af=6");
    EXPECT_EQ(service.ClientPorts().size(), 1u) << "keep-alive: one link served every name";
    EXPECT_EQ(handler->ConnectsStarted(), 1u);
    // junk.test counts as finished too: it was answered with an error rather than left waiting.
    EXPECT_EQ(handler->PendingCount(), 0u);
}

TEST_F(HttpHandler, ErrorStatusesBadBodiesAndCloseDropTheLink) {
    struct Case {
        const char* name;
        bool answered;
    };
    // Each runs on a link made for it; the link is gone afterwards, and a failed look-up stays pending.
    const Case cases[] = {{"missing.test", false}, {"badjson.test", false}, {"close.test", true}};
    DohService service;
    ASSERT_NE(service.port, 0) << "python3 DoH peer";
    auto handler = Make<CVNetHttpxDnsHandler>(Url(service, "/q?dn=[host]"));
    uint16_t id = 200;
    size_t answers = 0;
    size_t closed = 0;
    for (const Case& c : cases) {
        auto data = Lookup(handler.get(), c.name, ++id);
        // The ids start at 201, so id - 200 is the number of requests expected so far: 1, 2, then
        // 3.
        ASSERT_TRUE(Asked(service, id - 200)) << c.name;
        ASSERT_TRUE(service.peer.WaitFor("CLOSED ", ++closed)) << c.name << ": the link is closed";
        // The service's CLOSED line and the handler's own link count change in different
        // processes, so seeing the first says nothing certain about the second; the count is
        // polled.
        EXPECT_TRUE(WaitUntil([&] { return handler->LinkCount() == 0; })) << c.name;
        if (c.answered) {
            EXPECT_TRUE(WaitAnswers(++answers)) << c.name;
        }
        EXPECT_EQ(sink->Answers().size(), answers) << c.name;
        // Look-ups made less look-ups answered. After missing.test this is 1 + 201 - 201 - 0 = 1,
        // after badjson.test 2, and after close.test 1 + 203 - 201 - 1 = 2, because the two failed
        // ones are still held.
        EXPECT_EQ(handler->PendingCount(), 1 + id - 201 - answers) << c.name;
    }
    EXPECT_EQ(sink->Answers().back().addresses, Strings{"1.2.3.4"});
    EXPECT_EQ(sink->Answers().back().ttl, 7);
    EXPECT_EQ(service.ClientPorts().size(), std::size(cases)) << "a new connection for each";
}

TEST_F(HttpHandler, FamiliesTheModeRefusesAndNoServer) {
    DohService service;
    ASSERT_NE(service.port, 0) << "python3 DoH peer";
    {
        // Without "[af]" only IPv4 look-ups are served.
        auto handler = Make<CVNetHttpxDnsHandler>(Url(service, "/q?dn=[host]"));
        // The returned object is dropped at once; a refused look-up must not be kept, which the
        // pending count below confirms.
        Lookup(handler.get(), "six.test", 1, VESK_AF_INET6, E_NOTIMPL);
        EXPECT_EQ(handler->Commit(nullptr, 0), E_INVALIDARG);
        EXPECT_EQ(handler->PendingCount(), 0u);
    }
    {
        // No list and an empty dns_http_server: made, but nothing is ever asked.
        auto handler = Make<CVNetHttpxDnsHandler>("http://*");
        ASSERT_TRUE(handler);
        Lookup(handler.get(), "plain.test", 2, VESK_AF_INET, E_NOTIMPL);
        EXPECT_EQ(handler->ConnectsStarted(), 0u);
        EXPECT_EQ(handler->PendingCount(), 0u);
    }
    // A request sent by mistake would need a moment to reach the script, so an immediate check
    // could pass too early. The pause covers both handlers above.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(service.Requests().empty());
}

TEST_F(HttpHandler, ANewServerListClosesTheOldLinks) {
    DohService before;
    ASSERT_NE(before.port, 0) << "python3 DoH peer";
    // The entries of a server list are bare addresses and the port stays the one in the URL
    // pattern, so the second service has to listen on the same port number at another loopback
    // address.
    DohService after("127.0.0.2", before.port);
    ASSERT_NE(after.port, 0) << "127.0.0.2 at the first service's port";
    auto handler = Make<CVNetHttpxDnsHandler>(Url(before, "/q?dn=[host]"));
    auto a = Lookup(handler.get(), "plain.test", 1);
    ASSERT_TRUE(WaitAnswers(1));
    ASSERT_EQ(handler->LinkCount(), 1u);

    // The array holds one element only because C++ has no empty arrays; the count of 0 is what
    // makes the call invalid. A refused list must leave the existing link alone.
    const tagSTRING none[] = {Str("")};
    EXPECT_EQ(handler->SetDnsServer(Str(""), none, 0), E_INVALIDARG);
    EXPECT_EQ(handler->LinkCount(), 1u);
    // Only the numeric address is expected to survive into the list; the host name is left out.
    const tagSTRING other[] = {Str("doh.example"), Str("127.0.0.2")};
    EXPECT_EQ(handler->SetDnsServer(Str(""), other, 2), S_OK);
    EXPECT_EQ(handler->ServerList(), Strings{"127.0.0.2"});
    // The handler forgets the link before SetDnsServer returns, so this needs no waiting, while
    // the service notices the closed connection a little later.
    EXPECT_EQ(handler->LinkCount(), 0u);
    EXPECT_TRUE(before.peer.WaitFor("CLOSED ")) << "the old link is closed, not only forgotten";
    auto b = Lookup(handler.get(), "text.test", 2);
    ASSERT_TRUE(WaitAnswers(2));
    EXPECT_EQ(sink->Answers()[1].addresses, (Strings{"1.2.3.4", "5.6.7.8"}));
    // One request at each service: the second look-up went to the new address and nothing was sent
    // again to the old one.
    EXPECT_EQ(before.Requests().size(), 1u);
    EXPECT_EQ(after.Requests().size(), 1u);
}

TEST_F(HttpHandler, MessageSevenWithASetIsAnEventNotARequestForAnOperation) {
    DohService service;
    ASSERT_NE(service.port, 0) << "python3 DoH peer";
    auto handler = Make<CVNetHttpxDnsHandler>(Url(service, "/q?dn=[host]"));
    CVNetHttpxDnsHandler* events = handler.get();
    CInterfacePtr<IKeyvalSetter> event(vesksdk::CKeyvalSetter::New(), false);
    vesksdk::SetKeyvalString(event.get(), ";dattype", "client/ssl.cert.verify");
    // The slot works both ways: filled, it brings an event's set in; empty, it asks for an
    // operation to be put there. The same message is sent once in each form.
    IUnknown* slot = event.get();
    EXPECT_EQ(events->OnMessage(MSG_REQUEST, 0, 0, &slot), E_NOTIMPL);
    EXPECT_EQ(slot, event.get()) << "no operation written over the event's set";
    IUnknown* empty = nullptr;
    ASSERT_EQ(events->OnMessage(MSG_REQUEST, 0, 0, &empty), S_OK);
    CInterfacePtr<IUnknown> made(empty, false);
    CInterfaceQIPtr<IVeskIoOperation> op(made.get());
    EXPECT_TRUE(op) << "an empty slot gets an operation";
}

// Keeps the completions of the test's frame.
class CDone final : public vesksdk::CComObject<CDone, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Keeps lparam2, which the test compares with IO_CONNECT, together with the operation's
    // completion code. Anything that is not a completion carrying an operation is turned down with
    // E_NOTIMPL and leaves no record.
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        if (message != MSG_IOCOMPLETE || object == nullptr || *object == nullptr) return E_NOTIMPL;
        CInterfaceQIPtr<IVeskIoOperation> op(*object);
        if (!op) return E_NOTIMPL;
        uint32_t code = 0;
        op->GetCompletedResult(&code, nullptr, nullptr);
        std::lock_guard<std::mutex> hold(m_lock);
        m_done.emplace_back(lparam2, code);
        return S_OK;
    }
    // Returns a copy made under the lock, so the caller can poll and read it while further
    // completions arrive.
    std::vector<std::pair<uint64_t, uint32_t>> Done() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_done;
    }

private:
    // Guards m_done between the thread that delivers messages and the test that polls.
    std::mutex m_lock;
    std::vector<std::pair<uint64_t, uint32_t>> m_done;
};

class DohEndToEnd : public dnstest::HandlerHost {
protected:
    // The order matters: the service must be running first because its port is part of the
    // setting, and the setting must be in hostSettings before the base SetUp runs.
    void SetUp() override {
        ASSERT_TRUE(service.started && service.port != 0) << "python3 DoH peer";
        resolverOutlivesTest = true;
        hostSettings.emplace_back(
            "telvor_dns_url", "http://127.0.0.1:" + std::to_string(service.port) + "/d?dn=[host]&af=[af]");
        // An ASSERT inside the base SetUp returns only from that function; the wrapper makes this
        // one stop as well.
        ASSERT_NO_FATAL_FAILURE(HandlerHost::SetUp());
        std::filesystem::copy_file(DNS_MODULE_PATH, root / "sysroot/program/dns.so");
    }
    // As a member it is constructed before SetUp and lives on through TearDown.
    DohService service;
};

TEST_F(DohEndToEnd, AConnectByNameReachesTheAddressTheServiceGave) {
    // The target listens on an address of its own, so an accepted connection shows that the name
    // was resolved to exactly this address.
    dnstest::TcpPeer target("127.0.0.5");
    ASSERT_NE(target.port, 0);
    auto done = tavrin_test::Make<CDone, IVeskMessageEvents>();
    CInterfacePtr<ITavrinThread> thread;
    ASSERT_EQ(vesksdk::StartFrameThread(manager, ENGINE_COMPLETION_PORT, done.get(), thread.put()), 0);
    CInterfacePtr<ITavrin> frame;
    ASSERT_EQ(thread->CreateTavrin(done.get(), 8, frame.put()), 0);
    CInterfacePtr<IVeskTcpSocket> socket;
    ASSERT_EQ(network->CreateVeskTcpSocket(socket.put()), 0);
    ASSERT_EQ(socket->Open(thread.get(), VESK_AF_INET, VESK_SOCK_STREAM, VESK_IPPROTO_TCP), 0);
    CInterfacePtr<IVeskIoOperation> op;
    ASSERT_EQ(network->CreateVeskIoOperation(frame.get(), VESK_AF_INET, 0, IID_IVeskIoOperation,
                                             vesksdk::PutVoid(op)),
              0);
    const HRESULT hr = socket->Connect(Str("e2e.test"), target.port, 0, op.get(), 20000);
    // Both results are taken as a good start; the outcome itself is read from the completion
    // below.
    EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
    EXPECT_EQ(target.Accept(30000), 1) << "127.0.0.5 was reached";
    // The peer can accept before the completion is delivered to done, so it is waited for
    // separately.
    EXPECT_TRUE(WaitUntil([&] { return !done->Done().empty(); }));
    const auto completions = done->Done();
    ASSERT_FALSE(completions.empty());
    EXPECT_EQ(completions[0], std::make_pair(uint64_t{IO_CONNECT}, uint32_t{0}));
    // at() throws when no request came, where an index would read past the end.
    EXPECT_EQ(service.Requests().at(0).second, "/d?dn=e2e.test&af=4");
    socket->Close(0);
    frame->Shutdown();
}

}  // namespace
