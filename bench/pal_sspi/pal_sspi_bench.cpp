// The layer's security provider beside the same OpenSSL objects driven directly over memory BIOs: 16 KiB
// records encrypted and decrypted between two ends, and full handshakes in memory (TLS 1.3 and 1.2, an
// RSA-2048 certificate). It measures only what the provider's shape costs.

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../common/gbench_rows.h"
#include "pal/sspi.h"
#include "pal/wincrypt.h"

namespace {

// Times one encrypted client-server exchange in two ways, through the SSPI calls and through bare
// OpenSSL. Both ways share one self-signed identity: the direct ends take its key and certificate
// objects, while the layer imports the same pair from PEM text. Each way has an end type that owns
// its connection state and a handshake helper that passes bytes between two ends until both report
// completion. The record benchmarks complete one handshake before their timed loop and then send
// from client to server only, while the handshake benchmarks build and destroy both ends in every
// iteration.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // Holds the certificate first and then the private key, unencrypted because no cipher is
    // passed when it is written.
    std::string pem;
    Identity() {
        key = EVP_RSA_gen(2048);
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        // The name belongs to the certificate, so it is edited in place and not freed. Using it as
        // the issuer too makes the certificate self-signed.
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        // Signing comes last because the signature covers the serial, dates, key and names set
        // above.
        X509_sign(cert, key, EVP_sha256());
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        // The data pointer refers to memory inside the BIO, so the text is copied out before the
        // BIO is freed.
        pem.assign(data, static_cast<size_t>(n));
        BIO_free(bio);
    }
};

// Built on the first call and kept until the process ends. The benchmarks reach it before their
// timed loops, or key generation would be counted.
const Identity& TheIdentity() {
    static Identity identity;
    return identity;
}

// ---- the layer ----

struct LayerEnd {
    CredHandle cred{};
    CtxtHandle ctx{};
    bool server;
    // A protocols value of 0 names no version and leaves the choice to the provider. paCred holds
    // the address of this constructor's own parameter, so that pointer is good only until the
    // constructor returns.
    LayerEnd(bool isServer, PCCERT_CONTEXT cert, DWORD protocols) : server(isServer) {
        SCHANNEL_CRED c{};
        c.dwVersion = SCHANNEL_CRED_VERSION;
        c.grbitEnabledProtocols = protocols;
        if (server) {
            c.cCreds = 1;
            c.paCred = &cert;
        }
        AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A),
                                  server ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND, nullptr, &c, nullptr,
                                  nullptr, &cred, nullptr);
    }
    ~LayerEnd() {
        // A zero dwLower means that no handshake step ever created a context, so there is nothing
        // to delete. The context goes before the credentials it was made from.
        if (ctx.dwLower != 0) DeleteSecurityContext(&ctx);
        FreeCredentialsHandle(&cred);
    }
    // Runs one handshake step: consumes the peer's bytes in `in` and appends any reply to `out`.
    // On a client's first call no input descriptor is passed, so `in` is ignored.
    SECURITY_STATUS Step(std::string* in, std::string* out) {
        SecBuffer ib[2] = {{static_cast<ULONG>(in->size()), SECBUFFER_TOKEN, in->data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc id{SECBUFFER_VERSION, 2, ib};
        SecBuffer ob[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc od{SECBUFFER_VERSION, 2, ob};
        // The first call passes no existing context and lets the provider fill ctx; later calls
        // pass ctx back to continue the same handshake.
        const bool fresh = ctx.dwLower == 0;
        ULONG a = 0;
        SECURITY_STATUS s =
            server ? AcceptSecurityContext(&cred, fresh ? nullptr : &ctx, &id, 0x811E, SECURITY_NATIVE_DREP,
                                           fresh ? &ctx : nullptr, &od, &a, nullptr)
                   : InitializeSecurityContextA(&cred, fresh ? nullptr : &ctx, const_cast<char*>("localhost"),
                                                0x819C, 0, SECURITY_NATIVE_DREP, fresh ? nullptr : &id, 0,
                                                &ctx, &od, &a, nullptr);
        // The input is dropped whatever the status, and unused bytes are not kept, so the caller
        // must hand over complete flights.
        in->clear();
        // The output buffer went in as null, so the provider allocates it and it must go back
        // through FreeContextBuffer. It is forwarded even when the step reports completion, since
        // the peer may still need those last bytes.
        if (ob[0].pvBuffer != nullptr) {
            out->append(static_cast<char*>(ob[0].pvBuffer), ob[0].cbBuffer);
            FreeContextBuffer(ob[0].pvBuffer);
        }
        return s;
    }
};

struct LayerCert {
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    LayerCert() {
        // A local copy, because the shared identity is const and the blob needs a mutable pointer.
        std::string pem = TheIdentity().pem;
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(pem.size()), reinterpret_cast<uint8_t*>(pem.data())};
        store = PFXImportCertStore(&blob, nullptr, 0);
        cert = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr);
    }
};

