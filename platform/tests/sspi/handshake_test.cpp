// Handshakes between a client and a server context of the provider, in memory.

#include <gtest/gtest.h>

#include "pal/modules.h"
#include "sspi_pair.h"

namespace sspi_test {
namespace {

struct Case {
    const char* name;
    DWORD protocols;
    uint32_t version;
    bool clientCert;
};

class HandshakeTest : public ::testing::TestWithParam<Case> {};

// Every step obeys the token rules (checked inside Pump), both ends agree on the version, and a client
// certificate reaches the server only when the client has one.
TEST_P(HandshakeTest, CompletesWithTheTokenRules) {
    const Case& c = GetParam();
    Loaded server = LoadPem("leaf_plain.pem");
    Loaded client = LoadPem("leaf_plain.pem");
    ASSERT_NE(server.cert, nullptr);
    Side s(true, server.cert, c.protocols);
    Side cl(false, c.clientCert ? client.cert : nullptr, c.protocols);
    ASSERT_EQ(s.acquired(), SEC_E_OK);
    ASSERT_EQ(cl.acquired(), SEC_E_OK);
    ASSERT_TRUE(Handshake(cl, s)) << std::hex << cl.failure() << " " << s.failure();
    EXPECT_EQ(pal::GetNegotiatedVersion(cl.context()), c.version);
    EXPECT_EQ(pal::GetNegotiatedVersion(s.context()), c.version);

    PCCERT_CONTEXT peer = nullptr;
    ASSERT_EQ(QueryContextAttributesA(cl.context(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer), SEC_E_OK);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(peer->pbCertEncoded), peer->cbCertEncoded),
              std::string(reinterpret_cast<char*>(server.cert->pbCertEncoded), server.cert->cbCertEncoded));
    CertFreeCertificateContext(peer);

