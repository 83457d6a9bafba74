// The TLS socket over the provider's own table with single entries replaced: the paths no real peer takes.

#include <atomic>
#include <string_view>

#include "ssl_handler.h"
#include "tavrin/sdk/logger_client.h"
#include "tls_host.h"
#include "tls_relay.h"

namespace tls_test {
namespace {

std::atomic<int> g_incompleteLeft{0};
std::vector<ULONG> g_dataReps;
std::mutex g_dataRepsMutex;
SecurityFunctionTableA g_real{};

SECURITY_STATUS FailingEncrypt(PCtxtHandle, ULONG, SecBufferDesc*, ULONG) noexcept {
    return SEC_E_INTERNAL_ERROR;
}

SECURITY_STATUS FailingControl(PCtxtHandle, SecBufferDesc*) noexcept { return SEC_E_UNSUPPORTED_FUNCTION; }

// Steps with input: the first answers that credentials are incomplete, without consuming anything.
SECURITY_STATUS IncompleteOnce(PCredHandle credential, PCtxtHandle context, char* target, ULONG flags,
                               ULONG reserved, ULONG dataRep, SecBufferDesc* input, ULONG reserved2,
                               PCtxtHandle newContext, SecBufferDesc* output, ULONG* attributes,
                               TimeStamp* expiry) noexcept {
    if (input != nullptr) {
        std::scoped_lock lock(g_dataRepsMutex);
        g_dataReps.push_back(dataRep);
        if (g_incompleteLeft.fetch_sub(1) > 0) return SEC_I_INCOMPLETE_CREDENTIALS;
    }
    return g_real.InitializeSecurityContextA(credential, context, target, flags, reserved, dataRep, input,
                                             reserved2, newContext, output, attributes, expiry);
}

// Decrypts as the provider does, but a record whose data holds "renegotiate" asks for a new handshake (once
// per arming).
std::atomic<bool> g_renegotiateArmed{false};
SECURITY_STATUS RenegotiatingDecrypt(PCtxtHandle context, SecBufferDesc* message, ULONG sequence,
                                     ULONG* qop) noexcept {
    const auto real = g_real.DecryptMessage != nullptr ? g_real.DecryptMessage : g_real.Reserved4;
    const SECURITY_STATUS st = real(context, message, sequence, qop);
    if (st != SEC_E_OK || !g_renegotiateArmed) return st;
    for (ULONG i = 0; i < message->cBuffers; ++i) {
        const SecBuffer& b = message->pBuffers[i];
        if (b.BufferType != SECBUFFER_DATA || b.pvBuffer == nullptr) continue;
        if (std::string_view(static_cast<const char*>(b.pvBuffer), b.cbBuffer).find("renegotiate") !=
            std::string_view::npos) {
            g_renegotiateArmed = false;
            return SEC_I_RENEGOTIATE;
        }
    }
    return st;
}

class TlsScripted : public TlsHost {
protected:
    void SetUp() override {
        TlsHost::SetUp();
        if (HasFatalFailure()) return;
        // This binary's copy of the handler logs through the test's core.
        vesksdk::SetInstancesManager(manager);
        g_real = *InitSecurityInterfaceA();
        // This binary's provider trusts nothing of the test's: the host accepts each peer.
        host->SetAnswer(0);
    }

