// The proxy context and the device behaviour the three handlers share, over a fake inner socket, the real
// TCP socket and the real HTTP socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <sstream>
#include <thread>

#include "proxy_host.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/string_setter.h"
#include "vnet_proxy_http_handler.h"

namespace {

using namespace proxy_test;

// The log test puts this value into an account and later searches the log for it, so it has to be
// a string that no ordinary log line contains.
constexpr const char* kPassword = "pw-7f3a9c";

// Builds the params object that carries the account under the ";account" key. An empty string
// leaves the key unset, so the handler still gets a non-null params object, which is a different
// input from the nullptr other tests pass.
CInterfacePtr<IKeyvalSetter> Account(const std::string& account) {
    CInterfacePtr<IKeyvalSetter> params(vesksdk::CKeyvalSetter::New(), false);
    if (!account.empty()) vesksdk::SetKeyvalString(params.get(), ";account", account);
    return params;
}

// The empty fixture gives these tests their own suite name on top of ProxyHost. It shares its name
// with the struct the handlers store, which is why the tests write proxy::ProxyContext when they
// mean the stored values.
class ProxyContext : public ProxyHost {};

// Each row gets a fresh handler, so a refused call can be checked against the untouched initial
// state. An empty method picks a default: ftp takes "OPEN" without an account and "USER" with one,
// http takes "Basic". Socks accepts any text here and keeps none of it.
TEST_F(ProxyContext, SetProxyContextTable) {
    struct Case {
        const char* protocol;
        const char* host;
        // Wider than a real port so that out-of-range values reach the call unchanged. 65536 + 80
        // would look like a valid port 80 if it were cut to 16 bits before the range check.
        uint32_t port;
        const char* method;
        // A std::string rather than a C string, because one row holds a NUL between "u" and "p"
        // and needs its length of 3 kept.
        std::string account;
        HRESULT result;
        // Compared on success alone; rows that expect an error leave it empty.
        const char* stored;  // method kept
    } cases[] = {
        {"ftp", "proxy", 21, "", "", 0, "OPEN"},
        {"ftp", "proxy", 21, "", "u:p", 0, "USER"},
        {"ftp", "proxy", 21, "", "u", 0, "USER"},
        {"ftp", "proxy", 21, "USER", "", E_INVALIDARG, ""},
        {"ftp", "proxy", 21, "SITE", "", 0, "SITE"},
        {"ftp", "proxy", 21, "user", "u:p", E_INVALIDARG, ""},
        {"ftp", "proxy", 21, "SITEX", "u:p", E_INVALIDARG, ""},
        {"http", "proxy", 8080, "", "u:p", 0, "Basic"},
        {"http", "proxy", 8080, "Digest", "u:p", 0, "Digest"},
        {"http", "proxy", 8080, "Bas", "", E_NOTIMPL, ""},
        {"http", "proxy", 8080, "NTLM", "", E_NOTIMPL, ""},
        {"socks", "proxy", 1080, "anything", "u:p", 0, ""},
        {"socks", "proxy", 0, "", "", E_INVALIDARG, ""},
        {"socks", "proxy", 70000, "", "", E_INVALIDARG, ""},  // would be port 4464 in 16 bits
        {"http", "proxy", 65536 + 80, "", "", E_INVALIDARG, ""},
        {"socks", "proxy", 65535, "", "", 0, ""},
        {"http", "proxy", 8080, "", "u:p\r\nX: y", E_INVALIDARG, ""},
        {"ftp", "proxy", 21, "", std::string("u\0p", 3), E_INVALIDARG, ""},
        {"ftp", "pro\nxy", 21, "", "", E_INVALIDARG, ""},
        {"http", "proxy", 8080, "Basic\r", "", E_INVALIDARG, ""},
    };
    auto fake = NewFake();
    auto tcp = NewTcp();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + c.method + " [" + c.account + "] " +
                     std::to_string(c.port));
        const bool socks = std::string(c.protocol) == "socks";
        CInterfacePtr<IVeskProxySocket> handler;
        // The casts give both arms of the conditional a common type, IUnknown*. Socks rows run
        // over the real TCP socket, the others over the fake.
        ASSERT_EQ(
            CreateHere(c.protocol, socks ? static_cast<IUnknown*>(tcp.get()) : static_cast<INet*>(fake.get()),
                       &handler),
            0);
        auto params = Account(c.account);
        EXPECT_EQ(handler->SetProxyContext(Str(c.host), c.port, Str(c.method), params.get()), c.result);
        // Read before the result is examined, because refused rows are checked as well: a bad
        // method or account must not leave the host or port of the same call behind.
        const proxy::ProxyContext stored = Inside(handler.get())->ContextForTest();
        if (c.result != 0) {
            EXPECT_TRUE(stored.host.empty() && stored.port == 0 && stored.method.empty()) << "nothing stored";
            continue;
        }
        EXPECT_EQ(stored.method, c.stored);
        EXPECT_EQ(stored.host, c.host);
        EXPECT_EQ(stored.port, c.port);
        EXPECT_EQ(stored.account, c.account);
    }
    // The FTP account splits at its first ":".
    CInterfacePtr<IVeskProxySocket> ftp = OverFake("ftp", fake.get());
    // "u:p:q" becomes user "u" and password "p:q", so a password may contain colons but a user
    // name can't. The temporary from Account lives until the end of the statement, which keeps the
    // raw pointer valid during the call.
    ASSERT_EQ(ftp->SetProxyContext(Str("p"), 21, Str(""), Account("u:p:q").get()), 0);
    EXPECT_EQ(Inside(ftp.get())->ContextForTest().user, "u");
    EXPECT_EQ(Inside(ftp.get())->ContextForTest().password, "p:q");
}

