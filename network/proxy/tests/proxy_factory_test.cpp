// The proxy module through the network object's loader, the protocol table, inner sockets and faces.
#include "proxy_host.h"
#include "tavrin/sdk/string_setter.h"

namespace {

using namespace proxy_test;

// Checks which handler a protocol text yields, what ends up as its inner socket and which
// interfaces it answers. Create goes through the network object and so through proxy.so, while
// CreateHere and direct calls of proxy::CreateProxySocket use the factory linked into the test.
// Inner modules are staged under their file names before the Create that needs them, and record
// the texts they are asked for. InnerSeen and InnerCalls read that record back, so a test can tell
// what the factory asked without looking inside the handler.
class ProxyFactory : public ProxyHost {};

// Loaded once from the private system root, kept, and asked again without a second load; the inner socket is
// asked from inside the network object's own CreateVeskPtlSocket.
TEST_F(ProxyFactory, LoadedThroughTheNetworkObjectAndNestsInnerLoads) {
    Stage(INNER_OK, "http.so");
    auto tcp = NewTcp();
    CInterfacePtr<IUnknown> first;
    ASSERT_EQ(Create("http/1.1", tcp.get(), &first), 0);
    CInterfaceQIPtr<IVeskProxySocket> handler(first.get());
    ASSERT_TRUE(handler);
    EXPECT_EQ(InnerSeen("http.so"), "tcp/1.1;");

    const std::string proxyPath = (root / "sysroot/program/proxy.so").string();
    // RTLD_NOLOAD yields a handle only for a library that is already loaded, so a null result
    // would mean that proxy.so had been unloaded. The handle counts as one more reference, which
    // the dlclose below gives back.
    void* before = dlopen(proxyPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(before, nullptr) << "proxy.so stays loaded after its first success";
    dlclose(before);
    // A second call finds the stored module even with the file gone.
    std::filesystem::remove(proxyPath);
    CInterfacePtr<IUnknown> second;
    auto tcp2 = NewTcp();
    EXPECT_EQ(Create(nullptr, tcp2.get(), &second), 0);
    EXPECT_TRUE(CInterfaceQIPtr<IVeskUdpSocket>(second.get())) << "a null protocol makes a SOCKS handler";
}

TEST_F(ProxyFactory, ProtocolTable) {
    struct Case {
        const char* protocol;
        HRESULT result;
        uint32_t major = 0;  // SOCKS only
        // The minor version is one hexadecimal digit: a gives 10, F gives 15, and z, which is no
        // such digit, gives 0 without failing the call.
        uint32_t minor = 0;
    } cases[] = {
        {nullptr, 0, 5, 0},
        {"socks/4.a", 0, 4, 10},
        {"socks/4.0", 0, 4, 0},
        {"socks/5.0", 0, 5, 0},
        {"socks", 0, 5, 0},
        {"socks/4.F", 0, 4, 15},
        {"socks/4.z", 0, 4, 0},
        {"socks/3.0", E_INVALIDARG},
        {"socks/6.0", E_INVALIDARG},
        {"socks/5", E_INVALIDARG},
        {"socks/", E_INVALIDARG},
        {"socks/5-0", E_INVALIDARG},
        {"http/11", E_INVALIDARG},
        {"http/", E_INVALIDARG},
        {"gopher", E_NOTIMPL},
        {"ftp/11", 0},
        {"http/1.0", 0},
    };
    auto fake = NewFake();
    auto tcp = NewTcp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol != nullptr ? c.protocol : "(null)");
        const bool socks = c.protocol == nullptr || std::string(c.protocol).starts_with("socks");
        // SOCKS runs over a plain TCP socket. The HTTP and FTP rows get a socket that already
        // speaks messages, since no inner module is staged here and a TCP lower would end in
        // E_NOTIMPL whatever the text.
        IUnknown* lower = socks ? static_cast<IUnknown*>(tcp.get()) : static_cast<INet*>(fake.get());
        CInterfacePtr<IVeskProxySocket> handler;
        ASSERT_EQ(CreateHere(c.protocol, lower, &handler), c.result);
        // A handler comes back exactly when the result is 0; a refused text leaves the pointer
        // empty.
        EXPECT_EQ(static_cast<bool>(handler), c.result == 0);
        if (!handler || !socks) continue;
        // The cast works because CreateHere built the handler with the test's own copy of the
        // class. The second loop gets its handlers from proxy.so and compares results only.
        auto* made = dynamic_cast<proxy::CVNetSocksHandler*>(handler.get());
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->Major(), c.major);
        EXPECT_EQ(made->Minor(), c.minor);
    }
    // The same texts reach the module through the loader's terminated copy.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol != nullptr ? c.protocol : "(null)");
        const bool socks = c.protocol == nullptr || std::string(c.protocol).starts_with("socks");
        IUnknown* lower = socks ? static_cast<IUnknown*>(tcp.get()) : static_cast<INet*>(fake.get());
        CInterfacePtr<IUnknown> made;
        EXPECT_EQ(Create(c.protocol, lower, &made), c.result);
    }
}

