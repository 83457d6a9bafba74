// Certificate contexts and stores over OpenSSL: import of PKCS #12 blobs and PEM bundles, look-up, reference
// counts. The keyed certificate is always listed first: exports often put the CA first, and a server must
// present the certificate it has the key for.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstring>
#include <memory>
#include <string>

#include "pal_internal.h"
#include "tls_internal.h"

namespace pal::detail {

// Turns certificate blobs into stores. PFXImportCertStore tries PKCS #12, falls back to PEM, and
// hands certificate, key and chain to AddCertificate, which wraps each certificate in a heap
// record that the store destroys. MakeStore builds the same kind of store from certificates
// OpenSSL has already parsed. A store stays alive by the reference CertCloseStore gives back plus
// one for each context with outstanding duplicates; ReleaseStore destroys the records with the
// last of them. Failure text goes to a per-thread buffer, cleared when an import starts and read
// through LastSecurityErrorText.
thread_local char t_securityError[256] = "";

namespace {

constexpr DWORD kErrorInvalidPassword = 86;

// context must stay the first member: RecordOf casts the public context pointer straight back to
// the record.
struct ContextRecord {
    CERT_CONTEXT context;
    CertStore* store = nullptr;
    // context.pbCertEncoded points into this buffer, so it must not be resized once AddCertificate
    // has filled it.
    std::vector<uint8_t> der;
};

ContextRecord* RecordOf(PCCERT_CONTEXT context) noexcept {
    return reinterpret_cast<ContextRecord*>(const_cast<CERT_CONTEXT*>(context));
}

// Gives back the references AddCertificate took. Both OpenSSL free functions accept null, so a
// chain certificate without a key needs no test.
void DestroyRecord(ContextRecord* record) noexcept {
    X509_free(static_cast<X509*>(record->context.x509));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(record->context.privateKey));
    delete record;
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf8OfUtf16(const char16_t* text) {
    std::string out;
    // A null password gives the same empty string as an empty one; ParsePkcs12 tries both
    // meanings.
    if (text == nullptr) return out;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t c = text[i];
        // Looking at text[i + 1] stays inside the string: behind a last high surrogate stands the
        // terminator, and 0 fails the range test.
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98
            // 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Overwrites the password's UTF-8 bytes on scope exit, early returns and exceptions included.
// OPENSSL_cleanse is used because a plain memset just before the memory is freed may be optimised
// away.
struct Wiped {
    std::string text;
    ~Wiped() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

// Owns what the parsers produce. The store takes its own references in AddCertificate, so this
// destructor runs after success and failure alike; the free calls accept null members.
struct Parsed {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509) * chain = nullptr;
    ~Parsed() {
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_pop_free(chain, X509_free);
    }
};

// 0, or the failure code.
DWORD ParsePkcs12(const uint8_t* data, size_t size, const std::string& password, Parsed* out) {
    const unsigned char* p = data;
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(size));
    // Not PKCS #12 at all: the caller takes this code as the signal to try PEM. A wrong password
    // has its own code and ends the import.
    if (p12 == nullptr) return static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    const char* pass = password.empty() ? nullptr : password.c_str();
    // PKCS #12 derives different MAC keys from a null and an empty password, and exporters use
    // both. With no password given, either one may match.
    if (!PKCS12_verify_mac(p12, pass, -1) && !(pass == nullptr && PKCS12_verify_mac(p12, "", 0))) {
        PKCS12_free(p12);
        return kErrorInvalidPassword;
    }
    int ok = PKCS12_parse(p12, pass != nullptr ? pass : "", &out->key, &out->cert, &out->chain);
    PKCS12_free(p12);
    return ok == 1 ? 0 : kErrorInvalidPassword;
}

// data must be NUL-terminated, since strstr below takes no size. A return of 0 does not promise a
// result: a missing key or certificate shows as a null member of out, which the caller checks.
DWORD ParsePem(const uint8_t* data, size_t size, const std::string& password, Parsed* out) {
    std::vector<X509*> certs;
    {
        BIO* bio = BIO_new_mem_buf(data, static_cast<int>(size));
        if (bio == nullptr) return static_cast<DWORD>(SEC_E_INSUFFICIENT_MEMORY);
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
        BIO_free(bio);
    }
    // The loop above ends on a failed read, which leaves an error in OpenSSL's queue even when the
    // bundle is good.
    ERR_clear_error();
    // A second BIO starts again at the first byte, because the key may stand before, between or
    // after the certificates.
    BIO* bio = BIO_new_mem_buf(data, static_cast<int>(size));
    if (bio == nullptr) return static_cast<DWORD>(SEC_E_INSUFFICIENT_MEMORY);
    // With a null callback OpenSSL takes the last argument as the passphrase. It is passed even
    // when empty, because a null there would make OpenSSL prompt on the terminal.
    out->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(password.c_str()));
    bool keySeen = false;
    if (out->key == nullptr) {
        // A key that is there but would not open is a wrong password; no key at all is "not found".
        keySeen = std::strstr(reinterpret_cast<const char*>(data), "PRIVATE KEY-----") != nullptr;
    }
    BIO_free(bio);
    out->chain = sk_X509_new_null();
    // Ownership of each certificate moves to out here. The first one that matches the key becomes
    // the leaf; the others go to the chain in file order, and without a key they all do.
    for (X509* cert : certs) {
        if (out->cert == nullptr && out->key != nullptr && X509_check_private_key(cert, out->key) == 1) {
            out->cert = cert;
        } else {
            sk_X509_push(out->chain, cert);
        }
    }
    ERR_clear_error();
    if (keySeen) return kErrorInvalidPassword;
    return 0;
}

}  // namespace