TEST_F(ProxyContext, NothingChangesOnceTheDialogueBegan) {
    auto fake = NewFake();
    CInterfacePtr<IVeskProxySocket> handler = OverFake("http", fake.get());
    ASSERT_EQ(handler->SetProxyContext(Str("first"), 3128, Str(""), nullptr), 0);
    Inside(handler.get())->SetStateForTest(proxy::kStateDialogue);
    // The late call answers 1, which is not an error code, so a caller that looks for failures
    // alone won't notice that its values were ignored.
    EXPECT_EQ(handler->SetProxyContext(Str("second"), 8080, Str("Digest"), nullptr), 1);
    EXPECT_EQ(Inside(handler.get())->ContextForTest().host, "first");
    // "Basic" is the default chosen by the first call's empty method; "Digest" from the second
    // call must not replace it.
    EXPECT_EQ(Inside(handler.get())->ContextForTest().method, "Basic");
}

// The call line shows the params pointer; the account never reaches the log.
TEST_F(ProxyContext, LogShowsParamsPointerNeverTheAccount) {
    // A fatal assertion inside a helper leaves just that helper. The wrapper ends the test here
    // too, so the later checks don't run against a log that was never switched on.
    ASSERT_NO_FATAL_FAILURE(TraceModule("proxy"));
    auto fake = NewFake();
    for (const char* protocol : {"ftp/1.0", "http/1.1"}) {
        CInterfacePtr<IUnknown> made;
        ASSERT_EQ(Create(protocol, static_cast<INet*>(fake.get()), &made), 0);
        CInterfaceQIPtr<IVeskProxySocket> handler(made.get());
        auto params = Account(std::string("alice:") + kPassword);
        ASSERT_EQ(handler->SetProxyContext(Str("127.0.0.1"), 3128, Str(""), params.get()), 0);
        std::ostringstream pointer;
        // The address differs from run to run, so the expected text is built with the same Ptr
        // formatter from the live object.
        pointer << "params=" << vesksdk::Ptr(params.get());
        // "Method=" stays empty although a default gets stored: the line shows the arguments as
        // passed. Finding it also proves that logging works, without which the two negative checks
        // below would pass on an empty log.
        EXPECT_TRUE(LogHolds("SetProxyContext: host=127.0.0.1, port=3128, Method=, " + pointer.str()));
    }
    EXPECT_FALSE(LogHolds(kPassword));
    // The user name is searched for separately, since a line could leak one half of the account
    // without the other.
    EXPECT_FALSE(LogHolds("alice"));
}

