// The TLS socket as a client, over the socket plug-in, against OpenSSL's and socat's servers on loopback.

#include "tavrin/wire_values.h"
#include "tls_host.h"

namespace tls_test {

// The function-local static loads the library on the first call, and C++ makes that initialisation
// run once even with several threads. Later calls return a reference to the same exports, which
// live until the program ends.
const tavrin_test::CoreExports& Core() {
    static const tavrin_test::CoreExports exports = tavrin_test::LoadCore(CORE_LIBRARY);
    return exports;
}

namespace {

using TlsClient = TlsHost;

TEST_P(TlsClient, HandshakesWithBothVersionsVerifiesAndMovesDataBothWays) {
    // The flag pins the server to one version, so a pass cannot succeed by falling back to the
    // other. Each pass has its own server and socket, and the trace names the version that failed.
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        Peer server;
        const uint16_t port = StartServer(&server, {version});
        ASSERT_NE(port, 0) << server.Output();
        auto ssl = NewTls();
        ASSERT_EQ(ConnectTo(ssl.get(), "localhost", port), 0u) << server.Output();
        const auto events = host->Events();
        EXPECT_NE(std::find(events.begin(), events.end(), "client/ssl.cert.verify: localhost ;context"),
                  events.end());
        // Reads: one that waits for the peer's bytes, then those bytes.
        auto read = ReadOp();
        // 1 means the read is pending. The server has sent nothing yet, so it cannot complete
        // inside the call; sending first would make this result a matter of timing.
        EXPECT_EQ(ssl->Read(read.get()), 1);
        server.Send("from server\n");
        ASSERT_EQ(Done(read.get()), 0u);
        EXPECT_EQ(Received(read.get()), "from server\n");
        auto write = WriteOp("from client\n");
        Send(ssl.get(), write.get());
        ASSERT_EQ(Done(write.get()), 0u);
        // The write's completion does not show that the server has decrypted the bytes, so its
        // output is awaited separately.
        EXPECT_TRUE(server.WaitOutput("from client\n")) << server.Output();
        ssl->Close(0);
    }
}

TEST_P(TlsClient, OneMebibyteRoundTripsThroughAnEcho) {
    Peer echo;
    const TestCerts& certs = TestCerts::Get();
    ASSERT_TRUE(echo.Start({"socat", "-d", "-d",
                            "OPENSSL-LISTEN:0,bind=127.0.0.1,verify=0,cert=" + certs.Path("leaf_plain.pem"),
                            "PIPE"}));
    // Port 0 lets the system choose, so the real port has to be taken from the line socat logs
    // once it listens.
    const uint16_t port = echo.WaitPort("listening on AF=2 ");
    ASSERT_NE(port, 0) << echo.Output();
    auto ssl = NewTls();
    ASSERT_EQ(ConnectTo(ssl.get(), "localhost", port), 0u) << echo.Output();
    // 1 << 20 is 1048576 bytes, or 64 full records of 16384, so the data must be split on the way
    // out and joined on the way back.
    const std::string data = Pattern(1 << 20, 3);
    auto write = WriteOp(data);
    Send(ssl.get(), write.get());
    // Read before waiting for the write: the echo returns bytes while it still receives. If nobody
    // read them, the socket buffers could fill in both directions and the write might never
    // complete.
    const std::string back = ReadBytes(ssl.get(), data.size());
    EXPECT_EQ(Done(write.get()), 0u);
    EXPECT_EQ(back.size(), data.size());
    // A plain comparison keeps a mismatch from printing the whole mebibyte.
    EXPECT_TRUE(back == data);
    // The caller's bytes were read where they are, never encrypted in place.
    void* buffer = nullptr;
    ASSERT_EQ(write->GetIoBufferObject(0, nullptr, &buffer), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(buffer), data.size()), data);
}

TEST_P(TlsClient, VerdictsOfTheHostAndThePlatform) {
    struct Row {
        const char* what;
        const char* leaf;   // the server's certificate
        const char* name;   // the name connected to
        HRESULT answer;     // the host's answer to the verification event
        uint32_t expected;  // the Connect's error
    };
    // E_NOTIMPL leaves the verdict to the platform. The first two rows share a certificate and
    // differ only in the answer, so 0 must override the platform's failure. In the third the
    // host's 1 becomes E_ACCESSDENIED.
    const Row rows[] = {
        {"unknown root, host has no verdict", "otherleaf", "localhost", E_NOTIMPL, 0x800B0109},
        {"unknown root, host accepts", "otherleaf", "localhost", 0, 0},
        {"host refuses", "leaf", "localhost", 1, static_cast<uint32_t>(E_ACCESSDENIED)},
        {"another name", "leaf", "127.0.0.2", E_NOTIMPL, 0x800B010F},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Set before connecting, because the verification event is raised during the handshake.
        host->SetAnswer(r.answer);
        Peer server;
        // The server must listen on the address the row connects to, or the last row would fail to
        // connect before any name is checked.
        std::vector<std::string> extra = {"-accept",
                                          std::string(r.name) == "127.0.0.2" ? "127.0.0.2:0" : "127.0.0.1:0"};
        const uint16_t port = StartServer(&server, extra, r.leaf);
        ASSERT_NE(port, 0) << server.Output();
        auto ssl = NewTls();
        EXPECT_EQ(ConnectTo(ssl.get(), r.name, port), r.expected);
        // A refused handshake leaves no data phase: nothing can be written.
        auto write = WriteOp("secret");
        // The accepted row is left out because its write would be started instead of refused.
        if (r.expected != 0) {
            EXPECT_EQ(ssl->Write(write.get(), 0), E_ACCESSDENIED);
        }
        ssl->Close(0);
    }
}

