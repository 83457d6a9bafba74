// The HTTP proxy handler over the real HTTP socket against tinyproxy and a scripted proxy: CONNECT tunnels,
// forwarded requests, Basic and Digest answers, redirects, 1xx and broken proxies.
#include <cstdlib>

#include "proxy_peers.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/proxy_codec.h"
#include "vnet_proxy_http_handler.h"

namespace {

using namespace proxy_test;
using msg_test::Received;
using msg_test::StartLineOf;

const std::string kAccount = std::string("user:") + kAccountPassword;

std::string Base64(const std::string& text) {
    std::string out;
    vesksdk::Base64Encode(text.data(), text.size(), &out);
    return out;
}

struct Client {
    CInterfacePtr<IUnknown> made;
    CInterfacePtr<IVeskProxySocket> proxy;
    CInterfacePtr<IVeskTcpSocket> tcp;
    CInterfacePtr<INet> net;
    CInterfacePtr<IHttpTxTunnel> tunnel;
};

class HttpProxy : public PeersHost {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PeersHost::SetUp());
        Stage(HTTP_MODULE, "http.so");
    }
    void TearDown() override {
        proxy::CVNetProxyHttpHandler::SetCnonceForTest("");
        PeersHost::TearDown();
    }

    // here: made by the factory linked into the test, whose test hooks the test can reach.
    Client NewClient(uint16_t proxyPort, const char* scheme = "", const std::string& account = kAccount,
                     bool here = false) {
        Client c;
        auto tcp = NewTcp();
        if (here) {
            CInterfacePtr<IVeskProxySocket> made;
            EXPECT_EQ(CreateHere("http/1.1", tcp.get(), &made), 0);
            c.made = CInterfacePtr<IUnknown>(made.get());
        } else {
            EXPECT_EQ(Create("http/1.1", tcp.get(), &c.made), 0);
        }
        if (!c.made) return c;
        vesksdk::QueryInto(c.made.get(), &c.proxy);
        vesksdk::QueryInto(c.made.get(), &c.tcp);
        vesksdk::QueryInto(c.made.get(), &c.net);
        vesksdk::QueryInto(c.made.get(), &c.tunnel);
        CInterfacePtr<IKeyvalSetter> params(vesksdk::CKeyvalSetter::New(), false);
        if (!account.empty()) vesksdk::SetKeyvalString(params.get(), ";account", account);
        EXPECT_EQ(c.proxy->SetProxyContext(Str("127.0.0.1"), proxyPort, Str(scheme), params.get()), 0);
        EXPECT_EQ(c.proxy->Open(thread.get(), 2, 1, 6), 0);
        CInterfaceQIPtr<IVeskIoObject> io(c.made.get());
        devices.push_back(CInterfacePtr<IVeskIoObject>(io.get()));
        return c;
    }
    uint32_t Connect(Client& c, const char* host, uint16_t port, bool tunnel = true) {
        if (tunnel) {
            EXPECT_EQ(c.tunnel->SetTunnelMode(1), 0);
        }
        auto op = NewOp();
        const HRESULT hr = c.tcp->Connect(Str(host), port, 0, op.get(), 0);
        if (hr != S_OK && hr != S_FALSE) return static_cast<uint32_t>(hr);
        return Completed(op.get());
    }
    uint32_t Write(Client& c, const std::string& bytes) {
        auto op = NewOp();
        const auto n = static_cast<uint32_t>(bytes.size());
        op->AllocIoBuffer(0, bytes.data(), 0, n, n, nullptr);
        op->SetIoBuffer(0, n, n);
        if (const HRESULT hr = c.net->Write(op.get(), 0); hr != S_OK && hr != S_FALSE)
            return static_cast<uint32_t>(hr);
        return Completed(op.get());
    }
    // Reads until want bytes came (or an error); the bytes.
    std::string ReadBytes(Client& c, size_t want) {
        std::string got;
        while (got.size() < want) {
            auto op = NewOp(65536);
            if (const HRESULT hr = c.net->Read(op.get()); Failed(hr)) {
                ADD_FAILURE() << "Read refused: " << hr;
                break;
            }
            if (Completed(op.get()) != 0) break;
            const std::string part = Received(op.get());
            if (part.empty()) break;
            got += part;
        }
        return got;
    }
    // A forwarded request; the caller's operation's error.
    uint32_t Forward(Client& c, const char* uri, IUnknown* head = nullptr) {
        auto op = NewOp();
        if (const HRESULT hr = c.net->Request(Str("GET"), Str(uri), head, op.get());
            hr != S_OK && hr != S_FALSE)
            return static_cast<uint32_t>(hr);
        return Completed(op.get());
    }
    // Reads the reply with its body; the error, the start line and the body.
    uint32_t Reply(Client& c, std::string* start, std::string* body) {
        auto op = NewOp(1);
        if (const HRESULT hr = c.net->Read(op.get()); hr != S_OK && hr != S_FALSE)
            return static_cast<uint32_t>(hr);
        const uint32_t error = Completed(op.get());
        *start = StartLineOf(op.get());
        *body = Received(op.get());
        return error;
    }
    uint16_t Echo() { return StartScript(HTTP_PEER, {"echo"}); }
    uint16_t Scripted(std::vector<std::string> steps, msg_test::Peer** peer) {
        steps.insert(steps.begin(), "proxy");
        return StartScript(HTTP_PEER, steps, peer);
    }
    // python3's file server on a folder holding x, y and z.
    uint16_t Origin() {
        const auto folder = OpenFolder() / "www";
        std::filesystem::create_directories(folder);
        for (const char* name : {"x", "y", "z"}) std::ofstream(folder / name) << "body of " << name << "\n";
        const uint16_t port = FreePort();
        peers.push_back(std::make_unique<msg_test::Peer>());
        peers.back()->Start({kPython, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                             folder.string(), std::to_string(port)});
        return Accepts(port) ? port : 0;
    }
};

