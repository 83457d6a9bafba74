// The HTTP socket as a server: connections a listener accepts, adopted with Attach type 1, answering curl.
#include "msg_host.h"
#include "tavrin/sdk/netmsg.h"
#include "tavrin/sdk/sock_address.h"

namespace {

using namespace msg_test;

class HttpServer : public MsgHost {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartHost(HTTP_MODULE, "http.so"));
        ASSERT_EQ(network->CreateVeskTcpSocketListener(Str(""), listener.put()), 0);
        ASSERT_EQ(listener->Open(thread.get(), 2, 1, 6), 0);
        CInterfaceQIPtr<IVeskIoObject> io(listener.get());
        devices.push_back(CInterfacePtr<IVeskIoObject>(io.get()));
        auto op = NewOp();
        // Port 0 lets the system pick a free port. The chosen one is read back from the completed
        // operation, and Url builds on it.
        ASSERT_EQ(listener->Bind(Str("127.0.0.1"), 0, 1, op.get()), 0);
        ASSERT_EQ(Done(op.get(), IO_BIND), 0u);
        void* param = nullptr;
        ASSERT_EQ(op->GetIoParams(1, &param), 0);
        vesksdk::GetAddressPort(static_cast<vesksdk::SockAddressRecord*>(param), &port);
        ASSERT_NE(port, 0);
    }
    // The listener is closed and released before the base class takes the host down.
    void TearDown() override {
        if (listener) listener->Close(0);
        listener = CInterfacePtr<IVeskTcpSocketListener>();
        MsgHost::TearDown();
    }
    // The next accepted connection as an http socket in the server role.
    CInterfacePtr<INet> Accept() {
        // The accepted stream socket is passed as the lower socket of a new http socket. That one
        // starts out as a client, and only Attach with type 1 turns it into a server.
        auto op = NewOp();
        EXPECT_EQ(listener->Accept(op.get()), 0);
        EXPECT_EQ(Done(op.get(), IO_ACCEPT), 0u);
        CInterfacePtr<IUnknown> accepted;
        EXPECT_EQ(op->GetCompletedObject(0, IID_IUnknown, vesksdk::PutVoid(accepted)), 0);
        IUnknown* lower = accepted.get();
        void* made = nullptr;
        EXPECT_EQ(network->CreateVeskPtlSocket(Str("http"), &lower, Str("tcp"), &made), 0);
        CInterfacePtr<IUnknown> object(static_cast<IUnknown*>(made), false);
        CInterfacePtr<INet> net;
        EXPECT_EQ(vesksdk::QueryInto(object.get(), &net), 0);
        if (!net) return net;
        CInterfaceQIPtr<IVeskIoObject> io(net.get());
        devices.push_back(CInterfacePtr<IVeskIoObject>(io.get()));
        auto attach = NewOp();
        EXPECT_EQ(net->Attach(thread.get(), 1, 0, nullptr, nullptr, attach.get()), 0);
        // The lower connection is already open, so the http socket itself completes this
        // operation, as a connect.
        EXPECT_EQ(Done(attach.get(), IO_CONNECT), 0u);
        return net;
    }
    // A request read with the requested size: "method|uri|version", its message and body.
    std::string ReadRequest(INet* net, uint32_t requested, CInterfacePtr<INetmsg>* msg, std::string* body) {
        auto op = NewOp(requested);
        const HRESULT hr = net->Read(op.get());
        // Read may return 0 or 1, and in both cases the outcome is taken from the operation's
        // completion.
        EXPECT_TRUE(hr == 0 || hr == 1) << hr;
        EXPECT_EQ(Done(op.get(), IO_READ), 0u);
        if (body != nullptr) *body = Received(op.get());
        return StartLineOf(op.get(), msg);
    }
    // Request writes only the head, with the status in the place of a client's method and the
    // reason in the place of its URI. The body follows in a separate Write. With length false the
    // head goes out without a framing header, to see what the socket adds.
    void Answer(INet* net, const char* status, const char* reason, const std::string& body,
                bool length = true) {
        CInterfacePtr<vesksdk::CNetmsg> head(vesksdk::NewNetmsg(), false);
        if (length) vesksdk::SetKeyvalString(head.get(), "Content-Length", std::to_string(body.size()));
        auto op = NewOp();
        ASSERT_EQ(net->Request(Str(status), Str(reason), static_cast<INetmsg*>(head.get()), op.get()), 0);
        EXPECT_EQ(Done(op.get(), IO_WRITE), 0u);
        // An empty body needs no write, since the head alone completes the answer.
        if (body.empty()) return;
        auto write = NewOp();
        const auto n = static_cast<uint32_t>(body.size());
        ASSERT_EQ(write->AllocIoBuffer(0, body.data(), 0, n, n, nullptr), 0);
        ASSERT_EQ(write->SetIoBuffer(0, n, n), 0);
        const HRESULT hr = net->Write(write.get(), 0);
        ASSERT_TRUE(hr == 0 || hr == 1) << hr;
        EXPECT_EQ(Done(write.get(), IO_WRITE), 0u);
    }
    std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    CInterfacePtr<IVeskTcpSocketListener> listener;
    uint16_t port = 0;
};