TEST_F(ProxyContext, GetIsOpenedAndOpen) {
    auto fake = NewFake();
    CInterfacePtr<IVeskProxySocket> handler = OverFake("http", fake.get());
    CInterfacePtr<ITavrinThread> got;
    // Before the first Open the handler has no thread to hand out, which is reported differently
    // from a bad argument. The same call succeeds further down, once the handler is open.
    EXPECT_EQ(handler->Get(HOLDER_THREAD, 0, IID_ITavrinThread, vesksdk::PutVoid(got)), E_ACCESSDENIED);
    EXPECT_EQ(handler->Open(nullptr, 2, 1, 6), E_INVALIDARG);

    auto kind = tavrin_test::Make<vesksdk::CStringSetter, IStringSetter>();
    // IsOpened answers 1 for closed and 0 for open, the reverse of a boolean. The name of the
    // inner socket is filled in even while the handler is closed.
    EXPECT_EQ(handler->IsOpened(kind.get()), 1);
    EXPECT_EQ(tavrin_test::TextOf(kind.get()), kFakeKind);

    // No proxy yet: the caller's family stays. A literal proxy address decides it.
    ASSERT_EQ(handler->Open(thread.get(), 2, 1, 6), 0);
    EXPECT_EQ(fake->openFamily.load(), 2);
    // Opening twice is harmless and answers 1; the handler stays open, as the next check shows.
    EXPECT_EQ(handler->Open(thread.get(), 2, 1, 6), 1);
    EXPECT_EQ(handler->IsOpened(nullptr), 0);
    // The family is settled during Open, so the handler is closed and opened again for a new proxy
    // address to take effect.
    ASSERT_EQ(handler->Close(0), 0);
    ASSERT_EQ(handler->SetProxyContext(Str("::1"), 3128, Str(""), nullptr), 0);
    ASSERT_EQ(handler->Open(thread.get(), 2, 1, 6), 0);
    // The caller asked for 2 (IPv4), but "::1" turned it into 23, the IPv6 value used by this
    // interface.
    EXPECT_EQ(fake->openFamily.load(), 23);
    ASSERT_EQ(handler->Close(0), 0);
    ASSERT_EQ(handler->SetProxyContext(Str("127.0.0.1"), 3128, Str(""), nullptr), 0);
    // The opposite direction: the caller asks for 23 and the IPv4 literal brings it back to 2.
    ASSERT_EQ(handler->Open(thread.get(), 23, 1, 6), 0);
    EXPECT_EQ(fake->openFamily.load(), 2);

    EXPECT_EQ(handler->Get(HOLDER_THREAD, 0, IID_ITavrinThread, vesksdk::PutVoid(got)), 0);
    EXPECT_EQ(got.get(), thread.get());
    CInterfacePtr<IVeskProxySocket> self;
    EXPECT_EQ(handler->Get(HOLDER_SELF, 0, IID_IVeskProxySocket, vesksdk::PutVoid(self)), 0);
    EXPECT_EQ(self.get(), handler.get());
    CInterfacePtr<IUnknown> other;
    // At level 0 the handler answers for itself, and it doesn't know this holder kind.
    EXPECT_EQ(handler->Get(HOLDER_FRAME, 0, IID_IUnknown, vesksdk::PutVoid(other)), E_INVALIDARG);
    // A level passes the call down with one level less (the fake answers E_NOTIMPL, not E_INVALIDARG).
    EXPECT_EQ(handler->Get(HOLDER_FRAME, 1, IID_IUnknown, vesksdk::PutVoid(other)), E_NOTIMPL);
    EXPECT_EQ(handler->Get(HOLDER_SELF, 1, IID_IUnknown, vesksdk::PutVoid(other)), E_NOTIMPL);
}

// "::1" as the proxy host opens the real TCP socket as IPv6.
TEST_F(ProxyContext, LiteralProxyHostOpensTheLowerSocketInItsFamily) {
    auto tcp = NewTcp();
    CInterfacePtr<IUnknown> made;
    ASSERT_EQ(Create("socks/5.0", tcp.get(), &made), 0);
    CInterfaceQIPtr<IVeskProxySocket> handler(made.get());
    // The proxy has to be set before Open. Open is then called with family 2, so the 23 read back
    // below can come from nothing but the literal address.
    ASSERT_EQ(handler->SetProxyContext(Str("::1"), 1080, Str(""), nullptr), 0);
    ASSERT_EQ(handler->Open(thread.get(), 2, 1, 6), 0);
    uint32_t af = 0;
    uint16_t port = 0;
    tcp->GetSockAddress(nullptr, nullptr, &port, &af);  // the family is reported even while unbound
    EXPECT_EQ(af, 23u);
    EXPECT_EQ(handler->Close(0), 0);
}

