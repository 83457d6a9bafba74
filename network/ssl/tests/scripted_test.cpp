// The TLS socket over the provider's own table with single entries replaced: the paths no real peer takes.

#include <atomic>

#include "ssl_handler.h"
#include "tavrin/sdk/logger_client.h"
#include "tls_host.h"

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

INSTANTIATE_TEST_SUITE_P(Engines, TlsScripted, ::testing::Values(ENGINE_COMPLETION_PORT, ENGINE_APC),
                         EngineName);

}  // namespace
}  // namespace tls_test
