// The stream-TLS security provider over OpenSSL with memory BIOs. Record headers are parsed here and OpenSSL
// is fed one whole record at a time: fed more, it would keep decrypted bytes in SSL_pending while the caller
// waits for socket bytes that never come. Only TLS 1.2 and 1.3 are offered; renegotiation is refused.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "pal/modules.h"
#include "pal_internal.h"
#include "tls_internal.h"

namespace pal::detail {
namespace {

// Gives callers an SSPI function table whose handshake, encryption and decryption run on OpenSSL.
// A caller acquires a credential, passes tokens through InitializeSecurityContextA or
// AcceptSecurityContext until SEC_E_OK, then uses EncryptMessage and DecryptMessage; no socket is
// touched here. Input goes from the caller's buffers into rbio, and what OpenSSL writes comes out
// of wbio as a token or a record. Handles carry a tag and a pointer, checked against a shared set
// of live objects before the pointer is followed. Closing takes ApplyControlToken and one more
// handshake call.
constexpr size_t kRecordHeader = 5;
constexpr size_t kLargestRecordBody = kTlsMaxMessage + kTlsTrailerSize;

// SSL_new takes its own reference to ctx, so a credential may be freed while contexts made from it
// live on. SSL_CTX_free accepts null, which lets a half-built credential be destroyed.
struct Credential {
    SSL_CTX* ctx = nullptr;
    bool server = false;
    ~Credential() { SSL_CTX_free(ctx); }
};

// State of one connection. SSL_set_bio hands both BIOs to ssl, so after that SSL_free releases
// them and they must not be freed separately. complete is set in Step and gates EncryptMessage;
// shutdownAsked is set by ApplyControlToken and used up by the next Step.
struct Context {
    SSL* ssl = nullptr;
    BIO* rbio = nullptr;  // owned by ssl
    BIO* wbio = nullptr;  // owned by ssl
    bool server = false;
    bool complete = false;
    bool shutdownAsked = false;
    std::string partial;  // a trailing part of a record, put in front of the next input
    std::string held;     // bytes OpenSSL wrote outside a step (alerts, a KeyUpdate answer)
    ~Context() { SSL_free(ssl); }
};

// Live handles: a stale or made-up one gives SEC_E_INVALID_HANDLE instead of a wild pointer.
struct Handles {
    std::mutex lock;
    std::unordered_set<const void*> live;
};

Handles& TheHandles() noexcept {
    static Handles* handles = new Handles;  // never destroyed
    return *handles;
}

void Track(const void* p, bool live) {
    Handles& h = TheHandles();
    std::lock_guard<std::mutex> lock(h.lock);
    if (live) {
        h.live.insert(p);
    } else {
        h.live.erase(p);
    }
}

bool IsLive(const void* p) noexcept {
    Handles& h = TheHandles();
    std::lock_guard<std::mutex> lock(h.lock);
    return h.live.count(p) != 0;
}

constexpr ULONG_PTR kCredentialTag = 0x43726564;  // "Cred"
constexpr ULONG_PTR kContextTag = 0x43747874;     // "Ctxt"

// The pointer is looked up in the live set before anything reads through it, since a stale value
// may point to freed memory. A zeroed handle already fails on the tag.
Credential* CredentialOf(PCredHandle handle) noexcept {
    if (handle == nullptr || handle->dwUpper != kCredentialTag) return nullptr;
    auto* c = reinterpret_cast<Credential*>(handle->dwLower);
    return IsLive(c) ? c : nullptr;
}

Context* ContextOf(PCtxtHandle handle) noexcept {
    if (handle == nullptr || handle->dwUpper != kContextTag) return nullptr;
    auto* c = reinterpret_cast<Context*>(handle->dwLower);
    return IsLive(c) ? c : nullptr;
}

void EnsureInit() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

// T7: OpenSSL's failure as a provider code; its text is kept for the caller's log.
SECURITY_STATUS MapFailure() noexcept {
    // The newest entry decides, and peeking leaves the queue in place. With an empty queue, or an
    // error raised by another part of OpenSSL, the status stays SEC_E_INTERNAL_ERROR.
    unsigned long code = ERR_peek_last_error();
    SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
    if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
        switch (ERR_GET_REASON(code)) {
            case SSL_R_UNSUPPORTED_PROTOCOL:
            case SSL_R_NO_PROTOCOLS_AVAILABLE:
            case SSL_R_NO_SHARED_CIPHER:
            case SSL_R_NO_CIPHERS_AVAILABLE:
            case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
            case SSL_R_VERSION_TOO_LOW:
            case SSL_R_WRONG_SSL_VERSION:
            case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
            case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
            case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
                status = SEC_E_ALGORITHM_MISMATCH;
                break;
            case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
            case SSL_R_DECRYPTION_FAILED:
            case SSL_R_TLSV1_ALERT_DECRYPTION_FAILED:
            case SSL_R_SSLV3_ALERT_BAD_RECORD_MAC:
                status = SEC_E_DECRYPT_FAILURE;
                break;
            default:
                status = SEC_E_ILLEGAL_MESSAGE;
                break;
        }
    }
    KeepSecurityError("provider failure");
    return status;
}

// Takes all bytes waiting in a memory BIO. data points into the BIO's own storage, so the copy has
// to be made before BIO_reset empties it.
std::string Drain(BIO* bio) {
    std::string out;
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    if (size > 0) out.assign(data, static_cast<size_t>(size));
    (void)BIO_reset(bio);
    return out;
}

// The length of the whole record at data, 0 when it is not all there, -1 for a header no record may have.
long RecordLength(const uint8_t* data, size_t size) noexcept {
    if (size < kRecordHeader) return 0;
    // The body length is big-endian in bytes 3 and 4: 0x01 0x00 gives 256, so a whole record of
    // 261 bytes. With 260 bytes present the answer is still 0.
    size_t body = (static_cast<size_t>(data[3]) << 8) | data[4];
    if (body > kLargestRecordBody) return -1;
    if (size < kRecordHeader + body) return 0;
    return static_cast<long>(kRecordHeader + body);
}

SecBuffer* FindBuffer(SecBufferDesc* desc, ULONG type) noexcept {
    if (desc == nullptr || desc->pBuffers == nullptr) return nullptr;
    for (ULONG i = 0; i < desc->cBuffers; ++i) {
        if (desc->pBuffers[i].BufferType == type) return &desc->pBuffers[i];
    }
    return nullptr;
}

// The token goes into output[0]: a new provider buffer when the caller asked for one, else its own buffer.
SECURITY_STATUS PutToken(SecBufferDesc* output, const std::string& token, bool allocate) noexcept {
    if (output == nullptr || output->cBuffers == 0 || output->pBuffers == nullptr) {
        return token.empty() ? SEC_E_OK : SEC_E_INVALID_TOKEN;
    }
    SecBuffer& b = output->pBuffers[0];
    if (allocate) {
        b.BufferType = SECBUFFER_TOKEN;
        b.cbBuffer = static_cast<ULONG>(token.size());
        b.pvBuffer = nullptr;
        if (token.empty()) return SEC_E_OK;
        // Pairs with the free in FreeContextBuffer, through which the caller gives this memory
        // back.
        b.pvBuffer = std::malloc(token.size());
        if (b.pvBuffer == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
        std::memcpy(b.pvBuffer, token.data(), token.size());
        return SEC_E_OK;
    }
    // cbBuffer is the capacity on the way in and the token's length on the way out: 4096 offered
    // and 517 used leaves 517. A buffer of 500 would be refused before a byte is copied.
    if (b.cbBuffer < token.size() || (b.pvBuffer == nullptr && !token.empty())) return SEC_E_BUFFER_TOO_SMALL;
    if (!token.empty()) std::memcpy(b.pvBuffer, token.data(), token.size());
    b.BufferType = SECBUFFER_TOKEN;
    b.cbBuffer = static_cast<ULONG>(token.size());
    return SEC_E_OK;
}

// Lets the handshake go on whatever certificate the client sends. It is set together with
// SSL_VERIFY_PEER, which makes OpenSSL ask for one; a client that sends none gets through as well.
int AcceptAnyPeer(int, X509_STORE_CTX*) noexcept { return 1; }

// A null cred gives both TLS versions and no certificate, which suits a client. Of paCred only the
// first entry is used.
SSL_CTX* MakeCtx(const SCHANNEL_CRED* cred) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) return nullptr;
    // Debian's configuration sets its own floor: each context states its versions.
    // Every mask maps into TLS 1.2-1.3; one that names exactly one of the two keeps to it.
    DWORD mask = cred != nullptr ? cred->grbitEnabledProtocols : 0;
    constexpr DWORD kTls12 = SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_2_CLIENT;
    constexpr DWORD kTls13 = SP_PROT_TLS1_3_SERVER | SP_PROT_TLS1_3_CLIENT;
    // A mask with TLS 1.2 bits alone lowers the maximum to 1.2; one with TLS 1.3 bits alone raises
    // the minimum to 1.3. Zero, both, or a bit outside the two leaves the range at 1.2 to 1.3.
    bool only12 = mask != 0 && (mask & ~kTls12) == 0;
    bool only13 = mask != 0 && (mask & ~kTls13) == 0;
    SSL_CTX_set_min_proto_version(ctx, only13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, only12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (cred != nullptr && cred->cCreds > 0 && cred->paCred != nullptr && cred->paCred[0] != nullptr) {
        PCCERT_CONTEXT cert = cred->paCred[0];
        // The certificate goes in before the key, because OpenSSL then checks that the key belongs
        // to it. A certificate without a key is refused.
        if (KeyOf(cert) == nullptr || SSL_CTX_use_certificate(ctx, X509Of(cert)) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, KeyOf(cert)) != 1) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        HCERTSTORE chainStore = cred->hRootStore != nullptr ? cred->hRootStore : cert->hCertStore;
        for (X509* extra : CertificatesOf(chainStore)) {
            // OpenSSL sends the leaf by itself, so a copy in the chain would go out twice. The
            // add1 call takes its own reference and leaves the store's alone.
            if (X509_cmp(extra, X509Of(cert)) == 0) continue;
            SSL_CTX_add1_chain_cert(ctx, extra);
        }
    }
    return ctx;
}