// The connection can be used again only if curl knows where the first answer ends, which the
// Content-Length from Answer tells it. The first request is read with size 0 and the second with
// 1; a GET without a body gives the same start line either way and leaves nothing to drain in
// between.
TEST_F(HttpServer, CurlGetsTwoAnswersOverOneConnection) {
    Peer curl;
    ASSERT_TRUE(curl.Start({"/usr/bin/curl", "-s", "--max-time", "60", Url("/p"), Url("/q")}));
    CInterfacePtr<INet> net = Accept();
    ASSERT_TRUE(net);
    CInterfacePtr<INetmsg> msg;
    EXPECT_EQ(ReadRequest(net.get(), 0, &msg, nullptr), "GET|/p|1.1");
    ASSERT_TRUE(msg);
    // rfind with position 0 returns 0 only when the value starts with "curl/".
    EXPECT_EQ(Header(msg.get(), "User-Agent").rfind("curl/", 0), 0u) << Header(msg.get(), "User-Agent");
    EXPECT_EQ(Header(msg.get(), "Host"), "127.0.0.1:" + std::to_string(port));
    Answer(net.get(), "200", "OK", "hello\n");
    // curl's second URL comes over the same connection.
    EXPECT_EQ(ReadRequest(net.get(), 1, nullptr, nullptr), "GET|/q|1.1");
    Answer(net.get(), "200", "OK", "world\n");
    // Both bodies end in a newline so that they can be read from curl's output line by line.
    std::string line;
    ASSERT_TRUE(curl.Line(&line));
    EXPECT_EQ(line, "hello");
    ASSERT_TRUE(curl.Line(&line));
    EXPECT_EQ(line, "world");
}

// With -d curl sends a POST with a nine-byte body, and a read of size 1 must return it together
// with the head. The -w option prints the status once the transfer is over, so the line "201" also
// shows that curl saw the answer end.
TEST_F(HttpServer, PostBodyReadsWithItsHeadAndAnEmptyAnswerIsFramed) {
    Peer curl;
    ASSERT_TRUE(curl.Start({"/usr/bin/curl", "-s", "--max-time", "60", "-o", "/dev/null", "-w",
                            "%{http_code}\n", "-d", "abc=1&d=2", Url("/form")}));
    CInterfacePtr<INet> net = Accept();
    ASSERT_TRUE(net);
    std::string body;
    EXPECT_EQ(ReadRequest(net.get(), 1, nullptr, &body), "POST|/form|1.1");
    EXPECT_EQ(body, "abc=1&d=2");
    // No framing header given: the socket adds "Content-Length: 0", or curl would wait for the close.
    Answer(net.get(), "201", "Created", "", false);
    std::string line;
    ASSERT_TRUE(curl.Line(&line));
    EXPECT_EQ(line, "201");
}

}  // namespace
