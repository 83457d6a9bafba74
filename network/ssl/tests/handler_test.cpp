// The handler over a stand-in lower socket: protocol texts and masks, the provider binding, SetCryptContext,
// VerifyPeerCertificate and the host events, with handshakes between two handlers' bindings in memory.

#include <gtest/gtest.h>

#include "pal/modules.h"
#include "ssl_test_support.h"

namespace ssl_test {
namespace {

using tavrin_test::Make;
using tavrin_test::TestCerts;

// Drives the handler in memory, with no network: protocol texts go in through MakeHandler,
// certificates through SetCryptContext, and BindingHandshake runs two handlers' bindings against
// each other. The server gets its certificate before AcquireCredentials(true), and the peer
// certificate is read only after the handshake. The decrypt test puts a function into the provider
// table that obeys the global g_script, so that global has to be set before each call. The event
// tests rely on process-wide trust settings and compare what the sink recorded with what the
// handler returned.
TEST(SslProtocol, TextsAndMasks) {
    struct Row {
        const char* protocol;
        const char* text;
        DWORD client;
        DWORD server;
    };
    // Each client mask is the server mask shifted left by one bit: 0x550 gives 0xAA0, 0x14 gives
    // 0x28 and 0x4 gives 0x8. A null protocol and a bare "tls" both become "tls/1.0", which has
    // the same masks as 1.1 and 1.2.
    const Row rows[] = {
        {nullptr, "tls/1.0", 0xAA0, 0x550},   {"tls", "tls/1.0", 0xAA0, 0x550},
        {"ssl", "ssl/3.0", 0x28, 0x14},       {"ssl/2.0", "ssl/2.0", 0x8, 0x4},
        {"tls/1.1", "tls/1.1", 0xAA0, 0x550}, {"tls/1.2", "tls/1.2", 0xAA0, 0x550},
    };
    for (const Row& r : rows) {
        auto handler = MakeHandler(r.protocol);
        EXPECT_EQ(handler->ProtocolText(), r.text) << (r.protocol ? r.protocol : "null");
        EXPECT_EQ(ssl::ChooseCredentials(handler->ProtocolText(), false).protocols, r.client) << r.text;
        EXPECT_EQ(ssl::ChooseCredentials(handler->ProtocolText(), true).protocols, r.server) << r.text;
        // The flags depend on the side alone, so all six rows expect the same two values.
        EXPECT_EQ(ssl::ChooseCredentials(handler->ProtocolText(), false).flags, 0x18u);
        EXPECT_EQ(ssl::ChooseCredentials(handler->ProtocolText(), true).flags, 0x202u);
    }
}

// Whatever the mask, the provider negotiates TLS 1.2 or 1.3; the sizes are the defaults before and the
// provider's after a handshake.
TEST(SslBinding, AnyMaskNegotiatesTls12Or13AndSizesAreReadBack) {
    // Both ends take the same text, so "ssl/2.0" pairs client mask 0x8 with server mask 0x4, and
    // the handshake must still succeed.
    for (const char* protocol : {"ssl", "ssl/2.0", "tls/1.1", "tls"}) {
        auto server = MakeHandler(protocol);
        auto client = MakeHandler(protocol);
        ASSERT_EQ(GiveCertificate(server.get(), "leaf_plain.pem"), 0);
        uint32_t size = 0;
        // Before a handshake the answers are 5 for the header, 16384 for the message and 64 for
        // the trailer, which makes a record of 5 + 16384 + 64 = 16453.
        EXPECT_EQ(client->GetBlockSize(&size), 0);
        EXPECT_EQ(size, 16384u);
        EXPECT_EQ(client->Binding().HeaderSize(), 5u);
        EXPECT_EQ(client->Binding().TrailerSize(), 64u);
        EXPECT_EQ(client->Binding().RecordSize(), 16453u);
        ASSERT_EQ(server->AcquireCredentials(true), SEC_E_OK);
        ASSERT_EQ(client->AcquireCredentials(false), SEC_E_OK);
        // The credential record keeps the mask chosen from the text, although the version agreed
        // below does not follow it.
        EXPECT_EQ(client->CredentialRecord().grbitEnabledProtocols,
                  ssl::ChooseCredentials(client->ProtocolText(), false).protocols);
        BindingSide c{client.get(), false, "localhost"};
        BindingSide s{server.get(), true};
        ASSERT_TRUE(BindingHandshake(c, s)) << protocol << std::hex << " " << c.failure << " " << s.failure;
        const uint32_t version = pal::GetNegotiatedVersion(&client->Binding().Context());
        EXPECT_TRUE(version == 0x0303 || version == 0x0304) << protocol;
        // Loads the provider's sizes into the binding. The trailer goes from 64 to 2048 and the
        // record to 5 + 16384 + 2048 = 18437, so a buffer sized from the earlier 16453 would be
        // 1984 bytes short.
        ASSERT_EQ(client->Binding().ReadStreamSizes(), SEC_E_OK);
        EXPECT_EQ(client->Binding().HeaderSize(), 5u);
        EXPECT_EQ(client->Binding().TrailerSize(), 2048u);
        EXPECT_EQ(client->Binding().MaxMessage(), 16384u);
        EXPECT_EQ(client->Binding().RecordSize(), 18437u);
    }
}

TEST(SslBinding, HiddenEntryMeansNoProvider) {
    // The entry is hidden only while the first handler is built and is restored before any check,
    // so later handlers find it again. The first one still reports no provider afterwards, which
    // shows that the lookup is not repeated on use.
    pal::HideModuleEntry("InitSecurityInterfaceA", true);
    auto without = MakeHandler();
    pal::HideModuleEntry("InitSecurityInterfaceA", false);
    EXPECT_FALSE(without->Binding().HasProvider());
    EXPECT_NE(without->AcquireCredentials(false), SEC_E_OK);
    auto with = MakeHandler();
    EXPECT_TRUE(with->Binding().HasProvider());
}

// A provider whose DecryptMessage is scripted per call.
struct Script {
    // Returned unchanged. SEC_E_INCOMPLETE_MESSAGE makes the function return before it touches the
    // buffers, and the other two fields then go unused.
    SECURITY_STATUS status;
    const char* data;  // DATA bytes (placed at offset 5 of the input)
    size_t extraAt;    // EXTRA starts at this offset of the input
};
// The table entry has a fixed signature with no room for test data, so the script reaches
// ScriptedDecrypt through this global.
Script g_script;

// Imitates decryption in place: buffer 0 arrives holding the whole input, and all four descriptors
// are rewritten to point into that same memory. The caller must therefore pass at least four
// buffers.
SECURITY_STATUS ScriptedDecrypt(PCtxtHandle, SecBufferDesc* message, ULONG, ULONG*) noexcept {
    SecBuffer* b = message->pBuffers;
    auto* input = static_cast<uint8_t*>(b[0].pvBuffer);
    // Pointer and size are saved first because b[0] is overwritten below, while the EXTRA length
    // still needs the original size.
    const ULONG size = b[0].cbBuffer;
    if (g_script.status == SEC_E_INCOMPLETE_MESSAGE) return g_script.status;
    const size_t n = std::strlen(g_script.data);
    std::memcpy(input + 5, g_script.data, n);
    // For the 17-byte input with "plain" and extraAt 12, the header covers bytes 0 to 4, the data
    // 5 to 9, the trailer the 12 - 5 - 5 = 2 bytes from 10, and EXTRA the 17 - 12 = 5 bytes from
    // 12. The trailer length is unsigned, so extraAt must be at least 5 plus the data length.
    b[0] = {5, SECBUFFER_STREAM_HEADER, input};
    b[1] = {static_cast<ULONG>(n), SECBUFFER_DATA, input + 5};
    b[2] = {static_cast<ULONG>(g_script.extraAt - 5 - n), SECBUFFER_STREAM_TRAILER, input + 5 + n};
    // When the message ends exactly at the end of the input there is no EXTRA buffer: with extraAt
    // 6 and size 6 the last descriptor is marked empty.
    b[3] = g_script.extraAt < size ? SecBuffer{static_cast<ULONG>(size - g_script.extraAt), SECBUFFER_EXTRA,
                                               input + g_script.extraAt}
                                   : SecBuffer{0, SECBUFFER_EMPTY, nullptr};
    return g_script.status;
}

TEST(SslBinding, DecryptWrapperAppendsDataAndMovesExtra) {
    SecurityFunctionTableA table{};
    table.DecryptMessage = &ScriptedDecrypt;
    ssl::CSchannelInterface binding(table);
    // The two informational statuses deliver data just as success does, so the wrapper has to hand
    // over the plaintext before the caller acts on the status.
    const SECURITY_STATUS statuses[] = {SEC_E_OK, SEC_I_CONTEXT_EXPIRED, SEC_I_RENEGOTIATE};
    for (SECURITY_STATUS status : statuses) {
        g_script = {status, "plain", 12};
        std::string input = "HHHHH.......EXTRA";
        uint32_t available = static_cast<uint32_t>(input.size());
        std::string plain = "before:";
        SECURITY_STATUS got = 0;
        // The return value and the provider's status are separate: the call returns 0 and the
        // status comes back in got. The length goes in as 17 and comes out as the count of bytes
        // not yet consumed.
        ASSERT_EQ(binding.Decrypt(reinterpret_cast<uint8_t*>(input.data()), &available, &plain, &got), 0);
        EXPECT_EQ(got, status);
        EXPECT_EQ(plain, "before:plain");
        ASSERT_EQ(available, 5u);
        // The leftover moved from offset 12 to the front, so the next record starts at offset 0 of
        // the same buffer.
        EXPECT_EQ(input.substr(0, 5), "EXTRA");
    }
    // An incomplete record is no failure of the call: it returns 0, keeps all 3 bytes for a later
    // attempt and appends nothing.
    g_script = {SEC_E_INCOMPLETE_MESSAGE, "", 0};
    std::string input = "HHH";
    uint32_t available = 3;
    std::string plain;
    SECURITY_STATUS got = 0;
    EXPECT_EQ(binding.Decrypt(reinterpret_cast<uint8_t*>(input.data()), &available, &plain, &got), 0);
    EXPECT_EQ(got, SEC_E_INCOMPLETE_MESSAGE);
    EXPECT_EQ(available, 3u);
    EXPECT_EQ(plain, "");
    // Only the older entry: it is used.
    SecurityFunctionTableA older{};
    // DecryptMessage stays null here because the table is value-initialized, which leaves the
    // binding only this entry.
    older.Reserved4 = &ScriptedDecrypt;
    ssl::CSchannelInterface fallback(older);
    g_script = {SEC_E_OK, "x", 6};
    input = "HHHHH.";
    available = 6;
    EXPECT_EQ(fallback.Decrypt(reinterpret_cast<uint8_t*>(input.data()), &available, &plain, &got), 0);
    EXPECT_EQ(plain, "x");
}

TEST(SslCryptContext, FirstCertificateStaysAndArgumentsAreChecked) {
    auto handler = MakeHandler();
    EXPECT_EQ(handler->SetCryptContext(Str(""), nullptr, Str(""), Str("")), E_INVALIDARG);
    // Each refused attempt must leave the handler without a certificate, otherwise the valid one
    // below would count as the second and be turned down.
    EXPECT_EQ(GiveCertificate(handler.get(), "nokey.p12", TestCerts::kPassword), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(GiveCertificate(handler.get(), "leaf.p12", "wrong"), 86);
    EXPECT_FALSE(handler->HasCertificate());
    ASSERT_EQ(GiveCertificate(handler.get(), "leaf.p12", TestCerts::kPassword, "first.example"), 0);
    // This copies the record but not what paCred points to, so the certificate pointer is taken
    // out now and compared after the second attempt.
    const SCHANNEL_CRED first = handler->CredentialRecord();
    EXPECT_EQ(first.cCreds, 1u);
    ASSERT_NE(first.paCred, nullptr);
    const CERT_CONTEXT* cert = *first.paCred;
    EXPECT_EQ(first.hRootStore, cert->hCertStore);
    EXPECT_NE(cert->privateKey, nullptr) << "the keyed certificate, not the first one listed";
    // A second certificate is answered with 1, which is not an error code, and changes neither the
    // certificate nor the target.
    EXPECT_EQ(GiveCertificate(handler.get(), "client.p12", "", "second.example"), 1);
    EXPECT_EQ(*handler->CredentialRecord().paCred, cert);
    EXPECT_EQ(handler->Target(), "first.example");
    // UTF-8 ("ANSI") password.
    auto accented = MakeHandler();
    EXPECT_EQ(GiveCertificate(accented.get(), "leaf_utf8.p12", TestCerts::kUtf8Password), 0);
}

TEST(SslCryptContext, GivenContextIsDuplicated) {
    auto owner = MakeHandler();
    ASSERT_EQ(GiveCertificate(owner.get(), "leaf_plain.pem"), 0);
    const CERT_CONTEXT* cert = *owner->CredentialRecord().paCred;
    auto handler = MakeHandler();
    ASSERT_EQ(handler->SetCryptContext(Str("localhost"), cert, Str(""), Str("")), 0);
    // Duplicating a certificate context adds a reference and yields the same pointer, so equality
    // is the expected result.
    EXPECT_EQ(*handler->CredentialRecord().paCred, cert);
    owner = CInterfacePtr<ssl::CVNetSslHandler>();  // frees its reference; ours must hold
    // Reads the certificate's dates after the first owner has let go, which needs the memory to be
    // alive still. A null time means now, and 0 means now lies within the validity period.
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, cert->pCertInfo), 0);
    EXPECT_EQ(handler->Target(), "localhost");
}

// Only the test CA is trusted while these tests run, so leaf_plain.pem verifies and
// otherleaf_bundle.pem does not. The trust files are process state, hence the reset in TearDown.
// The server is a member so that it outlives the helper and can raise events of its own.
class SslEvents : public ::testing::Test {
protected:
    void SetUp() override { pal::SetCertTrustFiles(TestCerts::Get().Path("ca.pem").c_str(), nullptr); }
    void TearDown() override { pal::SetCertTrustFiles(nullptr, nullptr); }