// Takes its own references to cert and key, so the caller still frees its own. key may be null.
// Returns null when the certificate cannot be encoded. Call order is list order: FirstOfStore
// returns whatever was added first.
CERT_CONTEXT* AddCertificate(CertStore* store, X509* cert, EVP_PKEY* key) {
    auto record = std::make_unique<ContextRecord>();
    int length = i2d_X509(cert, nullptr);
    if (length <= 0) return nullptr;
    record->der.resize(static_cast<size_t>(length));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy and not the
    // buffer's own pointer.
    unsigned char* p = record->der.data();
    i2d_X509(cert, &p);
    record->store = store;
    CERT_CONTEXT& c = record->context;
    c.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    c.pbCertEncoded = record->der.data();
    c.cbCertEncoded = static_cast<DWORD>(record->der.size());
    c.pCertInfo = reinterpret_cast<CERT_INFO*>(&c);  // read only by the layer's time check
    c.hCertStore = store;
    X509_up_ref(cert);
    c.x509 = cert;
    if (key != nullptr) EVP_PKEY_up_ref(key);
    c.privateKey = key;
    // Zero, although the store lists the context: the count covers duplicates handed out, not the
    // store's own hold.
    c.references.store(0);
    store->contexts.push_back(&c);
    return &record.release()->context;
}

// Copies the leaf and its chain into a store without keys; leaf and chain stay the caller's. A
// null chain is allowed, a null leaf gives null.
CertStore* MakeStore(X509* leaf, STACK_OF(X509) * chain) {
    auto store = std::make_unique<CertStore>();
    if (leaf == nullptr || AddCertificate(store.get(), leaf, nullptr) == nullptr) return nullptr;
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        X509* cert = sk_X509_value(chain, i);
        // OpenSSL's peer chain can contain the leaf itself, which would otherwise be listed twice.
        if (X509_cmp(cert, leaf) == 0) continue;
        AddCertificate(store.get(), cert, nullptr);
    }
    return store.release();
}

// The result is a counted duplicate, to be given back with CertFreeCertificateContext.
PCCERT_CONTEXT FirstOfStore(CertStore* store) noexcept {
    if (store == nullptr || store->contexts.empty()) return nullptr;
    return CertDuplicateCertificateContext(store->contexts.front());
}

void ReleaseStore(CertStore* store) noexcept {
    // fetch_sub returns the value before the subtraction, so 1 means this was the last reference.
    if (store == nullptr || store->references.fetch_sub(1) != 1) return;
    for (CERT_CONTEXT* c : store->contexts) DestroyRecord(RecordOf(c));
    delete store;
}

std::vector<X509*> CertificatesOf(HCERTSTORE handle) {
    std::vector<X509*> out;
    auto* store = static_cast<CertStore*>(handle);
    if (store == nullptr) return out;
    for (CERT_CONTEXT* c : store->contexts) out.push_back(X509Of(c));
    return out;
}

// The other certificates of the context's store, in store order. They are told apart by pointer,
// not content, and the pointers are good only while the store lives. context must not be null.
std::vector<X509*> ChainOf(PCCERT_CONTEXT context) {
    std::vector<X509*> out;
    for (X509* cert : CertificatesOf(context->hCertStore)) {
        if (cert != X509Of(context)) out.push_back(cert);
    }
    return out;
}

// Keeps the newest OpenSSL error, or the fallback when the queue is empty, then empties the queue
// so that later calls on this thread do not see a stale error.
void KeepSecurityError(const char* fallback) noexcept {
    unsigned long code = ERR_peek_last_error();
    if (code != 0) {
        ERR_error_string_n(code, t_securityError, sizeof t_securityError);
    } else {
        std::strncpy(t_securityError, fallback != nullptr ? fallback : "", sizeof t_securityError - 1);
        // strncpy writes no terminator when the text fills the space.
        t_securityError[sizeof t_securityError - 1] = '\0';
    }
    ERR_clear_error();
}