TEST_F(ProxyFactory, MissingArgumentsAndALowerThatIsNoSocket) {
    auto tcp = NewTcp();
    IUnknown* lower = tcp.get();
    IUnknown* none = nullptr;
    // Starts null and is shared by the four refusals below, so the one check after them shows that
    // none of them wrote to it.
    void* made = nullptr;
    EXPECT_EQ(proxy::CreateProxySocket(nullptr, &lower, "socks/5.0", &made), E_INVALIDARG);
    EXPECT_EQ(proxy::CreateProxySocket(manager, nullptr, "socks/5.0", &made), E_INVALIDARG);
    // Here the pointer to the lower is valid but the lower itself is null, which is refused like a
    // missing pointer.
    EXPECT_EQ(proxy::CreateProxySocket(manager, &none, "socks/5.0", &made), E_INVALIDARG);
    EXPECT_EQ(proxy::CreateProxySocket(manager, &lower, "socks/5.0", nullptr), E_INVALIDARG);
    EXPECT_EQ(made, nullptr);
    // A string setter answers no socket face.
    auto text = tavrin_test::Make<vesksdk::CStringSetter, IStringSetter>();
    IUnknown* notSocket = text.get();
    for (const char* protocol : {"socks/5.0", "http/1.1", "ftp/1.0"}) {
        SCOPED_TRACE(protocol);
        EXPECT_EQ(proxy::CreateProxySocket(manager, &notSocket, protocol, &made), E_INVALIDARG);
        EXPECT_EQ(made, nullptr);
    }
}

// The text asked of an inner module combines a transport, taken from the lower socket and the
// protocol's s, with a version. Over TCP, https asks for ssl and ftps for tls; a datagram lower
// gives udp. Without a version http means 1.1 and ftp means 1.0.
TEST_F(ProxyFactory, InnerSocketTexts) {
    Stage(INNER_OK, "http.so");
    Stage(INNER_OK, "ftp.so");
    CInterfacePtr<IVeskUdpSocket> udp;
    ASSERT_EQ(network->CreateVeskUdpSocket(udp.put()), 0);
    struct Case {
        const char* protocol;
        bool datagram;
        const char* module;
        const char* seen;
    } cases[] = {
        {"http/1.1", false, "http.so", "tcp/1.1;"}, {"https/1.1", false, "http.so", "ssl/1.1;"},
        {"http", false, "http.so", "tcp/1.1;"},     {"ftp", false, "ftp.so", "tcp/1.0;"},
        {"ftps/1.0", false, "ftp.so", "tls/1.0;"},  {"http/1.0", true, "http.so", "udp/1.0;"},
    };
    // A module's record grows over the whole test, so the expected texts are summed per module.
    // After the first three rows http holds "tcp/1.1;ssl/1.1;tcp/1.1;".
    std::string http, ftp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        auto tcp = NewTcp();
        IUnknown* lower = c.datagram ? static_cast<IUnknown*>(udp.get()) : static_cast<IUnknown*>(tcp.get());
        CInterfacePtr<IUnknown> made;
        ASSERT_EQ(Create(c.protocol, lower, &made), 0);
        (std::string(c.module) == "http.so" ? http : ftp) += c.seen;
        EXPECT_EQ(InnerSeen(c.module), std::string(c.module) == "http.so" ? http : ftp);
    }
    // A lower that already is a message socket becomes the inner socket: no module is asked.
    const int calls = InnerCalls("http.so") + InnerCalls("ftp.so");
    auto fake = NewFake();
    for (const char* protocol : {"http/1.1", "https/1.1", "ftp/1.0"}) {
        CInterfacePtr<IUnknown> made;
        EXPECT_EQ(Create(protocol, static_cast<INet*>(fake.get()), &made), 0);
    }
    EXPECT_EQ(InnerCalls("http.so") + InnerCalls("ftp.so"), calls);
}

