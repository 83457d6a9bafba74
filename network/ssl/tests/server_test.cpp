// The TLS socket as a server: the listener that hands out TLS sockets, the certificate asked of the host, the
// handshakes Attach starts and the limit on a silent client's handshake.

#include <dirent.h>

#include "tavrin/wire_values.h"
#include "tls_host.h"

namespace tls_test {
namespace {

// Sockets among the process's descriptors (pools keep event descriptors of their own for their life).
size_t OpenSockets() {
    size_t n = 0;
    // Each entry here is a link, and a socket's link text starts with "socket:". If the directory
    // cannot be opened the count is 0.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            // readlink does not terminate its result, so the buffer is zeroed and one byte is held
            // back. Entries that are not links, such as "." and "..", make it fail and are
            // skipped.
            char target[64] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target).rfind("socket:", 0) == 0)
                ++n;
        }
        closedir(dir);
    }
    return n;
}

// Fixture for the server side. Listeners and accepted sockets are also kept in the sockets list,
// so a test that needs them gone must close them and clear that list as well as drop its own
// pointers.
class TlsServer : public TlsHost {
protected:
    std::map<std::string, std::string> Settings() override {
        auto settings = TlsHost::Settings();
        // Short enough for the silent-client test, long enough for a handshake on a loaded machine.
        settings["ssl_handshake_timeout"] = "3000";
        return settings;
    }

    // A TLS listener on a loopback port, with the test leaf unless told otherwise.
    CInterfacePtr<ISsl> Listen(uint16_t* port, bool certificate = true) {
        CInterfacePtr<IVeskTcpSocketListener> lower;
        EXPECT_EQ(network->CreateVeskTcpSocketListener(Str(""), lower.put()), 0);
        // The TLS socket is built over a listener instead of a stream socket. The calls below go
        // to the TLS object, which therefore has to answer the listener interface itself.
        auto ssl = NewTls(lower.get(), "tls", false);
        if (certificate) GiveLeaf(ssl.get());
        EXPECT_EQ(ssl->Open(thread.get(), 2, SOCK_STREAM, 6), 0);
        sockets.push_back(ssl);
        CInterfaceQIPtr<IVeskTcpSocketListener> listener(ssl.get());
        // Port 0 lets the system choose a free port, and the next call reads back which one it
        // was.
        EXPECT_EQ(listener->Bind(Str("127.0.0.1"), 0, 0, nullptr), 0);
        EXPECT_EQ(ssl->GetSockAddress(nullptr, nullptr, port, nullptr), 0);
        return ssl;
    }
    static HRESULT GiveLeaf(ISsl* ssl) {
        const std::string blob = TestCerts::Get().Read("leaf.p12");
        return ssl->SetCryptContext(Str(""), nullptr, Str(blob), Str(TestCerts::kPassword));
    }
    // The TLS socket an accept completed with.
    CInterfacePtr<ISsl> Accepted(IVeskIoOperation* op) {
        CInterfacePtr<ISsl> ssl;
        // For a TLS listener, object 0 of the finished operation is the new TLS socket. If there
        // is none the pointer stays empty and the caller gets null.
        op->GetCompletedObject(0, IID_ISsl, reinterpret_cast<void**>(ssl.put()));
        if (ssl) sockets.push_back(ssl);
        return ssl;
    }
    // "openssl s_client" to a local port, trusting the test CA; its input stays open.
    static bool StartClient(Peer* peer, uint16_t port, std::vector<std::string> extra = {}) {
        // With -verify_return_error the client ends the handshake when verification fails, so a
        // bad certificate shows up as a failed connection and not just as a line of output.
        std::vector<std::string> args = {"openssl",
                                         "s_client",
                                         "-connect",
                                         "127.0.0.1:" + std::to_string(port),
                                         "-servername",
                                         "localhost",
                                         "-verify_return_error",
                                         "-CAfile",
                                         TestCerts::Get().Path("ca.pem")};
        args.insert(args.end(), extra.begin(), extra.end());
        return peer->Start(args, true);
    }
};