// 1 MiB through tinyproxy's CONNECT with the account's Basic answer, the origin speaking first; no account
// meets tinyproxy's 407.
TEST_F(HttpProxy, TunnelThroughTinyproxyWithBasicAuth) {
    const uint16_t echo = Echo();
    ASSERT_NE(echo, 0);
    const uint16_t proxyPort = StartTinyproxy(echo);
    ASSERT_NE(proxyPort, 0) << "tinyproxy did not start";
    Client c = NewClient(proxyPort);
    ASSERT_EQ(Connect(c, "127.0.0.1", echo), 0u);
    EXPECT_EQ(ReadBytes(c, 6), "hello\n");
    std::string block(64 * 1024, '\0');
    for (int round = 0; round < 16; ++round) {
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7 + round * 13) & 0xFF);
        ASSERT_EQ(Write(c, block), 0u);
        ASSERT_EQ(ReadBytes(c, block.size()), block) << "round " << round;
    }

    Client anonymous = NewClient(proxyPort, "", "");
    EXPECT_EQ(Connect(anonymous, "127.0.0.1", echo), 407u);
}

// The CONNECT as a proxy sees it, for a name, an IPv4 and an IPv6 target; bytes sent in the same segment as
// the 200 reach the first read.
TEST_F(HttpProxy, ConnectRequestAsTheProxySeesIt) {
    msg_test::Peer* peer = nullptr;
    const uint16_t proxyPort = Scripted({"raw:HTTP/1.1 200 OK\\r\\n\\r\\nearly"}, &peer);
    ASSERT_NE(proxyPort, 0);
    struct Case {
        const char* host;
        const char* authority;
    } cases[] = {{"127.0.0.1", "127.0.0.1:4433"}, {"::1", "[::1]:4433"}, {"origin.test", "origin.test:4433"}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.host);
        Client c = NewClient(proxyPort);
        ASSERT_EQ(Connect(c, t.host, 4433), 0u);
        SeenRequest seen;
        ASSERT_TRUE(NextRequest(peer, &seen));
        EXPECT_EQ(seen.line, std::string("CONNECT ") + t.authority + " HTTP/1.1");
        EXPECT_EQ(seen.Header("Host"), t.authority);
        EXPECT_EQ(seen.Header("Proxy-Connection"), "Keep-Alive");
        EXPECT_EQ(seen.Header("Proxy-Authorization"), "Basic " + Base64(kAccount));
        EXPECT_EQ(seen.headers.size(), 3u);
        EXPECT_EQ(ReadBytes(c, 5), "early");
    }
    // Tunnel mode 0 still makes a CONNECT, and the inner socket then keeps parsing what follows.
    msg_test::Peer* parsing = nullptr;
    const uint16_t parsingPort =
        Scripted({"raw:HTTP/1.1 200 OK\\r\\n\\r\\nHTTP/1.1 204 No Content\\r\\n\\r\\n"}, &parsing);
    {
        Client c = NewClient(parsingPort);
        ASSERT_EQ(c.tunnel->SetTunnelMode(0), 0);
        ASSERT_EQ(Connect(c, "127.0.0.1", 4433, false), 0u);
        SeenRequest seen;
        ASSERT_TRUE(NextRequest(parsing, &seen));
        EXPECT_EQ(seen.line, "CONNECT 127.0.0.1:4433 HTTP/1.1");
        auto read = NewOp();
        ASSERT_FALSE(Failed(c.net->Read(read.get())));
        ASSERT_EQ(Completed(read.get()), 0u);
        EXPECT_EQ(StartLineOf(read.get()).substr(0, 4), "204|");
    }
    // Blanks, line ends and NUL never reach a CONNECT line; nothing goes out.
    for (const std::string& bad : {std::string("a b"), std::string("a\r\nX: y"), std::string("a\0b", 3)}) {
        Client c = NewClient(proxyPort);
        auto op = NewOp();
        EXPECT_EQ(c.tcp->Connect(vesksdk::MakeStringPair(bad), 443, 0, op.get(), 0), E_INVALIDARG);
    }
}

