// Chain building and the SSL policy over OpenSSL's verifier. Trust comes from OpenSSL's default paths or one
// CA file; revocation only from one CRL file, so nothing is ever fetched from the network. The trust store is
// built once per process and again when a file name or a file's time changes.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "pal_internal.h"
#include "tls_internal.h"

namespace pal::detail {
namespace {

// The count of 100 ns steps from 1601, where Windows file times start, to 1970. A file time of
// this value plus 10000000 becomes Unix time 1.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

// Process-wide trust settings and what was built from them. The lock guards each of the other
// fields; store and crls each hold references of their own, and the two times describe the files
// as they were at the last build.
struct TrustFiles {
    std::mutex lock;
    std::string caFile;
    std::string crlFile;
    int64_t caTime = -1;
    int64_t crlTime = -1;
    X509_STORE* store = nullptr;
    std::vector<X509_CRL*> crls;
};

TrustFiles& Trust() noexcept {
    static TrustFiles* trust = new TrustFiles;  // never destroyed: checks may run during exit
    return *trust;
}

// Modification time in nanoseconds, so two writes within one second can still differ. An empty
// path or a file that can't be read by stat gives -1, which means that a file that appears or
// vanishes also counts as a change.
int64_t FileTime(const std::string& path) noexcept {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Reads each PEM block in turn until one can't be read; the caller owns the returned references. A
// file that can't be opened gives an empty list.
std::vector<X509_CRL*> ReadCrls(const std::string& path) {
    std::vector<X509_CRL*> out;
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) return out;
    while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) out.push_back(crl);
    BIO_free(bio);
    // The loop ends through a failed read even at a normal end of file, which leaves an entry in
    // OpenSSL's error queue that later calls could mistake for their own.
    ERR_clear_error();
    return out;
}

// The current store with a reference, and a copy of the CRLs (each with a reference). Built under the lock.
X509_STORE* CurrentStore(std::vector<X509_CRL*>* crls) {
    TrustFiles& t = Trust();
    std::lock_guard<std::mutex> lock(t.lock);
    // The times are taken before the files are loaded, so a file replaced during the load looks
    // changed at the next call and is read again.
    int64_t caTime = FileTime(t.caFile);
    int64_t crlTime = FileTime(t.crlFile);
    if (t.store == nullptr || caTime != t.caTime || crlTime != t.crlTime) {
        X509_STORE* store = X509_STORE_new();
        // Nothing in the shared state has been touched yet, so a failure here leaves the previous
        // store and CRLs intact.
        if (store == nullptr) return nullptr;
        if (t.caFile.empty()) {
            X509_STORE_set_default_paths(store);
        } else {
            X509_STORE_load_file(store, t.caFile.c_str());
        }
        for (X509_CRL* crl : t.crls) X509_CRL_free(crl);
        t.crls.clear();
        if (!t.crlFile.empty()) t.crls = ReadCrls(t.crlFile);
        // The store takes its own reference to each CRL; those in t.crls stay for CrlFor and the
        // direct lookups.
        for (X509_CRL* crl : t.crls) X509_STORE_add_crl(store, crl);
        ERR_clear_error();
        // This drops only the shared reference. A check still running on the old store holds the
        // one it got from X509_STORE_up_ref below.
        X509_STORE_free(t.store);
        t.store = store;
        t.caTime = caTime;
        t.crlTime = crlTime;
    }
    X509_STORE_up_ref(t.store);
    for (X509_CRL* crl : t.crls) {
        X509_CRL_up_ref(crl);
        crls->push_back(crl);
    }
    return t.store;
}

// The CRL of cert's issuer, or null.
X509_CRL* CrlFor(X509* cert, const std::vector<X509_CRL*>& crls) noexcept {
    // Compares issuer names and returns the first match. The pointer is borrowed from crls and
    // lives only as long as the caller keeps those references.
    for (X509_CRL* crl : crls) {
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_issuer_name(cert)) == 0) return crl;
    }
    return nullptr;
}

