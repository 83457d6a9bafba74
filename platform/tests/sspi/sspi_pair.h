#pragma once

// Drivers for the security provider's tests: a side (credential + context) stepped the way a caller must
// (INCOMPLETE keeps the bytes and reads more, EXTRA is run again, a token's EXTRA is dropped), with every
// step checked against the token rules; certificate loading from the test set.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pal/sspi.h"
#include "pal/wincrypt.h"
#include "tavrin_test/test_certs.h"

namespace sspi_test {

inline constexpr ULONG kClientFlags = 0x819C;
inline constexpr ULONG kServerFlags = 0x811E;

// A store of a PEM bundle or a PKCS #12 file of the test set; the first (keyed) context with a reference.
struct Loaded {
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    Loaded() = default;
    Loaded(const std::string& bytes, const char16_t* password) {
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()))};
        store = PFXImportCertStore(&blob, password, CRYPT_EXPORTABLE);
        if (store != nullptr) {
            cert = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                              CERT_FIND_ANY, nullptr, nullptr);
        }
    }
    Loaded(Loaded&& other) noexcept : store(other.store), cert(other.cert) {
        other.store = nullptr, other.cert = nullptr;
    }
    Loaded& operator=(Loaded&& other) noexcept {
        std::swap(store, other.store);
        std::swap(cert, other.cert);
        return *this;
    }
    ~Loaded() {
        if (cert != nullptr) CertFreeCertificateContext(cert);
        if (store != nullptr) CertCloseStore(store, 0);
    }
};

inline Loaded LoadPem(const std::string& file) {
    return Loaded(tavrin_test::TestCerts::Get().Read(file), nullptr);
}

struct StepResult {
    SECURITY_STATUS status = 0;
    std::string token;
};

class Side {
public:
    Side(bool server, PCCERT_CONTEXT cert = nullptr, DWORD protocols = 0, std::string target = "localhost")
        : server_(server), target_(std::move(target)) {
        SCHANNEL_CRED cred{};
        cred.dwVersion = SCHANNEL_CRED_VERSION;
        cred.grbitEnabledProtocols = protocols;
        if (cert != nullptr) {
            cert_ = cert;
            cred.cCreds = 1;
            cred.paCred = &cert_;
            cred.hRootStore = cert->hCertStore;
        }
        cred.dwFlags = server ? 0x202 : 0x18;
        acquire_ = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A),
                                             server ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND, nullptr,
                                             &cred, nullptr, nullptr, &cred_, nullptr);
    }
    ~Side() {
        if (ctx_.dwLower != 0 || ctx_.dwUpper != 0) DeleteSecurityContext(&ctx_);
        if (cred_.dwLower != 0 || cred_.dwUpper != 0) FreeCredentialsHandle(&cred_);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    SECURITY_STATUS acquired() const { return acquire_; }
    bool complete() const { return complete_; }
    CtxtHandle* context() { return &ctx_; }
    // Bytes received but not yet taken by the provider.
    std::string& inbox() { return inbox_; }

    // One raw call with input (null for a client's first call); EXTRA in *extra (-1 when none).
    StepResult Call(const std::string* input, long* extra) {
        std::string in = input != nullptr ? *input : std::string();
        SecBuffer inBuffers[2] = {{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.data()},
                                  {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBuffers};
        SecBuffer outBuffers[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 2, outBuffers};
        bool fresh = ctx_.dwLower == 0 && ctx_.dwUpper == 0;
        ULONG attributes = 0;
        StepResult r;
        if (server_) {
            r.status = AcceptSecurityContext(&cred_, fresh ? nullptr : &ctx_, &inDesc, kServerFlags,
                                             SECURITY_NATIVE_DREP, fresh ? &ctx_ : nullptr, &outDesc,
                                             &attributes, nullptr);
        } else {
            r.status = InitializeSecurityContextA(&cred_, fresh ? nullptr : &ctx_,
                                                  target_.empty() ? nullptr : target_.data(), kClientFlags, 0,
                                                  SECURITY_NATIVE_DREP, input != nullptr ? &inDesc : nullptr,
                                                  0, &ctx_, &outDesc, &attributes, nullptr);
        }
        if (outBuffers[0].pvBuffer != nullptr) {
            r.token.assign(static_cast<const char*>(outBuffers[0].pvBuffer), outBuffers[0].cbBuffer);
            FreeContextBuffer(outBuffers[0].pvBuffer);
        }
        *extra = inBuffers[1].BufferType == SECBUFFER_EXTRA ? static_cast<long>(inBuffers[1].cbBuffer) : -1;
        if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0) {
            // The EXTRA bytes are the tail of the input.
            EXPECT_EQ(static_cast<const char*>(inBuffers[1].pvBuffer),
                      in.data() + in.size() - inBuffers[1].cbBuffer);
        }
        return r;
    }

    // Runs steps on the inbox as a caller does, checking each; returns what the side sends, stops at an error
    // (kept in failure()) or when more bytes are needed.
    std::string Pump() {
        std::string sent;
        for (int guard = 0; guard < 64 && failure_ == 0 && !complete_; ++guard) {
            bool first = !server_ && !started_;
            if (!first && inbox_.empty()) break;
            long extra = -1;
            std::string before = inbox_;
            StepResult r = Call(first ? nullptr : &inbox_, &extra);
            started_ = true;
            if (r.status == SEC_E_INCOMPLETE_MESSAGE) {
                EXPECT_TRUE(r.token.empty());
                EXPECT_EQ(inbox_, before) << "INCOMPLETE consumes nothing";
                break;
            }
            if (r.status == SEC_I_CONTINUE_NEEDED) {
                EXPECT_FALSE(!r.token.empty() && extra >= 0) << "a token never comes with EXTRA";
                EXPECT_TRUE(!r.token.empty() || extra >= 0) << "CONTINUE with neither token nor EXTRA";
                sent += r.token;
                inbox_ =
                    extra >= 0 ? inbox_.substr(inbox_.size() - static_cast<size_t>(extra)) : std::string();
                continue;
            }
            if (r.status == SEC_E_OK) {
                complete_ = true;
                sent += r.token;
                inbox_ =
                    extra >= 0 ? inbox_.substr(inbox_.size() - static_cast<size_t>(extra)) : std::string();
                break;
            }
            failure_ = r.status;
        }
        return sent;
    }

    SECURITY_STATUS failure() const { return failure_; }

private:
    bool server_;
    std::string target_;
    const CERT_CONTEXT* cert_ = nullptr;
    CredHandle cred_{};
    CtxtHandle ctx_{};
    SECURITY_STATUS acquire_ = -1;
    bool started_ = false;
    bool complete_ = false;
    SECURITY_STATUS failure_ = 0;
    std::string inbox_;
};