    // A handler of this binary over a TCP socket of the plug-in, with table as its provider.
    CInterfacePtr<ISsl> Scripted(const SecurityFunctionTableA& table) {
        CInterfacePtr<IVeskTcpSocket> tcp;
        EXPECT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
        ISsl* face = nullptr;
        EXPECT_EQ(vesksdk::CreateObject<ssl::CVNetSslHandler>(&face, static_cast<IVeskRawSocket*>(tcp.get()),
                                                              ssl::ProtocolText("tls"), table),
                  0);
        CInterfacePtr<ISsl> ssl(face, false);
        EXPECT_EQ(ssl->Open(thread.get(), 2, SOCK_STREAM, 6), 0);
        sockets.push_back(ssl);
        return ssl;
    }
};

TEST_P(TlsScripted, AFailedEncryptionCompletesTheWriteWith65537) {
    SecurityFunctionTableA table = g_real;
    table.EncryptMessage = &FailingEncrypt;
    table.Reserved3 = &FailingEncrypt;
    Peer server;
    const uint16_t port = StartServer(&server, {});
    ASSERT_NE(port, 0);
    auto ssl = Scripted(table);
    ASSERT_EQ(ConnectTo(ssl.get(), "localhost", port), 0u);
    auto write = WriteOp("never sent");
    Send(ssl.get(), write.get());
    EXPECT_EQ(Done(write.get()), 0x10001u);
    EXPECT_TRUE(tavrin_test::WaitUntil([&] {
        return log->Count("encode Ssl packet, lErrorCode: " + std::to_string(SEC_E_INTERNAL_ERROR), " E ") >
               0;
    }));
    // The next write meets the same refusal: nothing waits for ever.
    auto next = WriteOp("nor this");
    Send(ssl.get(), next.get());
    EXPECT_EQ(Done(next.get()), 0x10001u);
}

TEST_P(TlsScripted, AFailedCloseNotificationStillClosesEverything) {
    SecurityFunctionTableA table = g_real;
    table.ApplyControlToken = &FailingControl;
    Peer server;
    const uint16_t port = StartServer(&server, {});
    ASSERT_NE(port, 0);
    auto ssl = Scripted(table);
    ASSERT_EQ(ConnectTo(ssl.get(), "localhost", port), 0u);
    auto read = ReadOp();
    EXPECT_EQ(ssl->Read(read.get()), 1);
    EXPECT_EQ(ssl->Close(0), SEC_E_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(ssl->IsOpened(nullptr), 1);
    EXPECT_TRUE(tavrin_test::WaitUntil(
        [&] { return log->Count("call ApplyControlToken. lErrorCode: ", " E ") > 0; }));
    // The lower socket went too: the server sees its connection end.
    EXPECT_NE(server.Wait(), -1) << server.Output();
}

TEST_P(TlsScripted, IncompleteCredentialsAreRetriedOnceWithAnotherDataRepresentation) {
    SecurityFunctionTableA table = g_real;
    table.InitializeSecurityContextA = &IncompleteOnce;
    g_incompleteLeft = 1;
    {
        std::scoped_lock lock(g_dataRepsMutex);
        g_dataReps.clear();
    }
    Peer server;
    const uint16_t port = StartServer(&server, {});
    ASSERT_NE(port, 0);
    auto ssl = Scripted(table);
    ASSERT_EQ(ConnectTo(ssl.get(), "localhost", port), 0u);
    std::scoped_lock lock(g_dataRepsMutex);
    ASSERT_GE(g_dataReps.size(), 2u);
    EXPECT_EQ(g_dataReps[0], 0x10u);
    EXPECT_EQ(g_dataReps[1], 0x80u);
}

TEST_P(TlsScripted, RenegotiationRunsTheHandshakeAgainForTheWaitingRead) {
    SecurityFunctionTableA table = g_real;
    table.DecryptMessage = &RenegotiatingDecrypt;
    table.Reserved4 = &RenegotiatingDecrypt;
    struct Row {
        const char* what;
        HRESULT verdict;  // the host's answer to the second handshake's verification
        uint32_t read;    // how the waiting read ends
    };
    const Row rows[] = {
        {"accepted", 0, 0},
        {"refused by the host", 1, static_cast<uint32_t>(E_ACCESSDENIED)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The new client hello goes to a second server through the relay: a fresh server answers it.
        Peer first;
        Peer second;
        const uint16_t firstPort = StartServer(&first, {"-tls1_3"});
        const uint16_t secondPort = StartServer(&second, {"-tls1_3"});
        ASSERT_NE(firstPort, 0);
        ASSERT_NE(secondPort, 0);
        Relay relay;
        ASSERT_TRUE(relay.StartSwitching(firstPort, secondPort));
        std::atomic<int> verified{0};
        host->SetAnswer(0, [&](IKeyvalSetter*, ISsl*) { return ++verified == 1 ? 0 : r.verdict; });
        auto ssl = Scripted(table);
        ASSERT_EQ(ConnectTo(ssl.get(), "localhost", relay.Port()), 0u) << first.Output();
        g_renegotiateArmed = true;
        auto read = ReadOp();
        EXPECT_EQ(ssl->Read(read.get()), 1);
        first.Send("renegotiate\n");
        ASSERT_TRUE(tavrin_test::WaitUntil([&] { return relay.Switched(); }));
        if (r.read == 0) {
            // The read waited through the new handshake; the request's own plaintext was dropped.
            ASSERT_TRUE(second.WaitOutput("CIPHER is")) << second.Output();
            second.Send("after\n");
            ASSERT_EQ(Done(read.get()), 0u);
            EXPECT_EQ(Received(read.get()), "after\n");
            auto write = WriteOp("again\n");
            Send(ssl.get(), write.get());
            EXPECT_EQ(Done(write.get()), 0u);
            EXPECT_TRUE(second.WaitOutput("again\n")) << second.Output();
        } else {
            // A failed renegotiation ends the waiting read and every later one with its code.
            EXPECT_EQ(Done(read.get()), r.read);
            auto later = ReadOp();
            ssl->Read(later.get());
            EXPECT_EQ(Done(later.get()), r.read);
        }
        EXPECT_EQ(verified.load(), 2);
        ssl->Close(0);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, TlsScripted, ::testing::Values(ENGINE_COMPLETION_PORT, ENGINE_APC),
                         EngineName);

}  // namespace
}  // namespace tls_test