    peer = nullptr;
    SECURITY_STATUS fromClient = QueryContextAttributesA(s.context(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer);
    if (c.clientCert) {
        EXPECT_EQ(fromClient, SEC_E_OK);
        EXPECT_NE(peer, nullptr);
    } else {
        EXPECT_NE(fromClient, SEC_E_OK);
        EXPECT_EQ(peer, nullptr);
    }
    CertFreeCertificateContext(peer);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, HandshakeTest,
    ::testing::Values(Case{"tls12", SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER, 0x0303, false},
                      Case{"tls12_client_cert", SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER, 0x0303, true},
                      Case{"tls13", SP_PROT_TLS1_3_CLIENT | SP_PROT_TLS1_3_SERVER, 0x0304, false},
                      Case{"tls13_client_cert", SP_PROT_TLS1_3_CLIENT | SP_PROT_TLS1_3_SERVER, 0x0304, true},
                      // Older versions named in a mask still give 1.2 or 1.3.
                      Case{"old_masks", 0xAA0 | 0x550, 0x0304, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The server's first flight delivered in two parts cut at every byte still completes: a cut inside a record
// gives INCOMPLETE (nothing consumed), a cut between records a step that keeps the rest.
TEST(HandshakeSplit, ServerFlightCutAtEveryByte) {
    Loaded server = LoadPem("leaf_plain.pem");
    for (DWORD protocols :
         {SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER, SP_PROT_TLS1_3_CLIENT | SP_PROT_TLS1_3_SERVER}) {
        // Each handshake's flight differs a little in length (signatures): stop at the first one not longer.
        for (size_t cut = 1;; ++cut) {
            Side s(true, server.cert, protocols);
            Side cl(false, nullptr, protocols);
            s.inbox() = cl.Pump();
            std::string flight = s.Pump();
            if (flight.size() <= cut) break;
            cl.inbox() = flight.substr(0, cut);
            s.inbox() = cl.Pump();
            ASSERT_EQ(cl.failure(), 0) << "cut " << cut;
            cl.inbox() += flight.substr(cut);
            s.inbox() += cl.Pump();
            ASSERT_TRUE(Handshake(cl, s))
                << "cut " << cut << std::hex << " " << cl.failure() << " " << s.failure();
        }
    }
}

// Application records sent right behind the last handshake flight come back as EXTRA at SEC_E_OK.
TEST(HandshakeExtra, ApplicationBytesBehindFinishedComeBackAsExtra) {
    Loaded server = LoadPem("leaf_plain.pem");
    // TLS 1.3: the client finishes first and its data follows its Finished to the server.
    {
        Side s(true, server.cert, SP_PROT_TLS1_3_SERVER);
        Side cl(false, nullptr, SP_PROT_TLS1_3_CLIENT);
        s.inbox() = cl.Pump();
        cl.inbox() = s.Pump();
        std::string finished = cl.Pump();
        ASSERT_TRUE(cl.complete());
        std::string data = "right behind";
        s.inbox() = finished + Encrypt(cl.context(), data);
        s.Pump();
        ASSERT_TRUE(s.complete());
        ASSERT_FALSE(s.inbox().empty());
        EXPECT_EQ(DecryptAll(s.context(), s.inbox()), "right behind");
    }
    // TLS 1.2: the server finishes last and its data follows its Finished to the client.
    {
        Side s(true, server.cert, SP_PROT_TLS1_2_SERVER);
        Side cl(false, nullptr, SP_PROT_TLS1_2_CLIENT);
        s.inbox() = cl.Pump();
        cl.inbox() = s.Pump();
        s.inbox() = cl.Pump();
        std::string finished = s.Pump();
        ASSERT_TRUE(s.complete());
        std::string data = "server first";
        cl.inbox() = finished + Encrypt(s.context(), data);
        cl.Pump();
        ASSERT_TRUE(cl.complete());
        ASSERT_FALSE(cl.inbox().empty());
        EXPECT_EQ(DecryptAll(cl.context(), cl.inbox()), "server first");
    }
}

// The client names its target in SNI unless the target is an address literal.
TEST(HandshakeSni, NameGoesOutAddressDoesNot) {
    Loaded server = LoadPem("leaf_plain.pem");
    for (auto [target, expected] :
         {std::pair<const char*, const char*>{"localhost", "localhost"}, {"127.0.0.1", ""}, {"::1", ""}}) {
        Side s(true, server.cert);
        Side cl(false, nullptr, 0, target);
        ASSERT_TRUE(Handshake(cl, s));
        char name[256];
        pal::GetServerNameIndication(s.context(), name, sizeof name);
        EXPECT_STREQ(name, expected) << target;
    }
}

TEST(HandshakeRefusals, ServerWithoutCertificateAndOversizedRecordHeader) {
    Side bare(true, nullptr);
    EXPECT_EQ(bare.acquired(), SEC_E_NO_CREDENTIALS);

    Loaded server = LoadPem("leaf_plain.pem");
    Side s(true, server.cert);
    // A handshake record header announcing 18433 body bytes fails at once, before the body is there.
    s.inbox() = std::string("\x16\x03\x01\x48\x01", 5);
    s.Pump();
    EXPECT_EQ(s.failure(), SEC_E_ILLEGAL_MESSAGE);
}

TEST(ProviderTable, PseudoModuleAnswersAndCanBeHidden) {
    HMODULE module = LoadLibraryA("schannel.dll");
    ASSERT_NE(module, nullptr);
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(GetProcAddress(module, "InitSecurityInterfaceA"));
    ASSERT_NE(init, nullptr);
    SecurityFunctionTableA* table = init();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->EncryptMessage, table->Reserved3);
    EXPECT_NE(table->AcquireCredentialsHandleA, nullptr);
    pal::HideModuleEntry("InitSecurityInterfaceA", true);
    EXPECT_EQ(GetProcAddress(module, "InitSecurityInterfaceA"), nullptr);
    pal::HideModuleEntry("InitSecurityInterfaceA", false);
    FreeLibrary(module);
}

}  // namespace
}  // namespace sspi_test