// Without tunnel mode the connect ends at the TCP connect; the first write opens the tunnel and its bytes
// follow the 2xx. Requests while a dialogue runs are refused.
TEST_F(HttpProxy, WriteOpensTheTunnelAfterAPlainConnect) {
    const uint16_t echo = Echo();
    msg_test::Peer* peer = nullptr;
    const uint16_t proxyPort = Scripted({"pass"}, &peer);
    ASSERT_NE(echo, 0);
    ASSERT_NE(proxyPort, 0);
    Client c = NewClient(proxyPort);
    ASSERT_EQ(Connect(c, "127.0.0.1", echo, false), 0u);
    ASSERT_EQ(Write(c, "ping"), 0u);
    SeenRequest seen;
    ASSERT_TRUE(NextRequest(peer, &seen));
    EXPECT_EQ(seen.line, "CONNECT 127.0.0.1:" + std::to_string(echo) + " HTTP/1.1");
    EXPECT_EQ(ReadBytes(c, 10), "hello\nping");
    // In the tunnel a request is the inner socket's own business; SetTunnelMode reaches it.
    EXPECT_EQ(c.tunnel->SetTunnelMode(1), 0);

    auto fake = NewFake();
    for (uint32_t state : {proxy::kHttpForwarded, proxy::kHttpConnectWrite, proxy::kHttpConnectOpen}) {
        auto handler = OverFake("http/1.1", fake.get());
        Inside(handler.get())->SetStateForTest(state);
        CInterfaceQIPtr<INet> net(handler.get());
        auto op = NewOp();
        EXPECT_EQ(net->Request(Str("GET"), Str("/"), nullptr, op.get()), E_ACCESSDENIED) << state;
        EXPECT_EQ(net->Write(op.get(), 0), E_ACCESSDENIED) << state;
        CInterfaceQIPtr<IHttpTxTunnel> tunnel(handler.get());
        EXPECT_EQ(tunnel->SetTunnelMode(1), 1) << state;
    }
}

