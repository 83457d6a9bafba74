#pragma once

// Certificates, stores and chain checks over OpenSSL, with the Windows x64 records. A CERT_CONTEXT starts
// with the Windows public fields; pCertInfo is an opaque pointer only the layer reads (no CERT_INFO fields
// are filled). Trust comes from OpenSSL's default paths or the file given to pal::SetCertTrustFiles;
// revocation only from the CRL file given there: nothing is ever fetched from the network.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pal/base.h"
#include "pal/export.h"

using HCERTSTORE = void*;
using HCERTCHAINENGINE = void*;
struct CERT_INFO;  // opaque: the layer's own record

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    uint8_t* pbCertEncoded;
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;
    HCERTSTORE hCertStore;
    // The layer's own part.
    void* x509;
    void* privateKey;  // null when the certificate came without a key
    std::atomic<int32_t> references;
};
static_assert(offsetof(CERT_CONTEXT, hCertStore) == 32);
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_DATA_BLOB {
    DWORD cbData;
    uint8_t* pbData;
};

struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};

struct CERT_REVOCATION_INFO {
    DWORD cbSize;
    DWORD dwRevocationResult;
    const char* pszRevocationOid;
    void* pvOidSpecificInfo;
    BOOL fHasFreshnessTime;
    DWORD dwFreshnessTime;
    void* pCrlInfo;
};

struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    char** rgpszUsageIdentifier;
};

struct CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};

struct CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    CERT_REVOCATION_INFO* pRevocationInfo;
    CERT_ENHKEY_USAGE* pIssuanceUsage;
    CERT_ENHKEY_USAGE* pApplicationUsage;
    const char16_t* pwszExtendedErrorInfo;
};

struct CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    CERT_CHAIN_ELEMENT** rgpElement;
    void* pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};

struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    CERT_SIMPLE_CHAIN** rgpChain;
    DWORD cLowerQualityChainContext;
    const CERT_CHAIN_CONTEXT** rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

struct CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void* pvExtraPolicyPara;
};

struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwAuthType;
    DWORD fdwChecks;
    const char16_t* pwszServerName;
};

struct CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    void* pvExtraPolicyStatus;
};

struct CERT_REVOCATION_STATUS {
    DWORD cbSize;
    DWORD dwIndex;
    DWORD dwError;
    DWORD dwReason;
    BOOL fHasFreshnessTime;
    DWORD dwFreshnessTime;
};

inline constexpr DWORD X509_ASN_ENCODING = 0x1;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;
inline constexpr DWORD CERT_FIND_ANY = 0;
inline constexpr DWORD CRYPT_EXPORTABLE = 0x1;
inline constexpr DWORD CERT_CONTEXT_REVOCATION_TYPE = 1;
inline constexpr DWORD CERT_VERIFY_REV_CHAIN_FLAG = 0x1;
inline constexpr DWORD CERT_CHAIN_CACHE_END_CERT = 0x1;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;
inline constexpr DWORD CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS = 0xF00;
inline const char* const CERT_CHAIN_POLICY_SSL = reinterpret_cast<const char*>(4);
inline constexpr DWORD AUTHTYPE_CLIENT = 1;
inline constexpr DWORD AUTHTYPE_SERVER = 2;

// Trust status bits of a chain and its elements.
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x4;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
inline constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;
inline constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x40;
inline constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000;

// The checks a caller may switch off in the SSL policy.
inline constexpr DWORD SECURITY_FLAG_IGNORE_REVOCATION = 0x80;
inline constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x100;
inline constexpr DWORD SECURITY_FLAG_IGNORE_WRONG_USAGE = 0x200;
inline constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x1000;
inline constexpr DWORD SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x2000;

inline constexpr HRESULT CERT_E_EXPIRED = static_cast<HRESULT>(0x800B0101);
inline constexpr HRESULT CERT_E_UNTRUSTEDROOT = static_cast<HRESULT>(0x800B0109);
inline constexpr HRESULT CERT_E_CHAINING = static_cast<HRESULT>(0x800B010A);
inline constexpr HRESULT CERT_E_CN_NO_MATCH = static_cast<HRESULT>(0x800B010F);
inline constexpr HRESULT CERT_E_WRONG_USAGE = static_cast<HRESULT>(0x800B0110);
inline constexpr HRESULT CRYPT_E_NOT_FOUND = static_cast<HRESULT>(0x80092004);
inline constexpr HRESULT CRYPT_E_REVOKED = static_cast<HRESULT>(0x80092010);
inline constexpr HRESULT CRYPT_E_NO_REVOCATION_CHECK = static_cast<HRESULT>(0x80092012);
inline constexpr HRESULT TRUST_E_CERT_SIGNATURE = static_cast<HRESULT>(0x80096004);

extern "C" {
// A PKCS #12 blob, or a PEM bundle (certificate, key plain or encrypted with the password, chain). The store
// lists the certificate that matches the key first, then the chain. Password: UTF-16, null for none.
// No certificate or no key: null with CRYPT_E_NOT_FOUND; a wrong password: null with 86.
PAL_API HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pfx, const char16_t* password, DWORD flags) noexcept;
PAL_API PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags,
                                                  DWORD findType, const void* findParameter,
                                                  PCCERT_CONTEXT previous) noexcept;
PAL_API PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) noexcept;
PAL_API BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) noexcept;
PAL_API BOOL CertCloseStore(HCERTSTORE store, DWORD flags) noexcept;
// -1 not yet valid, 1 expired, 0 valid; time null is now (100 ns units since 1601 otherwise).
PAL_API LONG CertVerifyTimeValidity(const int64_t* time, const CERT_INFO* info) noexcept;
PAL_API BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, const int64_t* time,
                                     HCERTSTORE additionalStore, const CERT_CHAIN_PARA* para, DWORD flags,
                                     void* reserved, PCCERT_CHAIN_CONTEXT* chain) noexcept;
PAL_API BOOL CertVerifyCertificateChainPolicy(const char* policy, PCCERT_CHAIN_CONTEXT chain,
                                              const CERT_CHAIN_POLICY_PARA* para,
                                              CERT_CHAIN_POLICY_STATUS* status) noexcept;
PAL_API void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) noexcept;
PAL_API BOOL CertVerifyRevocation(DWORD encoding, DWORD revocationType, DWORD contextCount, void* contexts[],
                                  DWORD flags, void* para, CERT_REVOCATION_STATUS* status) noexcept;
}

namespace pal {

// The trust anchors (PEM file; null or "" for OpenSSL's default paths) and the CRL file (null or "" for no
// revocation check). The trust store is rebuilt when a name or a file's time changes.
PAL_API void SetCertTrustFiles(const char* caFile, const char* crlFile) noexcept;

}  // namespace pal