const LayerCert& TheLayerCert() {
    static LayerCert c;
    return c;
}

// The client opens, then server and client alternate for at most 8 rounds. Once the client is
// done, later server output stays in toClient and is discarded on return, which suits a pair that
// then sends only from client to server.
bool LayerHandshake(LayerEnd& client, LayerEnd& server) {
    std::string toServer;
    std::string toClient;
    std::string none;
    client.Step(&none, &toServer);
    bool c = false;
    bool s = false;
    for (int i = 0; i < 8 && !(c && s); ++i) {
        // The `|| s` keeps a completed server completed if a later step returns another status.
        if (!toServer.empty()) s = server.Step(&toServer, &toClient) == SEC_E_OK || s;
        if (!toClient.empty() && !c) c = client.Step(&toClient, &toServer) == SEC_E_OK;
    }
    return c && s;
}

void BM_Handshake_Layer(benchmark::State& state) {
    // One mask serves both ends, so it carries the client and server bits of the version. Any
    // argument other than 13 selects TLS 1.2.
    const DWORD protocols = state.range(0) == 13 ? SP_PROT_TLS1_3_CLIENT | SP_PROT_TLS1_3_SERVER
                                                 : SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER;
    PCCERT_CONTEXT cert = TheLayerCert().cert;
    for (auto _ : state) {
        LayerEnd client(false, nullptr, protocols);
        LayerEnd server(true, cert, protocols);
        if (!LayerHandshake(client, server)) state.SkipWithError("handshake failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Records_Layer(benchmark::State& state) {
    PCCERT_CONTEXT cert = TheLayerCert().cert;
    LayerEnd client(false, nullptr, 0);
    LayerEnd server(true, cert, 0);
    if (!LayerHandshake(client, server)) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::string data(16384, 'd');
    std::string record(pal::kTlsHeaderSize + pal::kTlsMaxMessage + pal::kTlsTrailerSize, '\0');
    for (auto _ : state) {
        // The ciphertext is read back from `record` with eb[0].cbBuffer as its length, so the
        // header buffer gets room for header, message and trailer together and the trailer buffer
        // stays empty.
        SecBuffer eb[4] = {{static_cast<ULONG>(record.size()), SECBUFFER_STREAM_HEADER, record.data()},
                           {static_cast<ULONG>(data.size()), SECBUFFER_DATA, data.data()},
                           {0, SECBUFFER_STREAM_TRAILER, nullptr},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc ed{SECBUFFER_VERSION, 4, eb};
        if (EncryptMessage(&client.ctx, 0, &ed, 0) != SEC_E_OK) state.SkipWithError("encrypt failed");
        // Tickets or other records without data may come first: decrypt until the data is out.
        uint8_t* at = reinterpret_cast<uint8_t*>(record.data());
        ULONG left = eb[0].cbBuffer;
        size_t got = 0;
        while (left > 0) {
            SecBuffer db[4] = {{left, SECBUFFER_DATA, at}, {}, {}, {}};
            SecBufferDesc dd{SECBUFFER_VERSION, 4, db};
            if (DecryptMessage(&server.ctx, &dd, 0, nullptr) != SEC_E_OK) {
                state.SkipWithError("decrypt failed");
                break;
            }
            // Plaintext length comes back in db[1]; a record without data adds 0. An EXTRA entry
            // in db[3] marks the undecrypted rest, where the next pass starts.
            got += db[1].cbBuffer;
            if (db[3].BufferType != SECBUFFER_EXTRA) break;
            at = static_cast<uint8_t*>(db[3].pvBuffer);
            left = db[3].cbBuffer;
        }
        benchmark::DoNotOptimize(got);
        record.resize(pal::kTlsHeaderSize + pal::kTlsMaxMessage + pal::kTlsTrailerSize);
    }
    // Counts the plaintext once per iteration, 16384 bytes, though it is both encrypted and
    // decrypted.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

// ---- OpenSSL directly ----

struct DirectEnd {
    SSL_CTX* ctx;
    SSL* ssl;
    BIO* in;
    BIO* out;
    DirectEnd(bool server, int version) {
        ctx = SSL_CTX_new(TLS_method());
        // Version 0 allows TLS 1.2 through 1.3; any other value pins both limits to that version.
        SSL_CTX_set_min_proto_version(ctx, version != 0 ? version : TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, version != 0 ? version : TLS1_3_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
        if (server) {
            // The context takes its own references, so freeing it leaves the shared identity
            // usable.
            SSL_CTX_use_certificate(ctx, TheIdentity().cert);
            SSL_CTX_use_PrivateKey(ctx, TheIdentity().key);
        }
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // An empty input BIO then means "try again later" rather than end of stream, which a
        // handshake waiting for its peer relies on.
        BIO_set_mem_eof_return(in, -1);
        // The SSL object takes ownership of both BIOs, so the destructor must not free them
        // separately.
        SSL_set_bio(ssl, in, out);
        if (server) {
            SSL_set_accept_state(ssl);
        } else {
            SSL_set_connect_state(ssl);
        }
    }
    ~DirectEnd() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
};

// Copies everything pending in one end's output to the other's input, then empties the output so
// that the next call does not send it again.
void Move(DirectEnd& from, DirectEnd& to) {
    char* data = nullptr;
    long n = BIO_get_mem_data(from.out, &data);
    if (n > 0) BIO_write(to.in, data, static_cast<int>(n));
    (void)BIO_reset(from.out);
}

bool DirectHandshake(DirectEnd& client, DirectEnd& server) {
    for (int i = 0; i < 8; ++i) {
        // The return value is ignored because a handshake waiting for its peer returns failure;
        // completion is judged below. A full TLS 1.3 handshake ends in the second round, TLS 1.2
        // in the third, when the client reads the server's Finished.
        SSL_do_handshake(client.ssl);
        Move(client, server);
        SSL_do_handshake(server.ssl);
        Move(server, client);
        if (SSL_is_init_finished(client.ssl) && SSL_is_init_finished(server.ssl)) return true;
    }
    // OpenSSL's error queue belongs to the thread, so leftovers could be blamed on a later call.
    ERR_clear_error();
    return false;
}

void BM_Handshake_OpenSsl(benchmark::State& state) {
    const int version = state.range(0) == 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    for (auto _ : state) {
        DirectEnd client(false, version);
        DirectEnd server(true, version);
        if (!DirectHandshake(client, server)) state.SkipWithError("handshake failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Records_OpenSsl(benchmark::State& state) {
    DirectEnd client(false, 0);
    DirectEnd server(true, 0);
    if (!DirectHandshake(client, server)) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::string data(16384, 'd');
    std::string plain(16384, '\0');
    for (auto _ : state) {
        // 16384 bytes is the largest plaintext of one TLS record, so one write makes one record
        // and one read returns it whole, without a loop.
        SSL_write(client.ssl, data.data(), static_cast<int>(data.size()));
        Move(client, server);
        int got = SSL_read(server.ssl, plain.data(), static_cast<int>(plain.size()));
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

}  // namespace

BENCHMARK(BM_Records_Layer)->UseRealTime();
BENCHMARK(BM_Records_OpenSsl)->UseRealTime();
// The arguments reach the function as state.range(0): 13 for TLS 1.3 and 12 for TLS 1.2.
BENCHMARK(BM_Handshake_Layer)->Arg(13)->Arg(12)->UseRealTime();
BENCHMARK(BM_Handshake_OpenSsl)->Arg(13)->Arg(12)->UseRealTime();

int main(int argc, char** argv) {
    bench::RowReporter rows("pal_sspi",
                            {{"BM_Records_Layer", "16 KiB record encrypted and decrypted", "tavrin", "-"},
                             {"BM_Records_OpenSsl", "16 KiB record encrypted and decrypted", "openssl", "-"},
                             {"BM_Handshake_Layer", "full handshake in memory", "tavrin", "-"},
                             {"BM_Handshake_OpenSsl", "full handshake in memory", "openssl", "-"}},
                            "openssl");
    return bench::RunWithRows(argc, argv, rows);
}
