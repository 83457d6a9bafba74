// The FTP proxy handler over the real FTP socket against a scripted FTP proxy, one that also relays to
// pyftpdlib as the origin: the USER, OPEN and SITE log-in styles, refusals and the access rules.
#include <arpa/inet.h>

#include "proxy_peers.h"
#include "tavrin/sdk/keyval_setter.h"
#include "vnet_proxy_ftpx_handler.h"

namespace {

using namespace proxy_test;
using msg_test::Received;
using msg_test::StartLineOf;

class FtpProxy : public PeersHost {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PeersHost::SetUp());
        Stage(FTP_MODULE, "ftp.so");
    }

    struct Client {
        CInterfacePtr<IUnknown> made;
        CInterfacePtr<IVeskProxySocket> proxy;
        CInterfacePtr<IVeskTcpSocket> tcp;
        CInterfacePtr<INet> net;
    };
    Client NewClient(uint16_t proxyPort, const char* method, const std::string& account,
                     const char* anonymous = nullptr) {
        Client c;
        auto tcp = NewTcp();
        EXPECT_EQ(Create("ftp", tcp.get(), &c.made), 0);
        if (!c.made) return c;
        vesksdk::QueryInto(c.made.get(), &c.proxy);
        vesksdk::QueryInto(c.made.get(), &c.tcp);
        vesksdk::QueryInto(c.made.get(), &c.net);
        CInterfacePtr<IKeyvalSetter> params(vesksdk::CKeyvalSetter::New(), false);
        if (!account.empty()) vesksdk::SetKeyvalString(params.get(), ";account", account);
        if (anonymous != nullptr) vesksdk::SetKeyvalString(params.get(), ";anonymous", anonymous);
        EXPECT_EQ(c.proxy->SetProxyContext(Str("127.0.0.1"), proxyPort, Str(method), params.get()), 0);
        EXPECT_EQ(c.proxy->Open(thread.get(), 2, 1, 6), 0);
        CInterfaceQIPtr<IVeskIoObject> io(c.made.get());
        devices.push_back(CInterfacePtr<IVeskIoObject>(io.get()));
        return c;
    }
    // Connects; the error, the completed reply's start line and the bytes in the caller's buffer.
    uint32_t Connect(Client& c, const char* host, uint16_t port, std::string* reply,
                     std::string* bytes = nullptr) {
        auto op = NewOp(256);
        if (const HRESULT hr = c.tcp->Connect(Str(host), port, 0, op.get(), 0); hr != S_OK && hr != S_FALSE)
            return static_cast<uint32_t>(hr);
        const uint32_t error = Completed(op.get());
        *reply = StartLineOf(op.get());
        if (bytes != nullptr) *bytes = Received(op.get());
        return error;
    }
    // A command and its reply's start line.
    std::string Command(Client& c, const char* command, const char* argument) {
        auto op = NewOp();
        if (Failed(c.net->Request(Str(command), Str(argument), nullptr, op.get()))) return "<refused>";
        if (Completed(op.get()) != 0) return "<write failed>";
        auto read = NewOp();
        if (Failed(c.net->Read(read.get()))) return "<read refused>";
        if (Completed(read.get()) != 0) return "<read failed>";
        return StartLineOf(read.get());
    }
    uint16_t Proxy(std::vector<std::string> replies, msg_test::Peer** peer) {
        return StartScript(FTP_PEER, std::move(replies), peer);
    }
    static std::vector<std::string> Commands(msg_test::Peer* peer, size_t n) {
        std::vector<std::string> out;
        std::string line;
        while (out.size() < n && peer->LineWith("cmd ", &line)) out.push_back(line.substr(4));
        return out;
    }
};

using Lines = std::vector<std::string>;

