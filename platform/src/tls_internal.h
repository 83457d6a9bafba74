#pragma once

// Shared by the layer's certificate and security-provider sources: the store and context records over
// OpenSSL objects, and the per-thread failure text.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <string>
#include <vector>

#include "pal/sspi.h"
#include "pal/wincrypt.h"

namespace pal::detail {

// A store owns its contexts. A context handed out holds one reference on its store for as long as its own
// count is above zero, so the store lives until it is closed and its last handed-out context is freed.
struct CertStore {
    std::atomic<int32_t> references{1};
    std::vector<CERT_CONTEXT*> contexts;  // the keyed certificate first, then the chain
};

// Adds a context for cert (a reference is taken) and key (may be null; a reference is taken) to store.
CERT_CONTEXT* AddCertificate(CertStore* store, X509* cert, EVP_PKEY* key);
// A new store holding leaf (first) and chain, none of them keyed. Null on failure.
CertStore* MakeStore(X509* leaf, STACK_OF(X509) * chain);
// The first context of a store handed out with a reference; null when empty.
PCCERT_CONTEXT FirstOfStore(CertStore* store) noexcept;
void ReleaseStore(CertStore* store) noexcept;

inline X509* X509Of(PCCERT_CONTEXT context) noexcept { return static_cast<X509*>(context->x509); }
inline EVP_PKEY* KeyOf(PCCERT_CONTEXT context) noexcept {
    return static_cast<EVP_PKEY*>(context->privateKey);
}
// The certificates of the context's store other than the context itself.
std::vector<X509*> ChainOf(PCCERT_CONTEXT context);
std::vector<X509*> CertificatesOf(HCERTSTORE store);

// An IPv4 or IPv6 address literal, which SNI never carries and names are checked as addresses.
bool IsAddressLiteral(const std::string& name) noexcept;

// The failure text of this thread: OpenSSL's queue is drained into it.
void KeepSecurityError(const char* fallback) noexcept;
void ClearSecurityError() noexcept;

}  // namespace pal::detail