// The scripted proxy checks each Digest answer itself, with its "r, 1" realm, qop list, MD5-sess and opaque.
TEST_F(HttpProxy, DigestChallenges) {
    const uint16_t echo = Echo();
    ASSERT_NE(echo, 0);
    struct Case {
        const char* name;
        const char* scheme;
        std::string account;
        const char* step;
        uint32_t result;
        int requests;
        bool answered;
    } cases[] = {
        {"right password", "Digest", kAccount, "digest", 0, 2, true},
        {"right password, Basic chosen", "Basic", kAccount, "digest", 0, 2, true},
        {"wrong password", "Digest", "user:wrong", "digest", 407, 2, true},
        {"Basic challenge under Digest", "Digest", kAccount, "407:Basic realm=\"x\"", 407, 1, false},
        {"auth-int only", "Digest", kAccount, "407:Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", 407, 1,
         false},
    };
    ::setenv("TEST_PROXY_ACCOUNT", kAccount.c_str(), 1);
    std::vector<std::string> cnonces;
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        msg_test::Peer* peer = nullptr;
        const uint16_t proxyPort = Scripted({t.step}, &peer);
        ASSERT_NE(proxyPort, 0);
        Client c = NewClient(proxyPort, t.scheme, t.account);
        ASSERT_EQ(Connect(c, "127.0.0.1", echo), t.result);
        SeenRequest first;
        ASSERT_TRUE(NextRequest(peer, &first));
        if (std::string(t.scheme) == "Digest") {
            EXPECT_EQ(first.Header("Proxy-Authorization"), "<missing>");
        }
        if (t.requests == 2) {
            SeenRequest second;
            ASSERT_TRUE(NextRequest(peer, &second));
            const std::string answer = second.Header("Proxy-Authorization");
            EXPECT_EQ(answer.rfind("Digest username=\"user\", realm=\"r, 1\"", 0), 0u) << answer;
            EXPECT_NE(answer.find("uri=\"127.0.0.1:" + std::to_string(echo) + "\""), std::string::npos);
            std::smatch m;
            const std::regex cnonce("cnonce=\"([0-9A-F]{16})\"");
            ASSERT_TRUE(std::regex_search(answer, m, cnonce)) << answer;
            cnonces.push_back(m[1]);
        }
        if (t.result == 0) {
            EXPECT_EQ(ReadBytes(c, 6), "hello\n");
        }
        // Nothing more came: the proxy's next line is the end of its output.
        c.proxy->Close(0);
        std::string line;
        EXPECT_FALSE(peer->LineWith("req ", &line, 300)) << line;
    }
    ASSERT_EQ(cnonces.size(), 3u);
    EXPECT_NE(cnonces[0], cnonces[1]);
    EXPECT_NE(cnonces[1], cnonces[2]);

    // The test hook fixes the cnonce.
    proxy::CVNetProxyHttpHandler::SetCnonceForTest("0123456789ABCDEF");
    msg_test::Peer* peer = nullptr;
    const uint16_t proxyPort = Scripted({"digest"}, &peer);
    Client c = NewClient(proxyPort, "Digest", kAccount, true);
    ASSERT_EQ(Connect(c, "127.0.0.1", echo), 0u);
    SeenRequest seen;
    ASSERT_TRUE(NextRequest(peer, &seen));
    ASSERT_TRUE(NextRequest(peer, &seen));
    EXPECT_NE(seen.Header("Proxy-Authorization").find("cnonce=\"0123456789ABCDEF\""), std::string::npos);
}

// Requests forwarded through tinyproxy to an origin, and as the scripted proxy sees them.
TEST_F(HttpProxy, ForwardedRequests) {
    const uint16_t origin = Origin();
    ASSERT_NE(origin, 0);
    const uint16_t tiny = StartTinyproxy(origin);
    ASSERT_NE(tiny, 0);
    CInterfacePtr<IKeyvalSetter> head(vesksdk::CKeyvalSetter::New(), false);
    vesksdk::SetKeyvalString(head.get(), "Connection", "close");
    {
        Client c = NewClient(tiny);
        ASSERT_EQ(Connect(c, "127.0.0.1", origin, false), 0u);
        ASSERT_EQ(Forward(c, "x", head.get()), 0u);
        std::string start, body;
        ASSERT_EQ(Reply(c, &start, &body), 0u);
        EXPECT_EQ(start.substr(0, 4), "200|");
        EXPECT_EQ(body, "body of x\n");
    }

    msg_test::Peer* peer = nullptr;
    const uint16_t proxyPort = Scripted({"pass"}, &peer);
    const std::string at = "127.0.0.1:" + std::to_string(origin);
    struct Case {
        const char* uri;
        const char* line;
        const char* authorization;
    } cases[] = {
        {"x", "GET http://127.0.0.1:%/x HTTP/1.1", nullptr},
        {"http://u:p%40@127.0.0.1:%/y", "GET http://127.0.0.1:%/y HTTP/1.1", "u:p@"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.uri);
        auto fill = [&](std::string text) {
            const size_t at = text.find("127.0.0.1:");
            return at == std::string::npos ? text
                                           : text.replace(text.find('%', at), 1, std::to_string(origin));
        };
        Client c = NewClient(proxyPort);
        ASSERT_EQ(Connect(c, "127.0.0.1", origin, false), 0u);
        ASSERT_EQ(Forward(c, fill(t.uri).c_str(), head.get()), 0u);
        SeenRequest seen;
        ASSERT_TRUE(NextRequest(peer, &seen));
        EXPECT_EQ(seen.line, fill(t.line));
        EXPECT_EQ(seen.Header("Proxy-Connection"), "close");
        EXPECT_EQ(seen.Header("Connection"), "<missing>");
        EXPECT_EQ(seen.Header("Host"), at);
        EXPECT_EQ(seen.Header("Proxy-Authorization"), "Basic " + Base64(kAccount));
        EXPECT_EQ(seen.Header("Authorization"),
                  t.authorization != nullptr ? "Basic " + Base64(t.authorization) : std::string("<missing>"));
        std::string start, body;
        ASSERT_EQ(Reply(c, &start, &body), 0u);
        EXPECT_EQ(body, std::string("body of ") + fill(t.uri).back() + "\n");
    }

    // Port 80 is left out; refused URIs send nothing.
    msg_test::Peer* canned = nullptr;
    const uint16_t cannedPort = Scripted({"raw:HTTP/1.1 204 No Content\\r\\n\\r\\n"}, &canned);
    Client c = NewClient(cannedPort);
    ASSERT_EQ(Connect(c, "127.0.0.1", 80, false), 0u);
    auto op = NewOp();
    for (const std::string& bad : {std::string("http://u@h/"), std::string("http://:p@h/"),
                                   std::string("/a b"), std::string("/a\r\nX: y"), std::string("/a\0b", 3)}) {
        EXPECT_EQ(c.net->Request(Str("GET"), vesksdk::MakeStringPair(bad), nullptr, op.get()), E_INVALIDARG);
    }
    ASSERT_EQ(Forward(c, "z"), 0u);
    SeenRequest seen;
    ASSERT_TRUE(NextRequest(canned, &seen));
    EXPECT_EQ(seen.line, "GET http://127.0.0.1/z HTTP/1.1");
    EXPECT_EQ(seen.Header("Accept"), "*/*");
}