// Turns an OpenSSL verify error into a Windows trust status bit, so that several errors of one
// certificate can be combined with OR. Errors without a case of their own fall to the signature
// bit, which CertVerifyCertificateChainPolicy tests first and lets no ignore flag excuse.
DWORD StatusOfError(int error) noexcept {
    switch (error) {
        case X509_V_OK:
            return 0;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
            // Dates of a CRL say nothing about the certificate's own validity, so they give the
            // revocation-unknown bit instead of the time bit.
            return error == X509_V_ERR_CRL_HAS_EXPIRED || error == X509_V_ERR_CRL_NOT_YET_VALID
                       ? CERT_TRUST_REVOCATION_STATUS_UNKNOWN
                       : CERT_TRUST_IS_NOT_TIME_VALID;
        case X509_V_ERR_CERT_REVOKED:
            return CERT_TRUST_IS_REVOKED;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
            return CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
        case X509_V_ERR_INVALID_PURPOSE:
            return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            return CERT_TRUST_IS_UNTRUSTED_ROOT;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return CERT_TRUST_IS_PARTIAL_CHAIN;
        default:
            return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    }
}

// Status bits gathered during one verification, indexed by depth: 0 is the leaf, higher numbers
// are nearer the root.
struct Verdicts {
    std::vector<DWORD> byDepth;
};

// Verify callback that records errors and lets OpenSSL carry on, so one run collects the problems
// of the whole chain instead of stopping at the first. Since it returns 1 each time, the outcome
// must be read from the recorded bits and not from X509_verify_cert.
int KeepGoing(int, X509_STORE_CTX* ctx) noexcept {
    auto* verdicts = static_cast<Verdicts*>(X509_STORE_CTX_get_app_data(ctx));
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    int error = X509_STORE_CTX_get_error(ctx);
    if (verdicts != nullptr && depth >= 0 && error != X509_V_OK) {
        // A first error at depth 2 grows the empty vector to three entries, with 0 for depths 0
        // and 1.
        if (verdicts->byDepth.size() <= static_cast<size_t>(depth)) verdicts->byDepth.resize(depth + 1, 0);
        verdicts->byDepth[depth] |= StatusOfError(error);
    }
    return 1;
}

// One allocation owns everything a chain context points to.
struct ChainRecord {
    // Must stay the first member: callers get only its address, and CertFreeCertificateChain casts
    // that back to the whole record.
    CERT_CHAIN_CONTEXT chain{};
    CERT_SIMPLE_CHAIN simple{};
    // Points into the record itself, so a ChainRecord must not be copied or moved once made.
    CERT_SIMPLE_CHAIN* simples[1] = {&simple};
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<CERT_CHAIN_ELEMENT*> elementPointers;
    CERT_REVOCATION_INFO revocation{};
    CertStore* store = nullptr;  // the contexts of the elements
    std::string serverNameCheck;
    ~ChainRecord() { ReleaseStore(store); }
};