    // A handshake whose server presents file; the client's peer certificate (a reference) or null.
    const CERT_CONTEXT* PeerAfterHandshake(const std::string& file,
                                           CInterfacePtr<ssl::CVNetSslHandler>* client) {
        server = MakeHandler();
        *client = MakeHandler();
        EXPECT_EQ(GiveCertificate(server.get(), file), 0);
        // The refusal is expected, as no certificate is given. The call is made for its target,
        // and ClientVerdicts expects "localhost" in the event text.
        EXPECT_EQ((*client)->SetCryptContext(Str("localhost"), nullptr, Str(""), Str("")), E_INVALIDARG);
        EXPECT_EQ(server->AcquireCredentials(true), SEC_E_OK);
        EXPECT_EQ((*client)->AcquireCredentials(false), SEC_E_OK);
        BindingSide c{client->get(), false, "localhost"};
        BindingSide s{server.get(), true};
        EXPECT_TRUE(BindingHandshake(c, s));
        const CERT_CONTEXT* peer = nullptr;
        EXPECT_EQ((*client)->Binding().QueryAttribute(SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer), SEC_E_OK);
        return peer;
    }

    CInterfacePtr<ssl::CVNetSslHandler> server;
};

TEST_F(SslEvents, ClientVerdicts) {
    struct Row {
        const char* what;
        const char* file;
        bool sink;
        HRESULT answer;
        HRESULT expected;
    };
    // Answers 0 and 1 settle the matter whatever the chain: 1 rejects a trusted leaf and 0 accepts
    // an untrusted one. E_NOTIMPL, 2 and a missing sink leave the decision to the handler's own
    // chain check.
    const Row rows[] = {
        {"host rejects", "leaf_plain.pem", true, 1, E_ACCESSDENIED},
        {"host accepts an untrusted chain", "otherleaf_bundle.pem", true, 0, 0},
        {"no verdict, trusted", "leaf_plain.pem", true, E_NOTIMPL, 0},
        {"no verdict, untrusted", "otherleaf_bundle.pem", true, E_NOTIMPL, CERT_E_UNTRUSTEDROOT},
        {"answer 2, untrusted", "otherleaf_bundle.pem", true, 2, CERT_E_UNTRUSTEDROOT},
        {"no sink, trusted", "leaf_plain.pem", false, 0, 0},
        {"no sink, untrusted", "otherleaf_bundle.pem", false, 0, CERT_E_UNTRUSTEDROOT},
    };
    for (const Row& r : rows) {
        CInterfacePtr<ssl::CVNetSslHandler> client;
        const CERT_CONTEXT* peer = PeerAfterHandshake(r.file, &client);
        ASSERT_NE(peer, nullptr);
        auto sink = Make<CVerifySink, IVeskMessageEvents>();
        sink->answer = r.answer;
        EXPECT_EQ(client->RaiseVerifyEvent(r.sink ? sink.get() : nullptr, true, peer), r.expected) << r.what;
        if (r.sink) {
            ASSERT_EQ(sink->types.size(), 1u);
            EXPECT_EQ(sink->types[0], "client/ssl.cert.verify: localhost");
            // The event carries the peer's pointer and not a copy of the certificate. The length
            // is 8 with a peer and 0 when the next test passes none.
            EXPECT_EQ(sink->contextLength, 8u);
            EXPECT_EQ(sink->peer, peer);
            EXPECT_EQ(sink->lastHandler, reinterpret_cast<uint64_t>(client.get()));
        }
        // The query gave this reference to the test, so it is released once the pointer
        // comparisons are done.
        CertFreeCertificateContext(peer);
    }
}

TEST_F(SslEvents, SinkVerifiesDuringTheEventAndServerKeepsNotImplAsAccept) {
    CInterfacePtr<ssl::CVNetSslHandler> client;
    const CERT_CONTEXT* peer = PeerAfterHandshake("otherleaf_bundle.pem", &client);
    auto sink = Make<CVerifySink, IVeskMessageEvents>();
    HRESULT during = 0;
    // Calls back into the handler while its event is still being raised, as a host may do to learn
    // the chain result before it answers.
    sink->onEvent = [&](IKeyvalSetter*, ssl::CVNetSslHandler* handler) {
        during = handler->VerifyPeerCertificate(sink->peer, 0);
    };
    // The value is copied before the event runs, so the answer stays 0 even though the callback
    // later stores CERT_E_UNTRUSTEDROOT in during.
    sink->answer = during;  // the host answers 0: accepted
    EXPECT_EQ(client->RaiseVerifyEvent(sink.get(), true, peer), 0);
    EXPECT_EQ(during, CERT_E_UNTRUSTEDROOT);
    EXPECT_EQ(client->VerifyPeerCertificate(nullptr, 0), E_NOTIMPL);
    // The ignore flag clears the untrusted root.
    EXPECT_EQ(client->VerifyPeerCertificate(peer, SECURITY_FLAG_IGNORE_UNKNOWN_CA), 0);

    auto serverSink = Make<CVerifySink, IVeskMessageEvents>();
    serverSink->answer = E_NOTIMPL;
    // The same untrusted certificate passes here: without a verdict a server accepts, where a
    // client would fall back to the chain check.
    EXPECT_EQ(server->RaiseVerifyEvent(serverSink.get(), false, peer), 0);
    EXPECT_EQ(serverSink->types.at(0), "server/ssl.cert.verify");
    serverSink->answer = 1;
    // An explicit rejection counts even when the client presented no certificate.
    EXPECT_EQ(server->RaiseVerifyEvent(serverSink.get(), false, nullptr), E_ACCESSDENIED);
    EXPECT_EQ(serverSink->contextLength, 0u);
    CertFreeCertificateContext(peer);
}

TEST(SslCertGet, HostSetsCertificateAndVersionDuringTheEvent) {
    auto handler = MakeHandler();
    auto sink = Make<CVerifySink, IVeskMessageEvents>();
    EXPECT_EQ(handler->RequestCertificate(sink.get()), E_INVALIDARG) << "still no certificate";
    const std::string blob = TestCerts::Get().Read("leaf.p12");
    // Both settings are made inside the event: the certificate goes straight to the handler, the
    // version travels back through the setter. RequestCertificate succeeds only if the handler
    // holds a certificate when the sink returns.
    sink->onEvent = [&](IKeyvalSetter* set, ssl::CVNetSslHandler* target) {
        target->SetCryptContext(Str(""), nullptr, Str(blob), Str(TestCerts::kPassword));
        vesksdk::SetKeyvalString(set, ";version", "tls/1.2");
    };
    EXPECT_EQ(handler->RequestCertificate(sink.get()), 0);
    EXPECT_EQ(sink->types.back(), "server/cert.get");
    EXPECT_TRUE(handler->HasCertificate());
    EXPECT_EQ(handler->ProtocolText(), "tls/1.2");
}

}  // namespace
}  // namespace ssl_test