TEST_P(TlsClient, ArgumentsAndStates) {
    auto ssl = NewTls(nullptr, "tls", false);
    CInterfaceQIPtr<IVeskTcpSocket> tcp(ssl.get());
    // One operation serves all the calls below: each that receives it returns an error, so it
    // never becomes pending.
    auto op = NewOp();
    // Before Open: no thread, no frame.
    CInterfacePtr<ITavrinThread> none;
    EXPECT_EQ(ssl->Get(HOLDER_THREAD, 0, IID_ITavrinThread, reinterpret_cast<void**>(none.put())),
              E_ACCESSDENIED);
    // The arguments are valid, so the refusal comes from the unopened state alone.
    EXPECT_EQ(tcp->Connect(Str("localhost"), 443, 0, op.get(), 0), E_ACCESSDENIED);
    ASSERT_EQ(ssl->Open(thread.get(), 2, SOCK_STREAM, 6), 0);
    sockets.push_back(ssl);
    // A repeated Open returns 1 instead of failing, and the socket still reports the thread given
    // first.
    EXPECT_EQ(ssl->Open(thread.get(), 2, SOCK_STREAM, 6), 1);
    CInterfacePtr<ITavrinThread> owner;
    EXPECT_EQ(ssl->Get(HOLDER_THREAD, 0, IID_ITavrinThread, reinterpret_cast<void**>(owner.put())), 0);
    EXPECT_EQ(owner.get(), thread.get());
    // Each bad argument is tried with the others valid, so every result has a single cause.
    EXPECT_EQ(tcp->Connect(Str(""), 443, 0, op.get(), 0), E_INVALIDARG);
    EXPECT_EQ(tcp->Connect(Str("localhost"), 443, 0, nullptr, 0), E_INVALIDARG);
    // Before a handshake there is no data phase.
    EXPECT_EQ(ssl->Read(op.get()), E_ACCESSDENIED);
    EXPECT_EQ(ssl->Write(op.get(), 0), E_ACCESSDENIED);

    // A lower socket without a TCP face cannot connect.
    CInterfacePtr<IVeskRawSocket> raw;
    // The TLS object still offers the TCP interface over a raw socket; the mismatch shows only
    // when Connect is called.
    ASSERT_EQ(network->CreateVeskRawSocket(SOCK_STREAM, raw.put()), 0);
    auto overRaw = NewTls(raw.get());
    CInterfaceQIPtr<IVeskTcpSocket> rawTcp(overRaw.get());
    EXPECT_EQ(rawTcp->Connect(Str("localhost"), 443, 0, op.get(), 0), E_NOTIMPL);
    EXPECT_TRUE(
        tavrin_test::WaitUntil([&] { return log->Count(" is not support[tcp.Connect]", " E ") > 0; }));
}

TEST_P(TlsClient, ClientCertificateForAServerThatRequiresOne) {
    for (bool withCertificate : {true, false}) {
        SCOPED_TRACE(withCertificate ? "with" : "without");
        Peer server;
        // The capital -Verify makes a client certificate mandatory, and -CAfile names the
        // authority it is checked against.
        const uint16_t port =
            StartServer(&server, {"-Verify", "1", "-CAfile", TestCerts::Get().Path("ca.pem"), "-tls1_2"});
        ASSERT_NE(port, 0) << server.Output();
        auto ssl = NewTls();
        if (withCertificate) {
            const std::string blob = TestCerts::Get().Read("client.p12");
            // The certificate must be set before Connect, since the handshake is where the server
            // asks for it.
            ASSERT_EQ(ssl->SetCryptContext(Str("localhost"), nullptr, Str(blob), Str("")), 0);
        }
        uint32_t error = ConnectTo(ssl.get(), "localhost", port);
        if (error == 0 && withCertificate) {
            auto write = WriteOp("ping\n");
            Send(ssl.get(), write.get());
            EXPECT_EQ(Done(write.get()), 0u);
            EXPECT_TRUE(server.WaitOutput("ping")) << server.Output();
        } else if (error == 0) {
            // Should the handshake end first, the server's refusal ends the first read.
            ReadBytes(ssl.get(), 1, &error);
        }
        // Without a certificate any error will do: its value depends on whether the refusal
        // reaches the Connect or the first read.
        if (withCertificate) {
            EXPECT_EQ(error, 0u) << server.Output();
        } else {
            EXPECT_NE(error, 0u) << server.Output();
        }
        ssl->Close(0);
    }
}

// The parameterised tests run only through this instantiation: five tests on two engines give ten
// cases.
INSTANTIATE_TEST_SUITE_P(Engines, TlsClient, ::testing::Values(ENGINE_COMPLETION_PORT, ENGINE_APC),
                         EngineName);

}  // namespace
}  // namespace tls_test