// Converts UTF-16 units to UTF-8 for OpenSSL's name checks; null gives an empty string. For
// example 0x00E9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
std::string Utf8Of(const char16_t* text) {
    std::string out;
    for (size_t i = 0; text != nullptr && text[i] != 0; ++i) {
        char16_t c = text[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

bool IsAddressLiteral(const std::string& name) noexcept {
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace pal::detail

using namespace pal::detail;

namespace pal {

PAL_API void SetCertTrustFiles(const char* caFile, const char* crlFile) noexcept {
    TrustFiles& t = Trust();
    std::lock_guard<std::mutex> lock(t.lock);
    try {
        std::string ca = caFile != nullptr ? caFile : "";
        std::string crl = crlFile != nullptr ? crlFile : "";
        // Setting the same names again keeps the built store. A new name drops it, because the
        // file times alone might not differ, and the next CurrentStore call rebuilds; null stands
        // for an empty name.
        if (ca != t.caFile || crl != t.crlFile) {
            t.caFile = std::move(ca);
            t.crlFile = std::move(crl);
            X509_STORE_free(t.store);
            t.store = nullptr;
        }
    } catch (...) {
    }
}

}  // namespace pal

extern "C" {

// Returns -1 before the validity period, 1 after it and 0 within it; a null time means now.
PAL_API LONG CertVerifyTimeValidity(const int64_t* time, const CERT_INFO* info) noexcept {
    if (info == nullptr) return 0;
    const auto* context = reinterpret_cast<const CERT_CONTEXT*>(info);
    time_t when =
        time != nullptr ? static_cast<time_t>((*time - kUnixEpochIn100ns) / 10000000) : ::time(nullptr);
    X509* cert = X509Of(context);
    if (X509_cmp_time(X509_get0_notBefore(cert), &when) > 0) return -1;
    // X509_cmp_time counts an equal time as earlier, so a certificate is already expired at the
    // exact second of notAfter but valid at that of notBefore.
    if (X509_cmp_time(X509_get0_notAfter(cert), &when) < 0) return 1;
    return 0;
}

// Builds and checks a chain for the certificate and reports each problem as status bits. TRUE
// means that a chain record was made, not that the chain is good; callers pass the record to
// CertVerifyCertificateChainPolicy for a verdict and free it with CertFreeCertificateChain.
PAL_API BOOL CertGetCertificateChain(HCERTCHAINENGINE, PCCERT_CONTEXT context, const int64_t* time,
                                     HCERTSTORE additionalStore, const CERT_CHAIN_PARA*, DWORD, void*,
                                     PCCERT_CHAIN_CONTEXT* out) noexcept {
    if (context == nullptr || out == nullptr) {
        SetError(87);
        return FALSE;
    }
    *out = nullptr;
    ClearSecurityError();
    std::vector<X509_CRL*> crls;
    X509_STORE* store = nullptr;
    X509_STORE_CTX* ctx = nullptr;
    STACK_OF(X509)* untrusted = nullptr;
    STACK_OF(X509)* built = nullptr;
    BOOL result = FALSE;
    try {
        store = CurrentStore(&crls);
        ctx = X509_STORE_CTX_new();
        untrusted = sk_X509_new_null();
        if (store == nullptr || ctx == nullptr || untrusted == nullptr) throw std::bad_alloc();
        X509* leaf = X509Of(context);
        // Certificates in this stack are only candidates for building the path; they don't become
        // trust anchors. Pushing takes no reference, so their owners must outlive the
        // verification.
        for (X509* cert : ChainOf(context)) sk_X509_push(untrusted, cert);
        if (additionalStore != nullptr && additionalStore != context->hCertStore) {
            for (X509* cert : CertificatesOf(additionalStore)) {
                if (X509_cmp(cert, leaf) != 0) sk_X509_push(untrusted, cert);
            }
        }
        if (X509_STORE_CTX_init(ctx, store, leaf, untrusted) != 1) throw std::bad_alloc();
        Verdicts verdicts;
        // The context must be initialised first, and both the record and the callback set before
        // X509_verify_cert runs, as the callback finds its Verdicts through the app data.
        X509_STORE_CTX_set_app_data(ctx, &verdicts);
        X509_STORE_CTX_set_verify_cb(ctx, KeepGoing);
        X509_CRL* leafCrl = CrlFor(leaf, crls);
        // This flag checks the leaf alone, and it is set only when a CRL of its issuer is at hand.
        // Without one, the flag would make OpenSSL report a missing CRL for the leaf.
        if (leafCrl != nullptr) X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_CRL_CHECK);
        if (time != nullptr) {
            // Without this call OpenSSL judges validity dates by the current time.
            X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>((*time - kUnixEpochIn100ns) / 10000000));
        }
        X509_verify_cert(ctx);
        // This form returns the chain with a reference on each certificate, which is why the
        // cleanup below uses pop_free for it.
        built = X509_STORE_CTX_get1_chain(ctx);
        ERR_clear_error();

        auto record = std::make_unique<ChainRecord>();
        record->store = MakeStore(leaf, built);
        if (record->store == nullptr) throw std::bad_alloc();
        size_t count = record->store->contexts.size();
        // Both vectors get their final size before addresses are taken; growing them later would
        // leave elementPointers and rgpElement dangling.
        record->elements.resize(count);
        record->elementPointers.resize(count);
        DWORD all = 0;
        for (size_t i = 0; i < count; ++i) {
            CERT_CHAIN_ELEMENT& e = record->elements[i];
            e.cbSize = sizeof e;
            e.pCertContext = record->store->contexts[i];
            // Index i serves as both the place in the store and the verify depth, so the contexts
            // must run from the leaf upwards. Depths past the last recorded error have no entry
            // and count as 0.
            e.TrustStatus.dwErrorStatus = i < verdicts.byDepth.size() ? verdicts.byDepth[i] : 0;
            all |= e.TrustStatus.dwErrorStatus;
            record->elementPointers[i] = &e;
        }
        if (leafCrl != nullptr && count > 0) {
            record->revocation.cbSize = sizeof record->revocation;
            record->revocation.dwRevocationResult =
                (record->elements[0].TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED) != 0
                    ? static_cast<DWORD>(CRYPT_E_REVOKED)
                    : 0;
            record->elements[0].pRevocationInfo = &record->revocation;
        }
        // A chain that ends below a self-signed certificate is incomplete, not untrusted.
        if (count > 0) {
            X509* top = X509Of(record->store->contexts[count - 1]);
            // A certificate that issued itself ends a complete chain. The bit goes into the totals
            // for the chain only, not into the status of the top element.
            if (X509_check_issued(top, top) != X509_V_OK) all |= CERT_TRUST_IS_PARTIAL_CHAIN;
        }
        record->simple.cbSize = sizeof record->simple;
        record->simple.TrustStatus.dwErrorStatus = all;
        record->simple.cElement = static_cast<DWORD>(count);
        record->simple.rgpElement = record->elementPointers.data();
        record->chain.cbSize = sizeof record->chain;
        record->chain.TrustStatus.dwErrorStatus = all;
        record->chain.cChain = 1;
        record->chain.rgpChain = record->simples;
        *out = &record.release()->chain;
        result = TRUE;
    } catch (...) {
        SetError(8);
    }
    // Success and failure both come through here, and these calls accept null for whatever was
    // never made. The untrusted stack is freed without its certificates, because it only borrowed
    // them.
    sk_X509_pop_free(built, X509_free);
    sk_X509_free(untrusted);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    for (X509_CRL* crl : crls) X509_CRL_free(crl);
    return result;
}

// Reduces the status bits to one verdict for the SSL policy. TRUE means that the policy was
// evaluated; whether the chain passed is in status->dwError, with 0 for a pass.
PAL_API BOOL CertVerifyCertificateChainPolicy(const char* policy, PCCERT_CHAIN_CONTEXT chain,
                                              const CERT_CHAIN_POLICY_PARA* para,
                                              CERT_CHAIN_POLICY_STATUS* status) noexcept {
    // The policy is compared as a pointer value, not as text.
    if (policy != CERT_CHAIN_POLICY_SSL || chain == nullptr || status == nullptr) {
        SetError(87);
        return FALSE;
    }
    status->dwError = 0;
    status->lChainIndex = -1;
    status->lElementIndex = -1;
    const auto* extra = para != nullptr
                            ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(para->pvExtraPolicyPara)
                            : nullptr;
    DWORD ignore = extra != nullptr ? extra->fdwChecks : 0;
    DWORD errors = chain->TrustStatus.dwErrorStatus;
    HRESULT verdict = 0;
    // The order decides which of several problems is reported. A chain that is both expired and
    // from an untrusted root gives CERT_E_UNTRUSTEDROOT; with SECURITY_FLAG_IGNORE_UNKNOWN_CA set,
    // the same chain falls through to CERT_E_EXPIRED.
    if ((errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) {
        verdict = TRUST_E_CERT_SIGNATURE;
    } else if ((errors & CERT_TRUST_IS_PARTIAL_CHAIN) != 0 &&
               (ignore & SECURITY_FLAG_IGNORE_UNKNOWN_CA) == 0) {
        verdict = CERT_E_CHAINING;
    } else if ((errors & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0 &&
               (ignore & SECURITY_FLAG_IGNORE_UNKNOWN_CA) == 0) {
        verdict = CERT_E_UNTRUSTEDROOT;
    } else if ((errors & CERT_TRUST_IS_NOT_TIME_VALID) != 0 &&
               (ignore & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID) == 0) {
        verdict = CERT_E_EXPIRED;
    } else if ((errors & CERT_TRUST_IS_REVOKED) != 0 && (ignore & SECURITY_FLAG_IGNORE_REVOCATION) == 0) {
        verdict = CRYPT_E_REVOKED;
    } else if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
        X509* leaf = X509Of(chain->rgpChain[0]->rgpElement[0]->pCertContext);
        // The purpose follows the peer's role: AUTHTYPE_CLIENT means that a client's certificate
        // is being checked, and anything else, including no extra parameters, a server's.
        int purpose = extra != nullptr && extra->dwAuthType == AUTHTYPE_CLIENT ? X509_PURPOSE_SSL_CLIENT
                                                                               : X509_PURPOSE_SSL_SERVER;
        if (((errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0 ||
             X509_check_purpose(leaf, purpose, 0) != 1) &&
            (ignore & SECURITY_FLAG_IGNORE_WRONG_USAGE) == 0) {
            verdict = CERT_E_WRONG_USAGE;
        } else if (extra != nullptr && extra->pwszServerName != nullptr && extra->pwszServerName[0] != 0 &&
                   (ignore & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) == 0) {
            try {
                std::string name = Utf8Of(extra->pwszServerName);
                // Addresses and host names are stored as different kinds of entry in a
                // certificate, so an address literal needs the IP check.
                int match = IsAddressLiteral(name)
                                ? X509_check_ip_asc(leaf, name.c_str(), 0)
                                : X509_check_host(leaf, name.c_str(), name.size(), 0, nullptr);
                if (match != 1) verdict = CERT_E_CN_NO_MATCH;
            } catch (...) {
                // Running out of memory during the check counts as a mismatch, so an unchecked
                // name can't pass.
                verdict = CERT_E_CN_NO_MATCH;
            }
        }
    }
    ERR_clear_error();
    if (verdict != 0) {
        status->dwError = static_cast<DWORD>(verdict);
        status->lChainIndex = 0;
        status->lElementIndex = 0;
    }
    return TRUE;
}

PAL_API void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) noexcept {
    // Frees the elements, their pointers and the store with the contexts in one go, so no pointer
    // taken from the chain may be used afterwards. Null is fine, as delete ignores it.
    delete reinterpret_cast<ChainRecord*>(const_cast<CERT_CHAIN_CONTEXT*>(chain));
}

// Looks each certificate up in the CRL of its issuer and stops at the first that is revoked or has
// no such CRL; dwIndex tells which. TRUE needs a CRL for each context, and an empty list gives
// TRUE.
PAL_API BOOL CertVerifyRevocation(DWORD, DWORD revocationType, DWORD contextCount, void* contexts[], DWORD,
                                  void*, CERT_REVOCATION_STATUS* status) noexcept {
    if (status == nullptr || revocationType != CERT_CONTEXT_REVOCATION_TYPE ||
        (contextCount > 0 && !contexts)) {
        SetError(87);
        return FALSE;
    }
    std::vector<X509_CRL*> crls;
    X509_STORE* store = nullptr;
    try {
        store = CurrentStore(&crls);
    } catch (...) {
    }
    BOOL result = TRUE;
    status->dwIndex = 0;
    status->dwError = 0;
    status->dwReason = 0;
    for (DWORD i = 0; i < contextCount && result == TRUE; ++i) {
        X509* cert = X509Of(static_cast<PCCERT_CONTEXT>(contexts[i]));
        X509_CRL* crl = CrlFor(cert, crls);
        X509_REVOKED* revoked = nullptr;
        if (crl == nullptr) {
            status->dwIndex = i;
            status->dwError = static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK);
            result = FALSE;
        } else if (X509_CRL_get0_by_cert(crl, &revoked, cert) == 1) {
            status->dwIndex = i;
            status->dwError = static_cast<DWORD>(CRYPT_E_REVOKED);
            result = FALSE;
        }
    }
    X509_STORE_free(store);
    // crl pointers from CrlFor are borrowed from this list, so the references are released only
    // after the loop.
    for (X509_CRL* crl : crls) X509_CRL_free(crl);
    ERR_clear_error();
    if (result == FALSE) SetError(status->dwError);
    return result;
}
}