// T1: one step of a handshake. input may be null (a client's first call).
SECURITY_STATUS Step(Context* c, SecBufferDesc* input, SecBufferDesc* output, bool allocate) {
    // A pending shutdown takes the whole call: input is ignored, SSL_shutdown writes a
    // close_notify alert, and the token carries it behind any held bytes. The flag is cleared, so
    // the next call is an ordinary step again.
    if (c->shutdownAsked) {
        c->shutdownAsked = false;
        SSL_shutdown(c->ssl);
        std::string token = c->held + Drain(c->wbio);
        c->held.clear();
        ERR_clear_error();
        return PutToken(output, token, allocate);
    }
    SecBuffer* in = FindBuffer(input, SECBUFFER_TOKEN);
    const uint8_t* inBytes = in != nullptr ? static_cast<const uint8_t*>(in->pvBuffer) : nullptr;
    size_t inSize = in != nullptr && inBytes != nullptr ? in->cbBuffer : 0;
    std::string data = c->partial;
    data.append(reinterpret_cast<const char*>(inBytes), inSize);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());

    // Only a client that has not begun and has no input starts by itself: it must write its
    // ClientHello before the server has anything to answer. A server without input ends in
    // SEC_E_INCOMPLETE_MESSAGE.
    bool first = !SSL_is_init_finished(c->ssl) && !c->server && SSL_in_before(c->ssl) && data.empty();
    size_t pos = 0;
    bool fed = false;
    if (first) {
        int r = SSL_do_handshake(c->ssl);
        if (r != 1 && SSL_get_error(c->ssl, r) != SSL_ERROR_WANT_READ) return MapFailure();
    }
    // Feeds one record, lets OpenSSL act on it, and stops when the next one is cut short or the
    // handshake completes. Records behind the completing one stay out of OpenSSL, as they may
    // carry application data that the caller has to pass to DecryptMessage.
    while (!first && !c->complete) {
        long length = RecordLength(bytes + pos, data.size() - pos);
        if (length < 0) {
            KeepSecurityError("record header announces more than a record may hold");
            return SEC_E_ILLEGAL_MESSAGE;
        }
        if (length == 0) break;
        BIO_write(c->rbio, bytes + pos, static_cast<int>(length));
        pos += static_cast<size_t>(length);
        fed = true;
        int r = SSL_do_handshake(c->ssl);
        if (r == 1) {
            c->complete = true;
            break;
        }
        if (SSL_get_error(c->ssl, r) != SSL_ERROR_WANT_READ) {
            // The alert OpenSSL wrote is lost with the context; the caller ends the connection.
            (void)Drain(c->wbio);
            return MapFailure();
        }
    }
    // The caller keeps its bytes and has to present them again with more behind them. Once the
    // handshake is complete the loop no longer runs, so a call without a shutdown request ends
    // here too.
    if (!first && !fed) return SEC_E_INCOMPLETE_MESSAGE;  // nothing consumed: c->partial stays as it was
    std::string token = c->held + Drain(c->wbio);
    c->held.clear();
    // Say 100 bytes were kept, 300 came in and one record of 261 was fed: data holds 400 and rest
    // is the last 139. putExtra then points at offset 300 - 139 = 161 of the caller's input.
    std::string rest = data.substr(pos);
    c->partial.clear();
    SECURITY_STATUS status = PutToken(output, token, allocate);
    if (status != SEC_E_OK) return status;
    SecBuffer* extraSlot =
        input != nullptr && input->cBuffers > 1 && input->pBuffers != nullptr ? &input->pBuffers[1] : nullptr;
    auto putExtra = [&]() {
        // rest is always a tail of the caller's input: a fed record took at least the kept part.
        extraSlot->BufferType = SECBUFFER_EXTRA;
        extraSlot->cbBuffer = static_cast<ULONG>(rest.size());
        extraSlot->pvBuffer = const_cast<uint8_t*>(inBytes) + (inSize - rest.size());
    };
    if (c->complete) {
        if (!rest.empty() && extraSlot != nullptr) putExtra();
        ERR_clear_error();
        return SEC_E_OK;
    }
    // With a token to send, or nowhere to report leftovers, the tail is kept for the next call and
    // the caller must not pass it again. Otherwise it goes back as SECBUFFER_EXTRA, with cbBuffer
    // 0 when nothing is left over.
    if (!token.empty() || extraSlot == nullptr || first) {
        c->partial = std::move(rest);
    } else {
        putExtra();
    }
    // SSL_get_error also looks at this thread's error queue, so an entry left behind could turn a
    // later harmless result into a failure.
    ERR_clear_error();
    return SEC_I_CONTINUE_NEEDED;
}