// One redirect is followed, resolved against the request URI; the origin's credentials stay with it; 1xx
// replies are passed over once.
TEST_F(HttpProxy, RedirectsAndInterimReplies) {
    const uint16_t origin = Origin();
    ASSERT_NE(origin, 0);
    const std::string at = "127.0.0.1:" + std::to_string(origin);
    const std::string moved =
        "raw:HTTP/1.1 302 Found\\r\\nLocation: /z\\r\\nContent-Length: 6\\r\\n\\r\\nmoved\\n";
    const std::string away =
        "raw:HTTP/1.1 302 Found\\r\\nLocation: http://127.0.0.1:" + std::to_string(FreePort()) +
        "/z\\r\\nContent-Length: 0\\r\\n\\r\\n";
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        const char* uri;
        const char* start;  // of the reply read
        int requests;
        const char* secondLine;
        bool authorizationKept;
    } cases[] = {
        {"relative 302",
         {moved, "pass"},
         "http://u:p@127.0.0.1:%/a/b",
         "200",
         2,
         "GET http://127.0.0.1:%/z HTTP/1.1",
         true},
        {"second 302", {moved, moved}, "/a", "302", 2, "GET http://127.0.0.1:%/z HTTP/1.1", true},
        {"302 to another port",
         {away, "raw:HTTP/1.1 204 No Content\\r\\n\\r\\n"},
         "http://u:p@127.0.0.1:%/a",
         "204",
         2,
         nullptr,
         false},
        {"100 then 200",
         {"raw:HTTP/1.1 100 Continue\\r\\n\\r\\nHTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok"},
         "/a",
         "200",
         1,
         nullptr,
         true},
        {"two 100",
         {"raw:HTTP/1.1 100 Continue\\r\\n\\r\\nHTTP/1.1 100 Continue\\r\\n\\r\\n"},
         "/a",
         "100",
         1,
         nullptr,
         true},
        {"Location with a blank",
         {"raw:HTTP/1.1 302 Found\\r\\nLocation: /a b\\r\\nContent-Length: 0\\r\\n\\r\\n"},
         "/a",
         "302",
         1,
         nullptr,
         true},
    };
    auto fill = [&](const char* text) {
        std::string s(text);
        const size_t mark = s.find('%');
        return mark == std::string::npos ? s : s.replace(mark, 1, std::to_string(origin));
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        msg_test::Peer* peer = nullptr;
        const uint16_t proxyPort = Scripted(t.steps, &peer);
        ASSERT_NE(proxyPort, 0);
        Client c = NewClient(proxyPort);
        ASSERT_EQ(Connect(c, "127.0.0.1", origin, false), 0u);
        ASSERT_EQ(Forward(c, fill(t.uri).c_str()), 0u);
        std::string start, body;
        ASSERT_EQ(Reply(c, &start, &body), 0u);
        EXPECT_EQ(start.substr(0, 3), t.start);
        SeenRequest first;
        ASSERT_TRUE(NextRequest(peer, &first));
        if (t.requests == 2) {
            SeenRequest second;
            ASSERT_TRUE(NextRequest(peer, &second));
            if (t.secondLine != nullptr) {
                EXPECT_EQ(second.line, fill(t.secondLine));
            }
            EXPECT_EQ(second.Header("Authorization") == first.Header("Authorization"), t.authorizationKept);
            EXPECT_EQ(second.Header("Proxy-Authorization"), first.Header("Proxy-Authorization"));
        }
        if (std::string(t.name) == "relative 302") {
            EXPECT_EQ(body, "body of z\n");
        }
        c.proxy->Close(0);
        std::string line;
        EXPECT_FALSE(peer->LineWith("req ", &line, 300)) << "one request too many: " << line;
    }

    // A redirect answers no CONNECT.
    msg_test::Peer* peer = nullptr;
    const uint16_t proxyPort = Scripted({moved}, &peer);
    Client c = NewClient(proxyPort);
    EXPECT_EQ(Connect(c, "127.0.0.1", origin), 302u);
}