void ClearSecurityError() noexcept {
    t_securityError[0] = '\0';
    ERR_clear_error();
}

}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pfx, const char16_t* password, DWORD) noexcept {
    ClearSecurityError();
    if (pfx == nullptr || pfx->pbData == nullptr || pfx->cbData == 0) {
        SetError(87);
        return nullptr;
    }
    try {
        Wiped pass{Utf8OfUtf16(password)};
        Parsed parsed;
        const uint8_t* data = pfx->pbData;
        DWORD failure = ParsePkcs12(data, pfx->cbData, pass.text, &parsed);
        if (failure == static_cast<DWORD>(CRYPT_E_NOT_FOUND)) {
            ERR_clear_error();
            // A PEM bundle is text: hand OpenSSL a terminated copy.
            std::string text(reinterpret_cast<const char*>(data), pfx->cbData);
            failure =
                ParsePem(reinterpret_cast<const uint8_t*>(text.c_str()), text.size(), pass.text, &parsed);
            // The copy may hold an unencrypted private key, so it is overwritten once parsed.
            OPENSSL_cleanse(text.data(), text.size());
        }
        // Also catches a key that matches none of the certificates: ParsePem then leaves cert
        // null.
        if (failure == 0 && (parsed.cert == nullptr || parsed.key == nullptr)) {
            failure = static_cast<DWORD>(CRYPT_E_NOT_FOUND);
        }
        if (failure != 0) {
            KeepSecurityError(failure == kErrorInvalidPassword ? "wrong password"
                                                               : "no certificate with its key");
            SetError(failure);
            return nullptr;
        }
        auto store = std::make_unique<CertStore>();
        // The keyed certificate goes in before the chain, which puts it at the front for
        // FirstOfStore and CertFindCertificateInStore.
        if (AddCertificate(store.get(), parsed.cert, parsed.key) == nullptr) {
            SetError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
            return nullptr;
        }
        // A null chain is fine: sk_X509_num returns -1 for it and the loop does not run.
        for (int i = 0; i < sk_X509_num(parsed.chain); ++i) {
            AddCertificate(store.get(), sk_X509_value(parsed.chain, i), nullptr);
        }
        ERR_clear_error();
        return store.release();
    } catch (...) {
        SetError(8);
        return nullptr;
    }
}

// Enumerates by handing back the previous result, which is consumed even when nothing is found.
// With three contexts, passing the second gives next = 2 and returns the third; passing the third
// gives next = 3 and ends with null.
PAL_API PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE handle, DWORD, DWORD, DWORD findType,
                                                  const void*, PCCERT_CONTEXT previous) noexcept {
    auto* store = static_cast<CertStore*>(handle);
    PCCERT_CONTEXT found = nullptr;
    if (store != nullptr && findType == CERT_FIND_ANY) {
        size_t next = 0;
        if (previous != nullptr) {
            for (size_t i = 0; i < store->contexts.size(); ++i) {
                if (store->contexts[i] == previous) next = i + 1;
            }
        }
        if (next < store->contexts.size()) found = CertDuplicateCertificateContext(store->contexts[next]);
    }
    // Freed only after the next context is duplicated: previous may hold the last reference to the
    // store.
    if (previous != nullptr) CertFreeCertificateContext(previous);
    if (found == nullptr) SetError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return found;
}

PAL_API PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) noexcept {
    if (context == nullptr) return nullptr;
    auto* c = const_cast<CERT_CONTEXT*>(context);
    // Only the step from 0 to 1 takes a store reference, so ten duplicates of one context hold
    // one. CertFreeCertificateContext gives it back on the step from 1 to 0.
    if (c->references.fetch_add(1) == 0) static_cast<CertStore*>(c->hCertStore)->references.fetch_add(1);
    return context;
}

PAL_API BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) noexcept {
    if (context == nullptr) return TRUE;
    auto* c = const_cast<CERT_CONTEXT*>(context);
    if (c->references.fetch_sub(1) == 1) ReleaseStore(static_cast<CertStore*>(c->hCertStore));
    return TRUE;
}

// Drops one reference; contexts still held by callers keep the store and its certificates alive.
PAL_API BOOL CertCloseStore(HCERTSTORE store, DWORD) noexcept {
    ReleaseStore(static_cast<CertStore*>(store));
    return TRUE;
}
}

namespace pal {

// Points into the calling thread's buffer: the next import on that thread overwrites it, and it
// must not be used after the thread ends.
PAL_API const char* LastSecurityErrorText() noexcept { return pal::detail::t_securityError; }

}  // namespace pal
