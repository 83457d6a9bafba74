// Fuzzed bytes into the security provider: the first byte picks where they go (a client context after its
// ClientHello, a new server context, or DecryptMessage after an in-memory handshake), the rest are the bytes.
// Any status is fine; a crash, a read past the input or a broken token rule is not.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pal/sspi.h"
#include "pal/wincrypt.h"

namespace {

// Drives the provider's client and server contexts directly in memory, without sockets, and turns
// a broken rule into an abort that the fuzzer reports as a crash. Each input gets new Side
// objects, whose Step makes one handshake call, checks the answer and returns the outgoing token.
// The decrypt path passes those tokens between two Sides until both finish, then feeds the input
// to the client's context. Only the certificate outlives an input.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "secprov_records: %s\n", what);
    std::abort();
}

// A self-signed P-256 certificate with its key, as one PEM bundle.
std::string MakeBundle() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    // Issuer equal to subject makes it self-signed. All fields have to be in place before
    // X509_sign, because the signature covers them.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the bytes are copied out before BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

struct Certificate {
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    Certificate() {
        std::string bundle = MakeBundle();
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(bundle.size()), reinterpret_cast<uint8_t*>(bundle.data())};
        store = PFXImportCertStore(&blob, nullptr, 0);
        cert = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr);
        if (cert == nullptr) Fail("no test certificate");
    }
};

const Certificate& TheCertificate() {
    // Built on first use and then shared by every Side, so key generation is paid once per process
    // and not once per input.
    static Certificate c;
    return c;
}

struct Side {
    CredHandle cred{};
    CtxtHandle ctx{};
    bool server;
    explicit Side(bool isServer) : server(isServer) {
        SCHANNEL_CRED c{};
        c.dwVersion = SCHANNEL_CRED_VERSION;
        const CERT_CONTEXT* cert = TheCertificate().cert;
        // Only the server presents a certificate; a client leaves cCreds at 0.
        if (server) {
            c.cCreds = 1;
            c.paCred = &cert;
        }
        if (AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A),
                                      server ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND, nullptr, &c,
                                      nullptr, nullptr, &cred, nullptr) != SEC_E_OK) {
            Fail("no credential");
        }
    }
    ~Side() {
        // The context goes before the credential it was made from. A Side whose first call made no
        // context has nothing to delete here.
        if (ctx.dwLower != 0) DeleteSecurityContext(&ctx);
        FreeCredentialsHandle(&cred);
    }
    // One step on a heap copy of exactly the input; checks the token rules.
    SECURITY_STATUS Step(const uint8_t* data, size_t size, std::string* token) {
        // An allocation of exactly size bytes lets a memory checker catch a read even one byte
        // past the input.
        uint8_t* copy = size > 0 ? static_cast<uint8_t*>(std::malloc(size)) : nullptr;
        if (size > 0) std::memcpy(copy, data, size);
        SecBuffer in[2] = {{static_cast<ULONG>(size), SECBUFFER_TOKEN, copy}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
        // An all-zero handle means no call has filled ctx yet: the existing-context argument is
        // then null, and the server receives its new handle through ctx.
        const bool fresh = ctx.dwLower == 0 && ctx.dwUpper == 0;
        ULONG attributes = 0;
        SECURITY_STATUS s = server ? AcceptSecurityContext(&cred, fresh ? nullptr : &ctx, &inDesc, 0x811E,
                                                           SECURITY_NATIVE_DREP, fresh ? &ctx : nullptr,
                                                           &outDesc, &attributes, nullptr)
                                   : InitializeSecurityContextA(
                                         &cred, fresh ? nullptr : &ctx, const_cast<char*>("localhost"),
                                         0x819C, 0, SECURITY_NATIVE_DREP, data == nullptr ? nullptr : &inDesc,
                                         0, &ctx, &outDesc, &attributes, nullptr);
        token->clear();
        if (out[0].pvBuffer != nullptr) {
            token->assign(static_cast<char*>(out[0].pvBuffer), out[0].cbBuffer);
            // The output buffer went in as null, so the provider allocated this one and it is
            // released through the provider's own call.
            FreeContextBuffer(out[0].pvBuffer);
        }
        const bool extra = in[1].BufferType == SECBUFFER_EXTRA;
        // EXTRA counts unconsumed bytes at the end of the input: for 50 bytes in, 50 is the most
        // it can report.
        if (extra && in[1].cbBuffer > size) Fail("EXTRA longer than the input");
        if (s == SEC_I_CONTINUE_NEEDED && !token->empty() && extra) Fail("token with EXTRA");
        // CONTINUE has to show progress, either a token to send or bytes left over; otherwise a
        // caller could loop forever. The opening call is exempt.
        if (s == SEC_I_CONTINUE_NEEDED && token->empty() && !extra && data != nullptr)
            Fail("CONTINUE with nothing");
        if (s == SEC_E_INCOMPLETE_MESSAGE && !token->empty()) Fail("INCOMPLETE with a token");
        std::free(copy);
        return s;
    }
};