// Unsupported types and a missing thread are refused outright. A handler already in its dialogue
// instead returns 0 and completes the caller's operation with 0, so a waiting caller is released
// and no second dialogue starts.
TEST_F(ProxyContext, AttachRefusesTypesAndCompletesAtOnceWhenBusy) {
    auto fake = NewFake();
    CInterfacePtr<IVeskProxySocket> handler = OverFake("ftp", fake.get());
    EXPECT_EQ(handler->Attach(thread.get(), 1, 0, nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(handler->Attach(nullptr, 0, 0, nullptr, nullptr, nullptr), E_INVALIDARG);
    // The state is forced because no real dialogue runs over the fake here.
    Inside(handler.get())->SetStateForTest(proxy::kStateDialogue);
    auto op = NewOp();
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_CONNECT);  // the caller's own message
    EXPECT_EQ(handler->Attach(thread.get(), 0, 0, nullptr, nullptr, op.get()), 0);
    EXPECT_EQ(Completed(op.get()), 0u);
}

TEST_F(ProxyContext, ConnectNeedsAnOperationAndATcpFace) {
    ASSERT_NO_FATAL_FAILURE(TraceModule("proxy"));
    auto fake = NewFake();
    for (const char* protocol : {"http/1.1", "ftp/1.0"}) {
        SCOPED_TRACE(protocol);
        CInterfacePtr<IUnknown> made;
        ASSERT_EQ(Create(protocol, static_cast<INet*>(fake.get()), &made), 0);
        CInterfaceQIPtr<IVeskTcpSocket> handler(made.get());
        // Without an operation there is nothing to report completion through, so this is refused
        // as a bad argument before the inner socket's abilities matter.
        EXPECT_EQ(handler->Connect(Str("target"), 80, 0, nullptr, 0), E_INVALIDARG);
        auto op = NewOp();
        // With an operation the call gets further and fails because the fake offers no TCP
        // interface to connect through.
        EXPECT_EQ(handler->Connect(Str("target"), 80, 0, op.get(), 0), E_NOTIMPL);
    }
    EXPECT_TRUE(LogHolds(" is not support[tcp.Connect]"));
}

// Over the real HTTP socket: the proxy's listener sees the connection; without tunnel mode the caller's
// operation completes once the TCP connection stands.
TEST_F(ProxyContext, ConnectReachesTheProxyHostAndPort) {
    Stage(HTTP_MODULE, "http.so");
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero from the initialiser, so the system picks a free one. getsockname reads
    // it back and ntohs turns it into the host order that SetProxyContext takes.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const uint16_t port = ntohs(address.sin_port);

    auto tcp = NewTcp();
    CInterfacePtr<IUnknown> made;
    ASSERT_EQ(Create("http/1.1", tcp.get(), &made), 0);
    CInterfaceQIPtr<IVeskProxySocket> proxySocket(made.get());
    // Both pointers are faces of one object: the context and Open go through the proxy face,
    // Connect through the TCP face.
    CInterfaceQIPtr<IVeskTcpSocket> handler(made.get());
    ASSERT_EQ(proxySocket->SetProxyContext(Str("127.0.0.1"), port, Str(""), nullptr), 0);
    ASSERT_EQ(proxySocket->Open(thread.get(), 2, 1, 6), 0);
    auto op = NewOp();
    // The ".invalid" domain is reserved and never resolves, so a successful connection shows that
    // the proxy was dialled and not the target.
    ASSERT_EQ(handler->Connect(Str("target.invalid"), 443, 0, op.get(), 0), 0);
    pollfd p{listener, POLLIN, 0};
    // Bounds the wait to 60 seconds; a bare accept would hang the test if no connection arrived.
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    const int accepted = ::accept(listener, nullptr, nullptr);
    // A non-fatal check, so that the sockets below are still closed when it fails.
    EXPECT_GE(accepted, 0);
    EXPECT_EQ(Completed(op.get()), 0u);
    EXPECT_EQ(proxySocket->Close(0), 0);
    if (accepted >= 0) ::close(accepted);
    ::close(listener);
}

// The counters in the fake show which calls travel down. Close reaches it once per Open, and
// repeated calls on a closed handler answer 1 without touching it.
TEST_F(ProxyContext, CloseDetachAndLastReleaseReachTheWrappedSocketOnce) {
    auto fake = NewFake();
    {
        CInterfacePtr<IVeskProxySocket> handler = OverFake("http", fake.get());
        EXPECT_EQ(handler->Close(0), 1);
        EXPECT_EQ(handler->Detach(0), 1);
        ASSERT_EQ(handler->Open(thread.get(), 2, 1, 6), 0);
        EXPECT_EQ(handler->Close(0), 0);
        EXPECT_EQ(handler->Close(0), 1);
        EXPECT_EQ(handler->IsOpened(nullptr), 1);
        EXPECT_EQ(fake->closes.load(), 1);

        ASSERT_EQ(handler->Open(thread.get(), 2, 1, 6), 0);
        // Level 0 detaches this handler alone: it counts as closed afterwards, but the fake sees
        // neither a close nor a detach.
        EXPECT_EQ(handler->Detach(0), 0);
        EXPECT_EQ(handler->IsOpened(nullptr), 1);
        EXPECT_EQ(fake->closes.load(), 1);
        EXPECT_EQ(fake->detaches.load(), 0);
        ASSERT_EQ(handler->Open(thread.get(), 2, 1, 6), 0);
        // A higher level travels down reduced by one, so the 2 given here arrives at the fake as
        // 1.
        EXPECT_EQ(handler->Detach(2), 0);
        EXPECT_EQ(fake->detaches.load(), 1);
        EXPECT_EQ(fake->detachLevel.load(), 1u);

        // Left open on purpose, so that the end of the scope drops the last reference while the
        // handler is open. That raises the close count from 1 to 2.
        ASSERT_EQ(handler->Open(thread.get(), 2, 1, 6), 0);
    }
    EXPECT_EQ(fake->closes.load(), 2) << "the last Release closes an open handler";

    // Two threads dropping the last two references close it once.
    for (int round = 0; round < 20; ++round) {
        // A new fake per round starts its counter at zero. The rounds repeat because one run may
        // not make the two releases overlap.
        auto shared = NewFake();
        CInterfacePtr<IVeskProxySocket> a = OverFake("ftp", shared.get());
        ASSERT_EQ(a->Open(thread.get(), 2, 1, 6), 0);
        CInterfacePtr<IVeskProxySocket> b(a.get());
        // The second reference is moved into the lambda and dropped on the other thread, while
        // this thread drops the first. The lambda is mutable because it assigns to its capture.
        std::thread other([moved = std::move(b)]() mutable { moved = CInterfacePtr<IVeskProxySocket>(); });
        a = CInterfacePtr<IVeskProxySocket>();
        // The join comes before the count is read, since either thread may be the one that
        // performs the close.
        other.join();
        EXPECT_EQ(shared->closes.load(), 1);
    }
}

TEST_F(ProxyContext, CloneKeepsTheContextWithoutTargetAndClosed) {
    auto fake = NewFake();
    auto tcp = NewTcp();
    for (const char* protocol : {"http", "ftp", "socks/4.a"}) {
        SCOPED_TRACE(protocol);
        const bool socks = std::string(protocol).starts_with("socks");
        CInterfacePtr<IVeskProxySocket> handler;
        ASSERT_EQ(
            CreateHere(protocol, socks ? static_cast<IUnknown*>(tcp.get()) : static_cast<INet*>(fake.get()),
                       &handler),
            0);
        ASSERT_EQ(handler->SetProxyContext(Str("proxy.test"), 3128, Str(""), Account("u:p").get()), 0);
        // The source is open while it is cloned, so the closed state seen on the clone is its own
        // and not copied.
        ASSERT_EQ(handler->Open(thread.get(), 2, 1, 6), 0);
        EXPECT_EQ(handler->Clone(nullptr, IID_IVeskProxySocket, nullptr), E_INVALIDARG);
        CInterfacePtr<IVeskProxySocket> clone;
        ASSERT_EQ(handler->Clone(nullptr, IID_IVeskProxySocket, vesksdk::PutVoid(clone)), 0);
        ASSERT_TRUE(clone);
        EXPECT_NE(clone.get(), handler.get());
        EXPECT_EQ(clone->IsOpened(nullptr), 1);
        const proxy::ProxyContext a = Inside(handler.get())->ContextForTest();
        const proxy::ProxyContext b = Inside(clone.get())->ContextForTest();
        EXPECT_EQ(b.host, a.host);
        EXPECT_EQ(b.port, a.port);
        EXPECT_EQ(b.method, a.method);
        EXPECT_EQ(b.account, "u:p");
        // An empty host and port 0 print as ":0", meaning no target is set.
        EXPECT_EQ(Inside(clone.get())->TargetForTest(), ":0");
        if (socks) {
            auto* made = dynamic_cast<proxy::CVNetSocksHandler*>(clone.get());
            ASSERT_NE(made, nullptr);
            // The version survives cloning: "socks/4.a" has major 4 and minor 10, and 4 * 100 + 10
            // gives 410.
            EXPECT_EQ(made->Major() * 100 + made->Minor(), 410u);
        }
        // The clone has the frame thread of its source.
        CInterfacePtr<ITavrinThread> got;
        // This works although the clone was never opened, unlike on a new handler, where the same
        // request gives E_ACCESSDENIED.
        EXPECT_EQ(clone->Get(HOLDER_THREAD, 0, IID_ITavrinThread, vesksdk::PutVoid(got)), 0);
        // With an existing object, that object's face.
        CInterfacePtr<IVeskProxySocket> same;
        EXPECT_EQ(handler->Clone(handler.get(), IID_IVeskProxySocket, vesksdk::PutVoid(same)), 0);
        EXPECT_EQ(same.get(), handler.get());
        // Returning 0 rather than 1 shows that cloning left the source open.
        EXPECT_EQ(handler->Close(0), 0);
    }
}

// Transmit on a handler whose dialogue is over: the fake inner socket records every write.
TEST_F(ProxyContext, TransmitTable) {
    auto fake = NewFake();
    CInterfacePtr<IVeskProxySocket> handler = OverFake("http", fake.get());
    ASSERT_EQ(handler->Open(thread.get(), 2, 1, 6), 0);
    Inside(handler.get())->SetStateForTest(proxy::kHttpDone);
    CInterfaceQIPtr<IDataTransmit> transmit(handler.get());
    ASSERT_TRUE(transmit);

    auto text = tavrin_test::Make<vesksdk::CStringSetter, IStringSetter>();
    text->Set(Str("xyz"));
    auto empty = tavrin_test::Make<vesksdk::CStringSetter, IStringSetter>();
    auto withData = NewOp();
    auto asIs = NewOp();
    // This operation brings its own four bytes, for the row that passes no data and expects the
    // operation's buffer to be sent as it stands.
    asIs->AllocIoBuffer(0, "kept", 0, 4, 4, nullptr);
    asIs->SetIoBuffer(0, 4, 4);
    // A valid object that is neither a text nor an operation, used to check that an unknown type
    // is refused even with good data.
    auto other = NewFake();
    struct Case {
        IUnknown* object;
        const char* data;
        uint64_t length;
        HRESULT result;
        // Rows build on each other, so their order matters: "abc" grows to "abcxyz" with the text
        // row and to "abcxyz12" with the next operation. A refused row repeats the previous value,
        // which proves that it wrote nothing.
        const char* written;  // everything written so far
    } cases[] = {
        {nullptr, nullptr, 0, 0, ""},
        {nullptr, "abc", 0, E_INVALIDARG, ""},
        {nullptr, "abc", 3, 0, "abc"},
        {text.get(), nullptr, 0, 0, "abcxyz"},
        {empty.get(), nullptr, 0, E_INVALIDARG, "abcxyz"},
        {withData.get(), "12", 0, E_INVALIDARG, "abcxyz"},
        {withData.get(), "12", 2, 0, "abcxyz12"},
        {asIs.get(), nullptr, 0, 0, "abcxyz12kept"},
        {static_cast<INet*>(other.get()), "q", 1, E_INVALIDARG, "abcxyz12kept"},
    };
    for (const Case& c : cases) {
        // A std::string can't be built from a null pointer, and several rows have no data, hence
        // the substitute text.
        SCOPED_TRACE(std::string(c.data != nullptr ? c.data : "(null)") + " " + std::to_string(c.length));
        EXPECT_EQ(transmit->Transmit(c.object, c.data, c.length), c.result);
        EXPECT_EQ(fake->Written(), c.written);
    }
    // While a forwarded request waits for its reply nothing passes.
    Inside(handler.get())->SetStateForTest(proxy::kHttpForwarded);
    // The same arguments succeeded in the table above, so the refusal comes from the state alone.
    EXPECT_EQ(transmit->Transmit(nullptr, "abc", 3), E_ACCESSDENIED);
}

}  // namespace