// The path for a context that already exists, shared by client and server. Step may throw when a
// string cannot grow; that becomes a status here, since nothing may leave a noexcept function.
SECURITY_STATUS RunStep(PCtxtHandle context, SecBufferDesc* input, bool allocate,
                        SecBufferDesc* output) noexcept {
    EnsureInit();
    ClearSecurityError();
    Context* c = ContextOf(context);
    if (c == nullptr) return SEC_E_INVALID_HANDLE;
    try {
        return Step(c, input, output, allocate);
    } catch (...) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
}

// Track comes before release: if the insert throws, made still owns the context and frees it, and
// newContext is untouched.
void Publish(std::unique_ptr<Context>& made, PCtxtHandle newContext) {
    Track(made.get(), true);
    newContext->dwLower = reinterpret_cast<ULONG_PTR>(made.release());
    newContext->dwUpper = kContextTag;
}

}  // namespace
}  // namespace pal::detail

using namespace pal::detail;
using pal::kTlsHeaderSize;
using pal::kTlsMaxMessage;
using pal::kTlsTrailerSize;

extern "C" {

PAL_API SECURITY_STATUS AcquireCredentialsHandleA(char*, char* package, ULONG credentialUse, void*,
                                                  void* authData, SEC_GET_KEY_FN, void*,
                                                  PCredHandle credential, TimeStamp* expiry) noexcept {
    EnsureInit();
    ClearSecurityError();
    if (credential == nullptr) return SEC_E_INVALID_HANDLE;
    if (package == nullptr ||
        (strcasecmp(package, UNISP_NAME_A) != 0 && strcasecmp(package, "Schannel") != 0)) {
        return SEC_E_SECPKG_NOT_FOUND;
    }
    bool server = credentialUse == SECPKG_CRED_INBOUND;
    if (!server && credentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNKNOWN_CREDENTIALS;
    const auto* cred = static_cast<const SCHANNEL_CRED*>(authData);
    if (cred != nullptr && cred->dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_UNKNOWN_CREDENTIALS;
    if (server && (cred == nullptr || cred->cCreds == 0)) return SEC_E_NO_CREDENTIALS;
    try {
        auto made = std::make_unique<Credential>();
        made->server = server;
        made->ctx = MakeCtx(cred);
        if (made->ctx == nullptr) {
            KeepSecurityError("credential refused");
            return SEC_E_UNKNOWN_CREDENTIALS;
        }
        Track(made.get(), true);
        credential->dwLower = reinterpret_cast<ULONG_PTR>(made.release());
        credential->dwUpper = kCredentialTag;
        if (expiry != nullptr) *expiry = INT64_MAX;
        ERR_clear_error();
        return SEC_E_OK;
    } catch (...) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
}

PAL_API SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential) noexcept {
    Credential* c = CredentialOf(credential);
    if (c == nullptr) return SEC_E_INVALID_HANDLE;
    // Out of the set before the delete. In the other order a new object could get the same address
    // and be tracked in between, and this erase would then drop it.
    Track(c, false);
    delete c;
    credential->dwLower = credential->dwUpper = 0;
    return SEC_E_OK;
}

PAL_API SECURITY_STATUS InitializeSecurityContextA(PCredHandle credential, PCtxtHandle context,
                                                   char* targetName, ULONG contextReq, ULONG, ULONG,
                                                   SecBufferDesc* input, ULONG, PCtxtHandle newContext,
                                                   SecBufferDesc* output, ULONG* contextAttr,
                                                   TimeStamp* expiry) noexcept {
    // A null context, or one with both words zero, marks the first call. On later calls credential
    // and targetName are not looked at.
    bool fresh = context == nullptr || (context->dwLower == 0 && context->dwUpper == 0);
    bool allocate = (contextReq & ISC_REQ_ALLOCATE_MEMORY) != 0;
    if (!fresh) return RunStep(context, input, allocate, output);
    // A new client context: made here so the target name goes in before the first flight.
    EnsureInit();
    ClearSecurityError();
    Credential* cred = CredentialOf(credential);
    if (cred == nullptr || newContext == nullptr) return SEC_E_INVALID_HANDLE;
    if (cred->server) return SEC_E_NO_CREDENTIALS;
    try {
        auto made = std::make_unique<Context>();
        made->ssl = SSL_new(cred->ctx);
        made->rbio = BIO_new(BIO_s_mem());
        made->wbio = BIO_new(BIO_s_mem());
        // SSL_set_bio has not run yet, so ssl does not own the BIOs and they are freed by hand;
        // BIO_free accepts null. ssl itself goes with made.
        if (made->ssl == nullptr || made->rbio == nullptr || made->wbio == nullptr) {
            BIO_free(made->rbio);
            BIO_free(made->wbio);
            return SEC_E_INSUFFICIENT_MEMORY;
        }
        // An empty memory BIO would otherwise read as end of file. With -1 it asks for a retry,
        // which SSL_get_error reports as the WANT_READ that Step relies on.
        BIO_set_mem_eof_return(made->rbio, -1);
        SSL_set_bio(made->ssl, made->rbio, made->wbio);
        SSL_set_connect_state(made->ssl);
        // Server name indication carries host names, not IP addresses, so an address literal is
        // left out.
        if (targetName != nullptr && targetName[0] != '\0' && !IsAddressLiteral(targetName)) {
            SSL_set_tlsext_host_name(made->ssl, targetName);
        }
        SECURITY_STATUS status = Step(made.get(), input, output, allocate);
        // Only a context that can go on gets a handle. On another status made frees it and
        // newContext stays unwritten.
        if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK) Publish(made, newContext);
        if (contextAttr != nullptr) *contextAttr = contextReq;
        if (expiry != nullptr) *expiry = INT64_MAX;
        return status;
    } catch (...) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
}

PAL_API SECURITY_STATUS AcceptSecurityContext(PCredHandle credential, PCtxtHandle context,
                                              SecBufferDesc* input, ULONG contextReq, ULONG,
                                              PCtxtHandle newContext, SecBufferDesc* output,
                                              ULONG* contextAttr, TimeStamp* expiry) noexcept {
    bool fresh = context == nullptr || (context->dwLower == 0 && context->dwUpper == 0);
    bool allocate = (contextReq & ASC_REQ_ALLOCATE_MEMORY) != 0;
    if (contextAttr != nullptr) *contextAttr = contextReq;
    if (expiry != nullptr) *expiry = INT64_MAX;
    if (!fresh) return RunStep(context, input, allocate, output);
    EnsureInit();
    ClearSecurityError();
    Credential* cred = CredentialOf(credential);
    if (cred == nullptr || newContext == nullptr) return SEC_E_INVALID_HANDLE;
    if (!cred->server) return SEC_E_NO_CREDENTIALS;
    try {
        auto made = std::make_unique<Context>();
        made->server = true;
        made->ssl = SSL_new(cred->ctx);
        made->rbio = BIO_new(BIO_s_mem());
        made->wbio = BIO_new(BIO_s_mem());
        if (made->ssl == nullptr || made->rbio == nullptr || made->wbio == nullptr) {
            BIO_free(made->rbio);
            BIO_free(made->wbio);
            return SEC_E_INSUFFICIENT_MEMORY;
        }
        BIO_set_mem_eof_return(made->rbio, -1);
        SSL_set_bio(made->ssl, made->rbio, made->wbio);
        SSL_set_accept_state(made->ssl);
        // Mutual authentication asks for a client certificate; the verdict on it is the host's.
        if ((contextReq & ASC_REQ_MUTUAL_AUTH) != 0)
            SSL_set_verify(made->ssl, SSL_VERIFY_PEER, AcceptAnyPeer);
        SECURITY_STATUS status = Step(made.get(), input, output, allocate);
        // A first call without a whole record leaves no context behind: the caller reads more and calls
        // again.
        if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK) Publish(made, newContext);
        return status;
    } catch (...) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
}