void DecryptAfterHandshake(const uint8_t* data, size_t size) {
    Side client(false);
    Side server(true);
    std::string toServer;
    std::string toClient;
    client.Step(nullptr, 0, &toServer);
    bool clientDone = false;
    bool serverDone = false;
    // One round carries bytes to the server and its reply back to the client; the client's answer
    // waits in toServer for the next round. Eight rounds bound a handshake that never settles.
    for (int i = 0; i < 8 && !(clientDone && serverDone); ++i) {
        std::string token;
        if (!toServer.empty()) {
            SECURITY_STATUS s =
                server.Step(reinterpret_cast<const uint8_t*>(toServer.data()), toServer.size(), &token);
            // Sticky, because the server may be stepped again after it finished and a later status
            // must not undo that.
            serverDone = serverDone || s == SEC_E_OK;
            toServer.clear();
            toClient += token;
        }
        if (!toClient.empty() && !clientDone) {
            SECURITY_STATUS s =
                client.Step(reinterpret_cast<const uint8_t*>(toClient.data()), toClient.size(), &token);
            clientDone = s == SEC_E_OK;
            toClient.clear();
            toServer += token;
        }
    }
    // The handshake uses none of the fuzzed bytes, so a failure here is not caused by the input.
    if (!clientDone || !serverDone) Fail("in-memory handshake did not complete");
    // The bytes, decrypted record by record in a heap copy of their exact size.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
    if (size > 0) std::memcpy(copy, data, size);
    uint8_t* at = copy;
    size_t left = size;
    // Stops at 64 records, which bounds the time one input can take.
    for (int i = 0; i < 64 && left > 0; ++i) {
        SecBuffer b[4] = {{static_cast<ULONG>(left), SECBUFFER_DATA, at},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc d{SECBUFFER_VERSION, 4, b};
        SECURITY_STATUS s = DecryptMessage(&client.ctx, &d, 0, nullptr);
        if (s != SEC_E_OK) break;
        if (b[1].cbBuffer > left) Fail("DATA longer than the input");
        if (b[3].BufferType != SECBUFFER_EXTRA) break;
        // Each successful call has to consume at least one byte. With 100 bytes left, an EXTRA of
        // 60 moves on to those 60, while an EXTRA of 100 would decrypt the same bytes again.
        if (b[3].cbBuffer >= left) Fail("EXTRA not shorter than the input");
        at = static_cast<uint8_t*>(b[3].pvBuffer);
        left = b[3].cbBuffer;
    }
    // Frees copy, not at, which may have moved into the middle of the block.
    std::free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The remainder spreads all byte values over the three modes: 7 gives 1, the server.
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    std::string token;
    if (mode == 0) {
        Side client(false);
        // The opening call creates the context and its ClientHello, so the fuzzed bytes then
        // arrive as the server's reply.
        client.Step(nullptr, 0, &token);
        client.Step(data, size, &token);
    } else if (mode == 1) {
        Side server(true);
        server.Step(data, size, &token);
    } else {
        DecryptAfterHandshake(data, size);
    }
    return 0;
}