// A proxy that talks garbage, closes mid-head or sends an oversize head fails the caller's operation with
// the inner socket's code; a tunnel opened before goes on.
TEST_F(HttpProxy, BrokenProxiesFailOnlyTheirConnection) {
    const uint16_t echo = Echo();
    msg_test::Peer* good = nullptr;
    const uint16_t goodPort = Scripted({"pass"}, &good);
    ASSERT_NE(echo, 0);
    Client healthy = NewClient(goodPort);
    ASSERT_EQ(Connect(healthy, "127.0.0.1", echo), 0u);
    ASSERT_EQ(ReadBytes(healthy, 6), "hello\n");
    for (const char* step :
         {"raw:garbage\\r\\n\\r\\n", "cut:HTTP/1.1 200 OK\\r\\nContent-Le", "big", "close"}) {
        SCOPED_TRACE(step);
        msg_test::Peer* peer = nullptr;
        const uint16_t proxyPort = Scripted({step}, &peer);
        Client c = NewClient(proxyPort);
        const uint32_t error = Connect(c, "127.0.0.1", echo);
        EXPECT_NE(error, 0u);
        EXPECT_TRUE(error < 100 || error >= 600) << "an inner socket's code, no status: " << error;
        ASSERT_EQ(Write(healthy, step), 0u);
        EXPECT_EQ(ReadBytes(healthy, std::string(step).size()), step);
    }
}

// With every line of the proxy and HTTP modules traced, no password, Basic value or Digest response shows.
TEST_F(HttpProxy, SecretsStayOutOfTheLog) {
    ASSERT_NO_FATAL_FAILURE(TraceModule("proxy"));
    ASSERT_NO_FATAL_FAILURE(TraceModule("http"));
    const uint16_t echo = Echo();
    ASSERT_NE(echo, 0);
    ::setenv("TEST_PROXY_ACCOUNT", kAccount.c_str(), 1);
    msg_test::Peer* peer = nullptr;
    const uint16_t digestPort = Scripted({"digest"}, &peer);
    Client digest = NewClient(digestPort, "Digest");
    ASSERT_EQ(Connect(digest, "127.0.0.1", echo), 0u);
    SeenRequest seen;
    ASSERT_TRUE(NextRequest(peer, &seen));
    ASSERT_TRUE(NextRequest(peer, &seen));
    std::smatch m;
    const std::string answer = seen.Header("Proxy-Authorization");
    ASSERT_TRUE(std::regex_search(answer, m, std::regex("response=\"([0-9a-f]{32})\"")));
    const std::string response = m[1];

    msg_test::Peer* basic = nullptr;
    const uint16_t basicPort = Scripted({"raw:HTTP/1.1 204 No Content\\r\\n\\r\\n"}, &basic);
    Client forwarded = NewClient(basicPort);
    ASSERT_EQ(Connect(forwarded, "127.0.0.1", echo, false), 0u);
    ASSERT_EQ(Forward(forwarded, "http://u:p-3e8d1b@127.0.0.1/y"), 0u);
    ASSERT_TRUE(NextRequest(basic, &seen));
    EXPECT_NE(seen.Header("Authorization"), "<missing>");

    ASSERT_FALSE(log->Texts().empty());
    for (const std::string& secret : {std::string(kAccountPassword), Base64(kAccount), response,
                                      std::string("p-3e8d1b"), Base64("u:p-3e8d1b")}) {
        EXPECT_FALSE(LogHolds(secret)) << secret;
    }
}

}  // namespace
