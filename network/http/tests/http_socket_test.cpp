// The HTTP socket against real peers: a scripted python3 http.server, nginx, curl and socat.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "msg_host.h"
#include "tavrin/sdk/netmsg.h"

namespace {

using namespace msg_test;

constexpr const char* kPython = "/usr/bin/python3";

// A free loopback port for a peer that needs one named (nginx, socat).
uint16_t FreePort() {
    // Binding to port 0 makes the system choose, and getsockname tells which port it was. The
    // socket is closed before returning so that the peer can bind the port itself.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

// A probe for waiting until a peer listens. Success makes and drops a real connection, so the peer
// has to accept more than one.
bool CanConnect(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

class HttpSocket : public MsgHost {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartHost(HTTP_MODULE, "http.so")); }
    // The peer announces its port in a line "PORT n", and substr(5) skips the five characters
    // before the number.
    void StartPeer() {
        ASSERT_TRUE(peer.Start({kPython, HTTP_PEER, "120"}));
        std::string line;
        ASSERT_TRUE(peer.LineWith("PORT ", &line));
        peerPort = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    // Returns null when the socket can't be made, so callers assert on the result. A failed
    // connect is recorded as a test failure, but the socket is still returned.
    CInterfacePtr<INet> Connected(const char* protocol = "tcp/1.1") {
        CInterfacePtr<INet> net = NewSocket("http", protocol);
        if (net) {
            EXPECT_EQ(ConnectTo(net.get(), peerPort), 0u);
        }
        return net;
    }
    // Writes a request and waits until it is out.
    void Send(INet* net, const char* method, const char* uri, IUnknown* head = nullptr) {
        auto op = NewOp();
        ASSERT_EQ(net->Request(Str(method), Str(uri), head, op.get()), 0);
        EXPECT_EQ(Done(op.get(), IO_WRITE), 0u);
    }
    // One Read with a requested size: its error, start line and bytes.
    struct Got {
        uint32_t error;
        std::string line;
        std::string body;
        CInterfacePtr<INetmsg> msg;
    };
    Got ReadOne(INet* net, uint32_t requested) {
        // The error is kept in the result instead of being checked here, because several tests
        // expect a read to fail.
        auto op = NewOp(requested);
        Got got{};
        const HRESULT hr = net->Read(op.get());
        EXPECT_TRUE(hr == 0 || hr == 1) << hr;
        got.error = Done(op.get(), IO_READ);
        got.line = StartLineOf(op.get(), &got.msg);
        got.body = Received(op.get());
        return got;
    }

    Peer peer;
    uint16_t peerPort = 0;
};

TEST_F(HttpSocket, ClientReadsEveryFramingOnOneConnection) {
    ASSERT_NO_FATAL_FAILURE(TraceModule("http"));
    StartPeer();
    CInterfacePtr<INet> net = Connected();
    ASSERT_TRUE(net);
    // One head serves all five cases. The key starting with ";" must not reach the wire, and the
    // Authorization value must not reach the log.
    CInterfacePtr<vesksdk::CNetmsg> head(vesksdk::NewNetmsg(), false);
    vesksdk::SetKeyvalString(head.get(), "X-Test", "1");
    vesksdk::SetKeyvalString(head.get(), ";x", "hidden");
    vesksdk::SetKeyvalString(head.get(), "Authorization", "Basic c2VjcmV0LXZhbHVl");

    // The cases share one connection, so a misjudged body end would show up as a broken start line
    // in the next case. HEAD matters here: its reply is taken as bodiless whatever length it
    // announces, and the bytes after its head belong to the next reply.
    struct Case {
        const char* method;
        const char* uri;
        const char* line;
        const char* body;
    } cases[] = {
        {"GET", "/len", "200|OK|1.1", "hello"},
        {"GET", "/chunked", "200|OK|1.1", "hello world"},
        {"HEAD", "/len", "200|OK|1.1", ""},
        {"GET", "/204", "204|No Content|1.1", ""},
        {"GET", "/slow", "200|OK|1.1", "hello world"},  // one byte a segment
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        Send(net.get(), c.method, c.uri, static_cast<INetmsg*>(head.get()));
        const Got got = ReadOne(net.get(), 1);
        EXPECT_EQ(got.error, 0u);
        EXPECT_EQ(got.line, c.line);
        EXPECT_EQ(got.body, c.body);
    }
    // 100 and the final reply are two messages.
    Send(net.get(), "GET", "/continue");
    // The interim reply leaves GET in the queue of unanswered methods, so the final reply is still
    // framed against it.
    EXPECT_EQ(ReadOne(net.get(), 1).line, "100|Continue|1.1");
    const Got final = ReadOne(net.get(), 1);
    EXPECT_EQ(final.line, "200|OK|1.1");
    EXPECT_EQ(final.body, "ok");
    // A head alone, then its body in sized pieces, then 0 at its end.
    Send(net.get(), "GET", "/pieces");
    // Size 0 returns the head at once and leaves the body to the reads that follow.
    const Got alone = ReadOne(net.get(), 0);
    EXPECT_EQ(alone.line, "200|OK|1.1");
    EXPECT_EQ(alone.body, "");
    ASSERT_TRUE(alone.msg);
    EXPECT_EQ(Header(alone.msg.get(), "content-length"), "10");
    // Ten bytes in pieces of four come as 4, 4 and 2, and then an empty read marks the end. That
    // last read has to be made before the next head can be read.
    for (const char* piece : {"0123", "4567", "89", ""}) EXPECT_EQ(ReadOne(net.get(), 4).body, piece);
    // A body that runs to the close, then the close between messages.
    Send(net.get(), "GET", "/close");
    const Got last = ReadOne(net.get(), 1);
    EXPECT_EQ(last.error, 0u);
    EXPECT_EQ(last.body, "until the end");
    // With nothing buffered at the close, the read ends with the disconnect error. A close in the
    // middle of a head would be a protocol error instead.
    EXPECT_EQ(ReadOne(net.get(), 1).error, 10101u);

    // Finding the request line first proves that the log is being captured, so the absence of the
    // header value means something.
    EXPECT_TRUE(LogHolds("Request: a=GET"));
    EXPECT_FALSE(LogHolds("c2VjcmV0LXZhbHVl"));

    // Every request went over one connection, with a Host and without the hidden key.
    std::string seen;
    std::string port;
    // Eight requests were sent: five from the table, then /continue, /pieces and /close. The text
    // between "SEEN " and the next space has to be the same in all of them, which shows a single
    // connection.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(peer.LineWith("SEEN ", &seen));
        const std::string from = seen.substr(5, seen.find(' ', 5) - 5);
        if (i == 0) port = from;
        EXPECT_EQ(from, port) << seen;
        EXPECT_NE(seen.find("Host: 127.0.0.1:" + std::to_string(peerPort)), std::string::npos) << seen;
        EXPECT_EQ(seen.find("hidden"), std::string::npos) << seen;
    }
}

TEST_F(HttpSocket, TunnelGivesTheEarlyBytesThenPassesRawBothWays) {
    StartPeer();
    const uint16_t echoPort = FreePort();
    Peer echo;
    // With fork, socat keeps listening after the CanConnect probe has used up a connection, and
    // PIPE echoes what it receives.
    const std::string listen = "TCP-LISTEN:" + std::to_string(echoPort) + ",bind=127.0.0.1,reuseaddr,fork";
    ASSERT_TRUE(echo.Start({"/usr/bin/socat", listen, "PIPE"}));
    ASSERT_TRUE(tavrin_test::WaitUntil([&] { return CanConnect(echoPort); }));
    CInterfacePtr<INet> net = Connected();
    ASSERT_TRUE(net);
    const std::string target = "127.0.0.1:" + std::to_string(echoPort);
    Send(net.get(), "CONNECT", target.c_str());
    // A 200 to CONNECT has no body, so bytes that follow its head stay buffered in the socket.
    const Got reply = ReadOne(net.get(), 1);
    EXPECT_EQ(reply.line, "200|Connection established|1.1");
    EXPECT_EQ(reply.body, "");
    CInterfaceQIPtr<IHttpTxTunnel> tunnel(net.get());
    ASSERT_TRUE(tunnel);
    // The switch comes after the reply is read and before the next read; otherwise "EARLY" would
    // be parsed as the start of another head.
    ASSERT_EQ(tunnel->SetTunnelMode(1), 0);
    EXPECT_EQ(ReadOne(net.get(), 64).body, "EARLY");

    auto write = NewOp();
    const std::string ping = "GET / HTTP/1.1\r\n\r\n";  // raw bytes, never parsed again
    ASSERT_EQ(write->AllocIoBuffer(0, ping.data(), 0, static_cast<uint32_t>(ping.size()),
                                   static_cast<uint32_t>(ping.size()), nullptr),
              0);
    ASSERT_EQ(write->SetIoBuffer(0, static_cast<uint32_t>(ping.size()), static_cast<uint32_t>(ping.size())),
              0);
    const HRESULT queued = net->Write(write.get(), 0);
    ASSERT_TRUE(queued == 0 || queued == 1) << queued;
    EXPECT_EQ(Done(write.get(), IO_WRITE), 0u);
    std::string back;
    // A stream may return the echo in several pieces, so reads repeat until all of it is back, at
    // most 100 times.
    for (int i = 0; i < 100 && back.size() < ping.size(); ++i) {
        auto read = NewOp();
        const std::string room(64, '\0');
        ASSERT_EQ(read->AllocIoBuffer(0, room.data(), 0, 64, 64, nullptr), 0);
        ASSERT_EQ(read->SetIoBuffer(0, 64, 1), 0);
        const HRESULT hr = net->Read(read.get());
        ASSERT_TRUE(hr == 0 || hr == 1) << hr;
        ASSERT_EQ(Done(read.get(), IO_READ), 0u);
        back += Received(read.get());
    }
    EXPECT_EQ(back, ping);
}

TEST_F(HttpSocket, BadRepliesEndTheirConnectionOnly) {
    StartPeer();
    // Opened before the failures and used after them, to show that a fault on one connection
    // leaves another alone.
    CInterfacePtr<INet> good = Connected();
    ASSERT_TRUE(good);
    for (const char* path : {"/big-head", "/many", "/badstatus", "/cl-neg", "/cl-huge", "/cl-two", "/te-cl",
                             "/chunk20", "/body-over", "/cut-head", "/folded"}) {
        SCOPED_TRACE(path);
        // Each path needs a fresh connection, because a protocol fault closes the lower socket.
        CInterfacePtr<INet> net = Connected();
        ASSERT_TRUE(net);
        Send(net.get(), "GET", path);
        EXPECT_EQ(ReadOne(net.get(), 1).error, static_cast<uint32_t>(VESK_E_PROTOCOL));
        // The connection is gone: nothing more comes from it.
        EXPECT_NE(ReadOne(net.get(), 1).error, 0u);
        net->Close(0);
    }
    Send(good.get(), "GET", "/len");
    const Got got = ReadOne(good.get(), 1);
    EXPECT_EQ(got.error, 0u);
    EXPECT_EQ(got.body, "hello");
}

TEST_F(HttpSocket, TextsThatWouldBreakTheHeadAreRefusedUnwritten) {
    StartPeer();
    CInterfacePtr<INet> net = Connected();
    ASSERT_TRUE(net);
    struct Case {
        // Strings with an embedded NUL are given an explicit length, since a plain literal would
        // end at the NUL. An empty name means that the case is about the method or URI and sends
        // no header.
        std::string method, uri, name, value;
    } cases[] = {
        {"GET\r\nX: 1", "/len", "", ""},
        {"GET", "/len\nX: 1", "", ""},
        {"GET", std::string("/len\0x", 6), "", ""},
        {"GET", "/len", "X-A", "v\r\nX-B: 2"},
        {"GET", "/len", "X-A", std::string("v\0", 2)},
        {"GET", "/len", "X A", "v"},
        {"GET", "/len", "X:A", "v"},
        {"GET", "/len", "X\x01", "v"},
    };
    // All cases use the same connection. A refusal must leave no bytes on the wire and no method
    // in the queue, or the valid request afterwards would get a wrong reply.
    for (const Case& c : cases) {
        CInterfacePtr<vesksdk::CNetmsg> head(vesksdk::NewNetmsg(), false);
        if (!c.name.empty()) {
            head->Headers().Set(vesksdk::MakeStringPair(c.name), 1, vesksdk::MakeStringPair(c.value));
        }
        auto op = NewOp();
        EXPECT_EQ(net->Request(Str(c.method), Str(c.uri), static_cast<INetmsg*>(head.get()), op.get()),
                  E_INVALIDARG)
            << c.method << " " << c.uri << " " << c.name;
    }
    Send(net.get(), "GET", "/len");
    EXPECT_EQ(ReadOne(net.get(), 1).body, "hello");
    std::string seen;
    ASSERT_TRUE(peer.LineWith("SEEN ", &seen));
    // In the first request the peer saw, Host comes directly after the URI, because BuildHead puts
    // it ahead of the other headers.
    EXPECT_NE(seen.find(" GET /len Host"), std::string::npos) << seen;  // the first thing the peer read
}

TEST_F(HttpSocket, ProtocolTextsAndFaces) {
    // The text is a transport with an optional version. Known but unavailable transports give
    // E_NOTIMPL, while malformed versions and unknown names give E_INVALIDARG.
    struct Case {
        const char* text;
        HRESULT result;
    } cases[] = {{"tcp", 0},
                 {"tcp/1.0", 0},
                 {"udp", E_NOTIMPL},
                 {"udp/1.1", E_NOTIMPL},
                 {"tcp/11", E_INVALIDARG},
                 {"http/1.1", E_INVALIDARG},
                 {"", E_INVALIDARG},
                 {"tls/1.1", E_NOTIMPL},
                 {"ssl", E_NOTIMPL}};  // no TLS module in this system root
    for (const Case& c : cases) {
        HRESULT hr = 0;
        NewSocket("http", c.text, &hr);
        EXPECT_EQ(hr, c.result) << c.text;
    }
    void* made = nullptr;
    IUnknown* none = nullptr;
    // The protocol socket needs a lower socket to work on, and a null one is refused.
    EXPECT_EQ(network->CreateVeskPtlSocket(Str("http"), &none, Str("tcp"), &made), E_INVALIDARG);

    // Slot 18 is Request through INet and Connect through IVeskTcpSocket.
    StartPeer();
    CInterfacePtr<INet> net = NewSocket("http", "tcp");
    ASSERT_TRUE(net);
    CInterfaceQIPtr<IVeskTcpSocket> tcp(net.get());
    CInterfaceQIPtr<IHttpTxTunnel> tunnel(net.get());
    CInterfaceQIPtr<IVeskIoObject> io(net.get());
    ASSERT_TRUE(tcp && tunnel && io);
    // The two interfaces must be distinct pointers, each with its own method table, or a call to
    // the shared slot could land in the wrong method. The connect below goes through one face and
    // the request through the other.
    EXPECT_NE(static_cast<void*>(tcp.get()), static_cast<void*>(net.get()));
    auto op = NewOp();
    ASSERT_EQ(tcp->Connect(Str("127.0.0.1"), peerPort, 0, op.get(), 0), 0);
    EXPECT_EQ(Done(op.get(), IO_CONNECT), 0u);
    Send(net.get(), "GET", "/len");
    EXPECT_EQ(ReadOne(net.get(), 1).body, "hello");
}

TEST_F(HttpSocket, NginxAnswersTheHostTheSocketAdds) {
    const uint16_t port = FreePort();
    const auto dir = root / "nginx";
    std::filesystem::create_directories(dir / "logs");
    {
        std::ofstream conf(dir / "nginx.conf");
        // The error log, pid file and body temp paths all lie in the test's own directory.
        conf << "error_log " << (dir / "logs/error.log").string() << ";\npid " << (dir / "nginx.pid").string()
             << ";\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
             << " client_body_temp_path " << (dir / "tmp").string()
             << ";\n server {\n  listen 127.0.0.1:" << port
             << ";\n  location / { return 200 \"nginx-ok\"; }\n }\n}\n";
    }
    Peer nginx;
    // Without daemon and master mode nginx stays one foreground process, the very one that Peer
    // started.
    ASSERT_TRUE(nginx.Start({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g",
                             "daemon off; master_process off;"}));
    ASSERT_TRUE(tavrin_test::WaitUntil([&] { return CanConnect(port); }));
    // Connected uses peerPort, so this points it at nginx instead of the scripted peer.
    peerPort = port;
    CInterfacePtr<INet> net = Connected();
    ASSERT_TRUE(net);
    // An HTTP/1.1 request without Host would get a 400 from nginx, so each 200 confirms the added
    // header. The second round shows that the first body was read exactly to its end and the
    // connection kept.
    for (int i = 0; i < 2; ++i) {
        Send(net.get(), "GET", "/");
        const Got got = ReadOne(net.get(), 1);
        EXPECT_EQ(got.line, "200|OK|1.1");
        EXPECT_EQ(got.body, "nginx-ok");
    }
}

}  // namespace