TEST_P(TlsServer, ListenerHandsEachClientANewTlsSocketAndKeepsListening) {
    // Counted before the listener exists, so that a descriptor left behind by the block below
    // shows up at the end. The block's closing brace drops all operations, interfaces and peers.
    const size_t before = OpenSockets();
    {
        uint16_t port = 0;
        auto listener = Listen(&port);
        ASSERT_NE(port, 0);
        CInterfaceQIPtr<IVeskTcpSocketListener> face(listener.get());
        auto first = NewOp();
        auto second = NewOp();
        // Both accepts are pending before any client connects. They are served in order: s_client
        // completes the first and curl the second.
        ASSERT_EQ(face->Accept(first.get()), 0);
        ASSERT_EQ(face->Accept(second.get()), 0);

        Peer client;
        ASSERT_TRUE(StartClient(&client, port));
        uint64_t action = 0;
        ASSERT_EQ(Done(first.get(), &action), 0u) << client.Output();
        EXPECT_EQ(action, IO_ACCEPT);
        auto one = Accepted(first.get());
        ASSERT_TRUE(one);
        EXPECT_NE(one.get(), listener.get());
        // An accept completes only with a socket that is ready for use; 0 here means open.
        EXPECT_EQ(one->IsOpened(nullptr), 0);
        EXPECT_TRUE(client.WaitOutput("Verify return code: 0 (ok)")) << client.Output();
        client.Send("over tls\n");
        EXPECT_EQ(ReadBytes(one.get(), 9), "over tls\n");
        auto reply = WriteOp("answer\n");
        Send(one.get(), reply.get());
        EXPECT_EQ(Done(reply.get()), 0u);
        EXPECT_TRUE(client.WaitOutput("answer\n")) << client.Output();

        // curl over the same listener: one canned response.
        Peer curl;
        ASSERT_TRUE(
            curl.Start({"curl", "-sS", "--max-time", "60", "--cacert", TestCerts::Get().Path("ca.pem"),
                        "https://localhost:" + std::to_string(port) + "/"}));
        ASSERT_EQ(Done(second.get(), &action), 0u) << curl.Output();
        auto two = Accepted(second.get());
        ASSERT_TRUE(two);
        EXPECT_NE(two.get(), one.get());
        std::string request;
        uint32_t error = 0;
        // Reading one byte at a time stops exactly after the blank line that ends the request. The
        // error check ends the loop if the connection breaks first.
        while (request.find("\r\n\r\n") == std::string::npos && error == 0)
            request += ReadBytes(two.get(), 1, &error);
        EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << request;
        // Content-Length 6 matches "canned". The write is awaited before Close so that the whole
        // response is on its way when the connection ends.
        auto response = WriteOp("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ncanned");
        Send(two.get(), response.get());
        EXPECT_EQ(Done(response.get()), 0u);
        two->Close(0);
        EXPECT_EQ(curl.Wait(), 0) << curl.Output();
        EXPECT_EQ(curl.Output(), "canned");
        one->Close(0);
        client.Stop(SIGTERM);
        for (auto& s : sockets) s->Close(0);
        // The list holds references of its own; without clearing it the socket objects would
        // outlive the block.
        sockets.clear();
    }
    // Descriptors may be closed a little after Close returns, hence the polling. The test is "at
    // most", since sockets counted at the start may have gone in the meantime.
    EXPECT_TRUE(tavrin_test::WaitUntil([&] { return OpenSockets() <= before; }))
        << OpenSockets() << " sockets, " << before << " before";
}