PAL_API SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context) noexcept {
    Context* c = ContextOf(context);
    if (c == nullptr) return SEC_E_INVALID_HANDLE;
    Track(c, false);
    delete c;
    context->dwLower = context->dwUpper = 0;
    return SEC_E_OK;
}

// Only notes the wish. The close_notify itself comes out as the token of the next
// InitializeSecurityContextA or AcceptSecurityContext call on this context.
PAL_API SECURITY_STATUS ApplyControlToken(PCtxtHandle context, SecBufferDesc* input) noexcept {
    Context* c = ContextOf(context);
    if (c == nullptr) return SEC_E_INVALID_HANDLE;
    SecBuffer* b = input != nullptr && input->cBuffers > 0 ? input->pBuffers : nullptr;
    if (b == nullptr || b->pvBuffer == nullptr || b->cbBuffer < sizeof(DWORD)) return SEC_E_INVALID_TOKEN;
    DWORD kind = 0;
    std::memcpy(&kind, b->pvBuffer, sizeof kind);
    if (kind != SCHANNEL_SHUTDOWN) return SEC_E_UNSUPPORTED_FUNCTION;
    c->shutdownAsked = true;
    return SEC_E_OK;
}

PAL_API SECURITY_STATUS QueryContextAttributesA(PCtxtHandle context, ULONG attribute, void* buffer) noexcept {
    Context* c = ContextOf(context);
    if (c == nullptr) return SEC_E_INVALID_HANDLE;
    if (buffer == nullptr) return SEC_E_INVALID_PARAMETER;
    switch (attribute) {
        case SECPKG_ATTR_STREAM_SIZES: {
            // The 4 is the number of buffers a message takes, the same count that DecryptMessage
            // demands.
            SecPkgContext_StreamSizes sizes{kTlsHeaderSize, kTlsTrailerSize, kTlsMaxMessage, 4, 0};
            std::memcpy(buffer, &sizes, sizeof sizes);
            return SEC_E_OK;
        }
        case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
            *static_cast<PCCERT_CONTEXT*>(buffer) = nullptr;
            // This reference is ours and is dropped below whether or not the store was made. Null
            // means no peer certificate is there.
            X509* peer = SSL_get1_peer_certificate(c->ssl);
            if (peer == nullptr) return SEC_E_NO_CREDENTIALS;
            CertStore* store = nullptr;
            try {
                // On the server side OpenSSL leaves the peer's own certificate out of the chain,
                // so it is passed separately. An exception leaves store null, which is reported as
                // out of memory.
                store = MakeStore(peer, SSL_get_peer_cert_chain(c->ssl));
            } catch (...) {
            }
            X509_free(peer);
            if (store == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
            // The caller's reference; the store goes with its last context.
            *static_cast<PCCERT_CONTEXT*>(buffer) = FirstOfStore(store);
            // Dropped only after FirstOfStore has taken the caller's reference; released earlier,
            // the store could be gone before that.
            ReleaseStore(store);
            return SEC_E_OK;
        }
        default:
            return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

PAL_API SECURITY_STATUS FreeContextBuffer(void* buffer) noexcept {
    std::free(buffer);
    return SEC_E_OK;
}

// T2: one whole record into the STREAM_HEADER buffer (after anything OpenSSL held); DATA is never written.
PAL_API SECURITY_STATUS EncryptMessage(PCtxtHandle context, ULONG, SecBufferDesc* message, ULONG) noexcept {
    Context* c = ContextOf(context);
    if (c == nullptr) return SEC_E_INVALID_HANDLE;
    if (!c->complete) return SEC_E_INVALID_HANDLE;
    SecBuffer* header = FindBuffer(message, SECBUFFER_STREAM_HEADER);
    if (header == nullptr || header->pvBuffer == nullptr) return SEC_E_INVALID_TOKEN;
    ClearSecurityError();
    try {
        // One DATA buffer goes to OpenSSL as it is; several are gathered first.
        const SecBuffer* single = nullptr;
        size_t total = 0;
        int dataBuffers = 0;
        for (ULONG i = 0; i < message->cBuffers; ++i) {
            const SecBuffer& b = message->pBuffers[i];
            if (b.BufferType != SECBUFFER_DATA || b.cbBuffer == 0) continue;
            if (b.pvBuffer == nullptr) return SEC_E_INVALID_TOKEN;
            single = &b;
            total += b.cbBuffer;
            ++dataBuffers;
        }
        if (total > kTlsMaxMessage) return SEC_E_INVALID_PARAMETER;
        // OpenSSL's own pending bytes sit ahead of the new record in its output BIO.
        const size_t pending = c->held.size() + BIO_ctrl_pending(c->wbio);
        // Tested before SSL_write, since a record once encrypted has used up its sequence number
        // and cannot be taken back. With 20 bytes pending and 100 of data the buffer needs 20 + 5
        // + 100 = 125 bytes plus kTlsTrailerSize.
        if (header->cbBuffer < pending + kRecordHeader + total + kTlsTrailerSize)
            return SEC_E_BUFFER_TOO_SMALL;
        if (total > 0) {
            std::string gathered;
            const void* plain = single->pvBuffer;
            if (dataBuffers > 1) {
                for (ULONG i = 0; i < message->cBuffers; ++i) {
                    const SecBuffer& b = message->pBuffers[i];
                    if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
                        gathered.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
                    }
                }
                plain = gathered.data();
            }
            if (SSL_write(c->ssl, plain, static_cast<int>(total)) <= 0) return MapFailure();
        }
        auto* out = static_cast<uint8_t*>(header->pvBuffer);
        size_t length = c->held.size();
        // Held bytes were written earlier and the peer checks records in sequence, so they go out
        // ahead of what is in the BIO.
        std::memcpy(out, c->held.data(), length);
        c->held.clear();
        const size_t room = header->cbBuffer;
        while (length < room) {
            const int n = BIO_read(c->wbio, out + length, static_cast<int>(room - length));
            if (n <= 0) break;
            length += static_cast<size_t>(n);
        }
        // The header buffer now holds complete records, body and tag included, so the trailer
        // length becomes 0 and the caller sends this buffer alone.
        header->cbBuffer = static_cast<ULONG>(length);
        if (SecBuffer* trailer = FindBuffer(message, SECBUFFER_STREAM_TRAILER)) trailer->cbBuffer = 0;
        ERR_clear_error();
        return SEC_E_OK;
    } catch (...) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
}

// In place, one record per call: {HEADER, DATA inside the input, TRAILER, EXTRA}, or INCOMPLETE consuming
// nothing.
PAL_API SECURITY_STATUS DecryptMessage(PCtxtHandle context, SecBufferDesc* message, ULONG,
                                       ULONG* qop) noexcept {
    Context* c = ContextOf(context);
    if (c == nullptr) return SEC_E_INVALID_HANDLE;
    if (qop != nullptr) *qop = 0;
    if (message == nullptr || message->cBuffers < 4 || message->pBuffers == nullptr)
        return SEC_E_INVALID_TOKEN;
    SecBuffer* in = FindBuffer(message, SECBUFFER_DATA);
    if (in == nullptr || (in->pvBuffer == nullptr && in->cbBuffer != 0)) return SEC_E_INVALID_TOKEN;
    ClearSecurityError();
    // The DATA buffer may be one of the four descriptors rewritten at the end, so its pointer and
    // size are copied out first.
    auto* bytes = static_cast<uint8_t*>(in->pvBuffer);
    size_t size = in->cbBuffer;
    long length = RecordLength(bytes, size);
    if (length < 0) {
        KeepSecurityError("record header announces more than a record may hold");
        return SEC_E_ILLEGAL_MESSAGE;
    }
    if (length == 0) return SEC_E_INCOMPLETE_MESSAGE;
    BIO_write(c->rbio, bytes, static_cast<int>(length));
    // The record is copied into OpenSSL's input: its plaintext (never longer than its body) goes in place.
    int r = SSL_read(c->ssl, bytes + kRecordHeader, static_cast<int>(length - kRecordHeader));
    SECURITY_STATUS status = SEC_E_OK;
    size_t got = 0;
    if (r > 0) {
        got = static_cast<size_t>(r);
    } else {
        // No plaintext is not an error by itself. A record without data returns SEC_E_OK with an
        // empty DATA buffer; ZERO_RETURN means the peer sent close_notify, and the buffers are
        // still filled in below.
        switch (SSL_get_error(c->ssl, r)) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                break;  // a record without data: a ticket, a KeyUpdate, a refused renegotiation
            case SSL_ERROR_ZERO_RETURN:
                status = SEC_I_CONTEXT_EXPIRED;
                break;
            default:
                return MapFailure();
        }
    }
    // An answer OpenSSL wrote (a KeyUpdate, an alert) goes out before the next record.
    if (BIO_ctrl_pending(c->wbio) > 0) c->held += Drain(c->wbio);
    size_t rest = size - static_cast<size_t>(length);
    // A 300-byte input whose first record is 261 long and yields 239 bytes becomes HEADER 5, DATA
    // 239, TRAILER 256 - 239 = 17 and EXTRA 39. The first three add up to the record, and EXTRA is
    // where the next call starts.
    SecBuffer* b = message->pBuffers;
    b[0] = {static_cast<ULONG>(kRecordHeader), SECBUFFER_STREAM_HEADER, bytes};
    b[1] = {static_cast<ULONG>(got), SECBUFFER_DATA, bytes + kRecordHeader};
    b[2] = {static_cast<ULONG>(length - kRecordHeader - got), SECBUFFER_STREAM_TRAILER,
            bytes + kRecordHeader + got};
    if (rest > 0) {
        b[3] = {static_cast<ULONG>(rest), SECBUFFER_EXTRA, bytes + length};
    } else {
        b[3] = {0, SECBUFFER_EMPTY, nullptr};
    }
    ERR_clear_error();
    return status;
}