TEST_F(ProxyFactory, FailingOrMissingInnerModuleIsNotImplemented) {
    Stage(INNER_FAIL, "ftp.so");
    auto tcp = NewTcp();
    CInterfacePtr<IUnknown> made;
    EXPECT_EQ(Create("ftp/1.0", tcp.get(), &made), E_NOTIMPL);
    // The failing module was still loaded and asked: it recorded the text before it refused.
    EXPECT_EQ(InnerSeen("ftp.so"), "tcp/1.0;");
    EXPECT_EQ(Create("http/1.1", tcp.get(), &made), E_NOTIMPL);  // no http.so staged
    EXPECT_FALSE(made);
}

TEST_F(ProxyFactory, EachHandlerAnswersItsRowOfFaces) {
    // The order matters: entry i here belongs to entry i of rows, and the character at k belongs
    // to kinds[k]. INet is entry 6 with "110", so FTP and HTTP answer it and SOCKS does not.
    const IID* all[] = {&IID_IUnknown,
                        &IID_IObjectHolder,
                        &IID_IVeskIoDevice,
                        &IID_IVeskRawSocket,
                        &IID_IVeskProxySocket,
                        &IID_IVeskTcpSocket,
                        &IID_INet,
                        &IID_IHttpTxTunnel,
                        &IID_IVeskUdpSocket,
                        &IID_IVeskTcpSocketListener,
                        &IID_IVeskIoObject,
                        &IID_IDataRwInvoke,
                        &IID_IDataTransmit,
                        &IID_INetmsg,
                        &IID_ISsl,
                        &IID_IVeskIoOperation};
    // Per face above: FTP, HTTP, SOCKS.
    const char* rows[] = {"111", "111", "111", "111", "111", "111", "110", "010",
                          "001", "001", "111", "111", "111", "000", "000", "000"};
    auto fake = NewFake();
    auto tcp = NewTcp();
    const struct {
        const char* protocol;
        IUnknown* lower;
    } kinds[] = {{"ftp/1.0", static_cast<INet*>(fake.get())},
                 {"http/1.1", static_cast<INet*>(fake.get())},
                 {"socks/5.0", tcp.get()}};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(kinds[k].protocol);
        CInterfacePtr<IUnknown> made;
        ASSERT_EQ(Create(kinds[k].protocol, kinds[k].lower, &made), 0);
        for (size_t i = 0; i < std::size(all); ++i) {
            void* face = nullptr;
            const HRESULT hr = made->QueryInterface(*all[i], &face);
            // A successful QueryInterface hands over a reference, which has to be given back or
            // the handler would outlive the test.
            if (face != nullptr) static_cast<IUnknown*>(face)->Release();
            EXPECT_EQ(hr, rows[i][k] == '1' ? S_OK : E_NOINTERFACE) << "face " << i;
        }
    }
}

}  // namespace