TEST_P(TlsServer, CertificateAskedOfTheHost) {
    struct Row {
        const char* what;
        bool before;    // the listener has its certificate already
        bool hostSets;  // the host sets one during "server/cert.get"
        // What the accept operation completes with, after the certificate has been asked for.
        uint32_t expected;
        // How often the host must have seen "server/cert.get": once if the listener has no
        // certificate, not at all if it has one.
        size_t asked;
    };
    const Row rows[] = {
        {"host sets it", false, true, 0, 1},
        {"host sets nothing", false, false, static_cast<uint32_t>(E_INVALIDARG), 1},
        {"set beforehand", true, false, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        size_t asked = 0;
        // The callback holds references to r and asked, which live for one round only. That is why
        // the answer is replaced before the round ends.
        host->SetAnswer(E_NOTIMPL, [&](IKeyvalSetter* set, ISsl* ssl) -> HRESULT {
            std::string type;
            vesksdk::GetKeyvalString(set, ";dattype", &type);
            // Other events get no verdict, so the handler applies its default to them and only
            // certificate requests are counted.
            if (type != "server/cert.get") return E_NOTIMPL;
            ++asked;
            if (r.hostSets) {
                GiveLeaf(ssl);
                vesksdk::SetKeyvalString(set, ";version", "tls/1.2");
            }
            // The answer is 0 even when nothing was set: the accept then fails with E_INVALIDARG
            // because the certificate is missing, not because of what the host returned.
            return 0;
        });
        uint16_t port = 0;
        auto listener = Listen(&port, r.before);
        CInterfaceQIPtr<IVeskTcpSocketListener> face(listener.get());
        auto op = NewOp();
        ASSERT_EQ(face->Accept(op.get()), 0);
        Peer client;
        ASSERT_TRUE(StartClient(&client, port));
        // A missing certificate must complete the operation with an error; the accept may not stay
        // pending.
        EXPECT_EQ(Done(op.get()), r.expected) << client.Output();
        EXPECT_EQ(asked, r.asked);
        if (r.expected != 0) {
            EXPECT_TRUE(tavrin_test::WaitUntil([&] { return log->Count("can't get cert", " E ") > 0; }));
        } else {
            EXPECT_TRUE(client.WaitOutput("Verify return code: 0 (ok)")) << client.Output();
        }
        host->SetAnswer(E_NOTIMPL);
        // Each round starts with a listener of its own, so the previous one is closed and released
        // here.
        for (auto& s : sockets) s->Close(0);
        sockets.clear();
    }
}

TEST_P(TlsServer, AttachRunsEitherSideOnAConnectionMadeElsewhere) {
    // Server side: a plain listener's connection, detached from its socket and attached with type 1.
    {
        CInterfacePtr<IVeskTcpSocketListener> plain;
        ASSERT_EQ(network->CreateVeskTcpSocketListener(Str(""), plain.put()), 0);
        ASSERT_EQ(plain->Open(thread.get(), 2, SOCK_STREAM, 6), 0);
        ASSERT_EQ(plain->Bind(Str("127.0.0.1"), 0, 0, nullptr), 0);
        uint16_t port = 0;
        ASSERT_EQ(plain->GetSockAddress(nullptr, nullptr, &port, nullptr), 0);
        auto accept = NewOp();
        ASSERT_EQ(plain->Accept(accept.get()), 0);
        Peer client;
        ASSERT_TRUE(StartClient(&client, port));
        ASSERT_EQ(Done(accept.get()), 0u);
        CInterfacePtr<IVeskRawSocket> accepted;
        // The plain listener's new socket is fetched as object 1, whereas Accepted takes object 0
        // from a TLS listener.
        ASSERT_EQ(accept->GetCompletedObject(1, IID_IVeskRawSocket, reinterpret_cast<void**>(accepted.put())),
                  0);
        uint64_t handle = 0;
        ASSERT_EQ(accepted->GetHandle(0, &handle), 0);
        // The handle is read first, because Detach makes the socket give up the connection. From
        // then on the descriptor is the test's to pass on.
        ASSERT_EQ(accepted->Detach(0), 0);
        // No lower socket is given, as Attach supplies the connection.
        auto ssl = NewTls(nullptr, "tls", false);
        // Type 1 runs the server's side of the handshake, so the certificate has to be in place
        // before Attach.
        ASSERT_EQ(GiveLeaf(ssl.get()), 0);
        auto op = NewOp();
        const auto h = reinterpret_cast<HANDLE>(handle);
        // A return of 0 means only that the handshake has started; its outcome arrives through op.
        ASSERT_EQ(ssl->Attach(thread.get(), 1, 0, h, h, op.get()), 0);
        sockets.push_back(ssl);
        ASSERT_EQ(Done(op.get()), 0u) << client.Output();
        client.Send("attached\n");
        EXPECT_EQ(ReadBytes(ssl.get(), 9), "attached\n");
        plain->Close(0);
    }
    // Client side: a plain connection to a TLS server, attached with type 0.
    {
        Peer server;
        const uint16_t port = StartServer(&server, {});
        ASSERT_NE(port, 0) << server.Output();
        CInterfacePtr<IVeskTcpSocket> tcp;
        ASSERT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
        ASSERT_EQ(tcp->Open(thread.get(), 2, SOCK_STREAM, 6), 0);
        auto connect = NewOp();
        ASSERT_EQ(tcp->Connect(Str("127.0.0.1"), port, 0, connect.get(), 30000), 0);
        // The connection must be established before its handle is taken over, or the TLS handshake
        // would start on a socket that is still connecting.
        ASSERT_EQ(Done(connect.get()), 0u);
        uint64_t handle = 0;
        ASSERT_EQ(tcp->GetHandle(0, &handle), 0);
        ASSERT_EQ(tcp->Detach(0), 0);
        auto ssl = NewTls(nullptr, "tls", false);
        auto op = NewOp();
        const auto h = reinterpret_cast<HANDLE>(handle);
        // Type 0 runs the client's side, which needs no certificate of its own, so SetCryptContext
        // is not called.
        ASSERT_EQ(ssl->Attach(thread.get(), 0, 0, h, h, op.get()), 0);
        sockets.push_back(ssl);
        ASSERT_EQ(Done(op.get()), 0u) << server.Output();
        auto write = WriteOp("client side\n");
        Send(ssl.get(), write.get());
        EXPECT_EQ(Done(write.get()), 0u);
        EXPECT_TRUE(server.WaitOutput("client side\n")) << server.Output();
    }
}

TEST_P(TlsServer, SilentClientIsDroppedAfterTheHandshakeLimit) {
    uint16_t port = 0;
    auto listener = Listen(&port);
    CInterfaceQIPtr<IVeskTcpSocketListener> face(listener.get());
    auto op = NewOp();
    ASSERT_EQ(face->Accept(op.get()), 0);
    Peer silent;
    // With -u socat copies only from the connection to its output. It connects but never sends a
    // first handshake message, and it exits when the server closes.
    ASSERT_TRUE(silent.Start({"socat", "-u", "TCP4:127.0.0.1:" + std::to_string(port), "STDOUT"}));
    // The client stays connected and silent, so what ends this accept is the limit of 3000 put
    // into Settings.
    EXPECT_EQ(Done(op.get()), static_cast<uint32_t>(ERROR_TIMEOUT));
    // The connection went with it: the client sees the end of its stream.
    EXPECT_EQ(silent.Wait(), 0) << silent.Output();
    // The listener still serves the next client.
    auto next = NewOp();
    ASSERT_EQ(face->Accept(next.get()), 0);
    Peer client;
    ASSERT_TRUE(StartClient(&client, port));
    // The timeout ended one connection and left the listener usable, so a client that does speak
    // completes normally.
    EXPECT_EQ(Done(next.get()), 0u) << client.Output();
}

// Runs each test of this fixture once per I/O engine, so both ways of delivering completions are
// covered.
INSTANTIATE_TEST_SUITE_P(Engines, TlsServer, ::testing::Values(ENGINE_COMPLETION_PORT, ENGINE_APC),
                         EngineName);

}  // namespace
}  // namespace tls_test