PAL_API SecurityFunctionTableA* InitSecurityInterfaceA() noexcept {
    static SecurityFunctionTableA table = [] {
        SecurityFunctionTableA t{};
        t.dwVersion = 1;
        t.AcquireCredentialsHandleA = &AcquireCredentialsHandleA;
        t.FreeCredentialsHandle = &FreeCredentialsHandle;
        t.InitializeSecurityContextA = &InitializeSecurityContextA;
        t.AcceptSecurityContext = &AcceptSecurityContext;
        t.DeleteSecurityContext = &DeleteSecurityContext;
        t.ApplyControlToken = &ApplyControlToken;
        t.QueryContextAttributesA = &QueryContextAttributesA;
        t.FreeContextBuffer = &FreeContextBuffer;
        // These two slots hold the same functions as EncryptMessage and DecryptMessage below, so a
        // caller using either pair runs the same code.
        t.Reserved3 = &EncryptMessage;
        t.Reserved4 = &DecryptMessage;
        t.EncryptMessage = &EncryptMessage;
        t.DecryptMessage = &DecryptMessage;
        return t;
    }();
    return &table;
}
}

namespace pal {

// Returns the full length of the name even when the copy is cut: "example.org" into 8 bytes stores
// "example" and returns 11, so a result of size or more means truncation. No name, or a bad
// handle, gives 0 and an empty string.
PAL_API size_t GetServerNameIndication(PCtxtHandle context, char* name, size_t size) noexcept {
    Context* c = ContextOf(context);
    const char* sni = c != nullptr ? SSL_get_servername(c->ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
    size_t length = sni != nullptr ? std::strlen(sni) : 0;
    if (name != nullptr && size > 0) {
        size_t n = length < size - 1 ? length : size - 1;
        std::memcpy(name, sni != nullptr ? sni : "", n);
        name[n] = '\0';
    }
    return length;
}

// The protocol's own number: 0x0303 for TLS 1.2 and 0x0304 for TLS 1.3. It is 0 for a bad handle
// and until the handshake is complete.
PAL_API uint32_t GetNegotiatedVersion(PCtxtHandle context) noexcept {
    Context* c = ContextOf(context);
    if (c == nullptr || !c->complete) return 0;
    return static_cast<uint32_t>(SSL_version(c->ssl));
}

}  // namespace pal

namespace {
const pal::detail::ModuleEntry kInitSecurityInterface{"InitSecurityInterfaceA", &InitSecurityInterfaceA};
}  // namespace