// The log-in dialogues: what the proxy sees and what completes the caller's connect.
TEST_F(FtpProxy, LogInStyles) {
    struct Case {
        const char* name;
        const char* method;
        std::string account;
        const char* anonymous;
        const char* host;
        uint16_t port;
        std::vector<std::string> replies;
        Lines commands;
        const char* reply;  // the start line the connect completes with
    } cases[] = {
        {"OPEN",
         "",
         "",
         nullptr,
         "127.0.0.1",
         2121,
         {"220 proxy", "220 target ready"},
         {"OPEN 127.0.0.1:2121"},
         "220|target ready|"},
        {"OPEN port 21",
         "OPEN",
         "",
         nullptr,
         "127.0.0.1",
         21,
         {"220 proxy", "220 t"},
         {"OPEN 127.0.0.1"},
         "220|t|"},
        {"OPEN IPv6",
         "OPEN",
         "",
         nullptr,
         "::1",
         2121,
         {"220 proxy", "220 t"},
         {"OPEN [::1]:2121"},
         "220|t|"},
        {"SITE after log-in",
         "SITE",
         "pu:pp",
         nullptr,
         "127.0.0.1",
         2121,
         {"220 proxy", "331 pass", "230 in", "220 t"},
         {"USER pu", "PASS pp", "SITE 127.0.0.1:2121"},
         "220|t|"},
        {"230 after USER",
         "OPEN",
         "pu:pp",
         nullptr,
         "127.0.0.1",
         2121,
         {"220 proxy", "230 in", "220 t"},
         {"USER pu", "OPEN 127.0.0.1:2121"},
         "220|t|"},
        {"530 after PASS",
         "USER",
         "pu:bad",
         nullptr,
         "127.0.0.1",
         2121,
         {"220 proxy", "331 pass", "530 no"},
         {"USER pu", "PASS bad"},
         "530|no|"},
        {"anonymous from params",
         "USER",
         "pu",
         "me@here",
         "127.0.0.1",
         2121,
         {"220 proxy", "331 pass", "230 in"},
         {"USER pu", "PASS me@here"},
         "230|in|"},
        {"anonymous default",
         "USER",
         "pu:",
         nullptr,
         "127.0.0.1",
         2121,
         {"220 proxy", "331 pass", "230 in"},
         {"USER pu", "PASS guest@x"},
         "230|in|"},
        {"421 greeting", "OPEN", "", nullptr, "127.0.0.1", 2121, {"421 busy"}, {}, "421|busy|"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        msg_test::Peer* peer = nullptr;
        const uint16_t proxyPort = Proxy(t.replies, &peer);
        ASSERT_NE(proxyPort, 0);
        Client c = NewClient(proxyPort, t.method, t.account, t.anonymous);
        std::string reply, bytes;
        ASSERT_EQ(Connect(c, t.host, t.port, &reply, &bytes), 0u);
        EXPECT_EQ(reply, t.reply);
        EXPECT_EQ(Commands(peer, t.commands.size()), t.commands);
        if (std::string(t.name) == "421 greeting") {
            EXPECT_EQ(bytes, "421 busy\r\n");
        }
        c.proxy->Close(0);
        std::string line;
        EXPECT_FALSE(peer->LineWith("cmd ", &line, 300)) << "one command too many: " << line;
    }
}

// The USER style through a relaying proxy to pyftpdlib: the proxy log-in completes the connect with the
// greeting in the caller's buffer, the caller's USER names the target, and the rest passes through.
TEST_F(FtpProxy, UserStyleReachesTheOrigin) {
    ASSERT_NO_FATAL_FAILURE(TraceModule("proxy"));
    ASSERT_NO_FATAL_FAILURE(TraceModule("ftp"));
    const auto folder = OpenFolder() / "ftp";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "listed.txt") << "x";
    const uint16_t origin = FreePort();
    peers.push_back(std::make_unique<msg_test::Peer>());
    peers.back()->Start({kPython, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(origin), "-d",
                         folder.string(), "-u", "name", "-P", "secret"});
    ASSERT_TRUE(Accepts(origin)) << "pyftpdlib did not start";
    msg_test::Peer* peer = nullptr;
    const uint16_t proxyPort = Proxy({"220 proxy ready", "331 proxy pass", "230 proxy in", "relay"}, &peer);
    ASSERT_NE(proxyPort, 0);
    Client c = NewClient(proxyPort, "USER", "proxyuser:proxypass");
    std::string reply, bytes;
    ASSERT_EQ(Connect(c, "127.0.0.1", origin, &reply, &bytes), 0u);
    EXPECT_EQ(reply, "230|proxy in|");
    EXPECT_EQ(Inside(c.proxy.get())->StateForTest(), proxy::kFtpAwaitUser);
    EXPECT_EQ(Command(c, "USER", "name").substr(0, 4), "331|");
    EXPECT_EQ(Commands(peer, 3),
              (Lines{"USER proxyuser", "PASS proxypass", "USER name@127.0.0.1:" + std::to_string(origin)}));
    EXPECT_EQ(Command(c, "PASS", "secret").substr(0, 4), "230|");
    const std::string passive = Command(c, "PASV", "");
    ASSERT_EQ(passive.substr(0, 4), "227|") << passive;
    unsigned h1, h2, h3, h4, p1, p2;
    ASSERT_EQ(
        sscanf(passive.c_str() + passive.find('('), "(%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2), 6);
    const int data = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(p1 * 256 + p2));
    ASSERT_EQ(::connect(data, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto op = NewOp();
    ASSERT_FALSE(Failed(c.net->Request(Str("LIST"), Str(""), nullptr, op.get())));
    ASSERT_EQ(Completed(op.get()), 0u);
    std::string listing;
    char chunk[4096];
    for (ssize_t n; (n = ::read(data, chunk, sizeof chunk)) > 0;)
        listing.append(chunk, static_cast<size_t>(n));
    ::close(data);
    EXPECT_NE(listing.find("listed.txt"), std::string::npos) << listing;
    // Every line traced, and no password among them.
    ASSERT_FALSE(log->Texts().empty());
    EXPECT_FALSE(LogHolds("proxypass"));
    EXPECT_FALSE(LogHolds("secret"));
}

TEST_F(FtpProxy, AccessRules) {
    auto fake = NewFake();
    for (uint32_t state : {proxy::kFtpIdle, proxy::kFtpGreeting, proxy::kFtpUserSent, proxy::kFtpPassSent,
                           proxy::kFtpAwaitUser}) {
        SCOPED_TRACE(state);
        auto handler = OverFake("ftp", fake.get());
        ASSERT_EQ(handler->Open(thread.get(), 2, 1, 6), 0);
        Inside(handler.get())->SetStateForTest(state);
        CInterfaceQIPtr<INet> net(handler.get());
        CInterfaceQIPtr<IVeskTcpSocket> tcp(handler.get());
        auto op = NewOp();
        EXPECT_EQ(net->Write(op.get(), 0), E_ACCESSDENIED);
        if (state != proxy::kFtpIdle) {
            EXPECT_EQ(tcp->Connect(Str("127.0.0.1"), 21, 0, op.get(), 0), E_ACCESSDENIED);
        }
        if (state == proxy::kFtpAwaitUser) {
            EXPECT_EQ(net->Request(Str("PASS"), Str("x"), nullptr, op.get()), E_INVALIDARG);
            EXPECT_EQ(net->Request(Str("USER"), Str(""), nullptr, op.get()), E_INVALIDARG);
            EXPECT_EQ(net->Request(Str("USER"), Str("a\r\nDELE x"), nullptr, op.get()), E_INVALIDARG);
        } else {
            EXPECT_EQ(net->Request(Str("USER"), Str("x"), nullptr, op.get()), E_ACCESSDENIED);
        }
    }
    // Line ends and blanks never reach an OPEN, SITE or USER line.
    auto handler = OverFake("ftp", fake.get());
    CInterfaceQIPtr<IVeskTcpSocket> tcp(handler.get());
    auto op = NewOp();
    for (const char* bad : {"a b", "a\r\nDELE x", ""})
        EXPECT_EQ(tcp->Connect(Str(bad), 21, 0, op.get(), 0), E_INVALIDARG);
}

}  // namespace