// Moves bytes between two sides until both are done or one fails; true when both completed.
inline bool Handshake(Side& client, Side& server) {
    for (int round = 0; round < 32; ++round) {
        server.inbox() += client.Pump();
        client.inbox() += server.Pump();
        if (client.failure() != 0 || server.failure() != 0) return false;
        if (client.complete() && server.complete() && client.inbox().empty() && server.inbox().empty()) break;
    }
    return client.complete() && server.complete();
}

// One record of data from side, written into the header buffer.
inline std::string Encrypt(CtxtHandle* ctx, std::string& data, SECURITY_STATUS* status = nullptr) {
    std::string out(pal::kTlsHeaderSize + pal::kTlsMaxMessage + pal::kTlsTrailerSize + 1024, '\0');
    std::string trailer(pal::kTlsTrailerSize, '\0');
    SecBuffer b[4] = {{static_cast<ULONG>(out.size()), SECBUFFER_STREAM_HEADER, out.data()},
                      {static_cast<ULONG>(data.size()), SECBUFFER_DATA, data.data()},
                      {static_cast<ULONG>(trailer.size()), SECBUFFER_STREAM_TRAILER, trailer.data()},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc d{SECBUFFER_VERSION, 4, b};
    SECURITY_STATUS s = EncryptMessage(ctx, 0, &d, 0);
    if (status != nullptr) *status = s;
    if (s != SEC_E_OK) return {};
    EXPECT_EQ(b[2].cbBuffer, 0u);
    out.resize(b[0].cbBuffer);
    return out;
}

struct Decrypted {
    SECURITY_STATUS status = 0;
    std::string data;
    long extra = -1;      // bytes left behind the record
    bool inside = false;  // DATA points into the input
};

inline Decrypted Decrypt(CtxtHandle* ctx, std::string& input) {
    SecBuffer b[4] = {{static_cast<ULONG>(input.size()), SECBUFFER_DATA, input.data()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc d{SECBUFFER_VERSION, 4, b};
    Decrypted r;
    r.status = DecryptMessage(ctx, &d, 0, nullptr);
    for (SecBuffer& x : b) {
        if (x.BufferType == SECBUFFER_DATA && r.status != SEC_E_INCOMPLETE_MESSAGE) {
            r.data.assign(static_cast<const char*>(x.pvBuffer), x.cbBuffer);
            r.inside = static_cast<char*>(x.pvBuffer) >= input.data() &&
                       static_cast<char*>(x.pvBuffer) + x.cbBuffer <= input.data() + input.size();
        }
        if (x.BufferType == SECBUFFER_EXTRA) r.extra = x.cbBuffer;
    }
    return r;
}

// Decrypts everything in input, record by record; the plaintext, or stops at the first status not OK.
inline std::string DecryptAll(CtxtHandle* ctx, std::string input, SECURITY_STATUS* last = nullptr) {
    std::string plain;
    SECURITY_STATUS status = SEC_E_OK;
    while (!input.empty()) {
        Decrypted d = Decrypt(ctx, input);
        status = d.status;
        if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED) break;
        plain += d.data;
        input = d.extra > 0 ? input.substr(input.size() - static_cast<size_t>(d.extra)) : std::string();
        if (status != SEC_E_OK) break;
    }
    if (last != nullptr) *last = status;
    return plain;
}

}  // namespace sspi_test
