/*
 * Creates the TLS handler and settles its questions of trust: which certificate it presents, which
 * credentials it acquires and whether it accepts the peer. CreateSslSocket wraps a lower socket
 * and brings in the process's settings. SetCryptContext fills m_cert and m_cred, either up front
 * or while RequestCertificate is asking the host; AcquireCredentials then turns them into the
 * binding's credential handle. When a handshake ends, RaiseVerifyEvent asks the host and, for a
 * client without a verdict, falls back on VerifyPeerCertificate. Certificate, target, protocol and
 * side are shared under m_lock, which is released before a chain is built or the host is called.
 */
#include "ssl_handler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pal/errors.h"
#include "tavrin/sdk/codepage.h"
#include "tavrin/sdk/instance_lookups.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"

namespace ssl {

namespace {

constinit vesksdk::CModuleLogger g_logger("VNetSslHandler");

constexpr uint32_t kVerifyReject = 1;
// Revocation is looked up for the chain's elements except the root; VerifyPeerCertificate later
// tests whether that left revocation information behind.
constexpr DWORD kChainFlags = CERT_CHAIN_CACHE_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
constexpr std::string_view kSettingsInstance = "sysargv";
constexpr std::string_view kCaFileKey = "ssl_ca_file";
constexpr std::string_view kCrlFileKey = "ssl_crl_file";
constexpr std::string_view kHandshakeTimeoutKey = "ssl_handshake_timeout";

// ANSI (UTF-8 here) to UTF-16, terminated.
std::u16string Utf16(std::string_view text) {
    std::wstring wide;
    vesksdk::ConvertToWide(0, text.data(), static_cast<int32_t>(text.size()), &wide);
    std::u16string out;
    for (wchar_t c : wide) {
        auto cp = static_cast<uint32_t>(c);
        // Where wchar_t has 32 bits, a code point above 0xFFFF needs a surrogate pair: 0x1F600
        // less 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    std::fill(wide.begin(), wide.end(), L'\0');
    return out;
}

void Wipe(std::u16string* text) noexcept {
    // Writing through volatile keeps the compiler from dropping these stores as dead, since the
    // text is not read again.
    volatile char16_t* p = text->data();
    for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
}

// A failed lookup gives an empty string, so callers cannot tell a missing setting from an empty
// one.
std::string ReadSetting(IKeyvalSetter* settings, std::string_view key) {
    vesksdk::CStringSetter value(1);
    if (settings->Get(vesksdk::MakeStringPair(key), 0, 0, &value) != S_OK) return {};
    return value.Text();
}

// The trust settings go to the layer once per process, at the first handler.
void HandTrustSettingsOnce(InstancesManager* manager) {
    static std::once_flag once;
    // Handlers created at the same time wait here until the first has finished. If the lambda
    // throws, the flag stays unset and the next handler tries again.
    std::call_once(once, [manager] {
        CInterfacePtr<IKeyvalSetter> sysargv;
        std::string ca;
        std::string crl;
        if (manager != nullptr && vesksdk::GetInstanceInto(manager, kSettingsInstance, &sysargv) == S_OK &&
            sysargv) {
            ca = ReadSetting(sysargv.get(), kCaFileKey);
            crl = ReadSetting(sysargv.get(), kCrlFileKey);
        }
        // Runs even when the settings object is unavailable; both paths are empty then.
        pal::SetCertTrustFiles(ca.c_str(), crl.c_str());
    });
}

// Milliseconds a server handshake may take: the setting, else the default.
uint32_t HandshakeTimeout(InstancesManager* manager) {
    CInterfacePtr<IKeyvalSetter> sysargv;
    if (manager == nullptr || vesksdk::GetInstanceInto(manager, kSettingsInstance, &sysargv) != S_OK ||
        !sysargv)
        return kDefaultHandshakeTimeout;
    const std::string text = ReadSetting(sysargv.get(), kHandshakeTimeoutKey);
    if (text.empty()) return kDefaultHandshakeTimeout;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // No digits at all means the default, but trailing text is ignored: "5000ms" gives 5000, "abc"
    // gives 30000. "0" is kept as 0, which means no limit.
    if (end == text.c_str() || value > UINT32_MAX) return kDefaultHandshakeTimeout;
    return static_cast<uint32_t>(value);
}

}  // namespace

CVNetSslHandler::CVNetSslHandler(IVeskRawSocket* lower, std::string protocol) noexcept
    : m_lower(lower), m_protocol(std::move(protocol)) {
    m_cred.dwVersion = SCHANNEL_CRED_VERSION;
}

CVNetSslHandler::CVNetSslHandler(IVeskRawSocket* lower, std::string protocol,
                                 const SecurityFunctionTableA& table) noexcept
    : m_lower(lower), m_binding(table), m_protocol(std::move(protocol)) {
    m_cred.dwVersion = SCHANNEL_CRED_VERSION;
}

// Takes the certificate from pctx if given, else from the PFX bytes in cert. Returns 0 once it is
// installed and 1 if the handler already has one, which then stays. The target is stored first, so
// it remains even when the import fails.
HRESULT CVNetSslHandler::SetCryptContext(tagSTRING target, const CERT_CONTEXT* pctx, tagSTRING cert,
                                         tagSTRING password) noexcept {
    // Lengths only: no password, key or certificate body ever goes into a line.
    VESK_LOG(g_logger, 3,
             "SetCryptContext: target=" << vesksdk::ViewOf(target)
                                        << ", pctx=" << static_cast<const void*>(pctx)
                                        << ", cert=" << cert.length << ", password=" << password.length);
    try {
        {
            common::CMutexGuard lock(m_lock);
            if (m_cert != nullptr) return 1;
            if (target.length > 0 && target.text != nullptr) m_target.assign(target.text, target.length);
        }
        const CERT_CONTEXT* held = nullptr;
        if (pctx != nullptr) {
            // Takes a reference of our own, so the caller may free its context afterwards.
            held = CertDuplicateCertificateContext(pctx);
        } else {
            if (cert.text == nullptr || cert.length == 0) return E_INVALIDARG;
            std::u16string wide;
            if (password.text != nullptr && password.length > 0)
                wide = Utf16({password.text, password.length});
            CRYPT_DATA_BLOB blob{cert.length, reinterpret_cast<uint8_t*>(const_cast<char*>(cert.text))};
            HCERTSTORE store =
                PFXImportCertStore(&blob, wide.empty() ? nullptr : wide.c_str(), CRYPT_EXPORTABLE);
            // Read straight after the import, before another call can replace the thread's last
            // error.
            const DWORD importError = GetLastError();
            Wipe(&wide);
            if (store == nullptr) {
                VESK_LOG(g_logger, 5,
                         "[" << this << "] certificate import failed: " << pal::LastSecurityErrorText());
                return importError != 0 ? static_cast<HRESULT>(importError) : CRYPT_E_NOT_FOUND;
            }
            held = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                              CERT_FIND_ANY, nullptr, nullptr);
            // With flags 0 the store is not forced shut: the certificate found keeps it alive, so
            // hCertStore is still valid below.
            CertCloseStore(store, 0);
            if (held == nullptr) return CRYPT_E_NOT_FOUND;
        }
        common::CMutexGuard lock(m_lock);
        // The import ran without the lock, so another thread may have installed a certificate
        // meanwhile. The first one wins and this reference is given back.
        if (m_cert != nullptr) {
            CertFreeCertificateContext(held);
            return 1;
        }
        m_cert = held;
        m_cred.cCreds = 1;
        // Points at the member itself, so each copy of m_cred still refers to this handler's
        // m_cert and must not outlive the handler.
        m_cred.paCred = &m_cert;
        m_cred.hRootStore = m_cert->hCertStore;
        return 0;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Checks validity dates, chain, SSL policy and revocation in that order and returns the first
// failure's code, or 0. The flags go to the SSL policy, where set bits name errors to ignore.
HRESULT CVNetSslHandler::VerifyPeerCertificate(const CERT_CONTEXT* pctx, uint32_t flags) noexcept {
    VESK_LOG(g_logger, 3,
             "VerifyPeerCertificate: pctx=" << static_cast<const void*>(pctx) << ", flags=" << flags);
    if (pctx == nullptr) return E_NOTIMPL;
    // The result is -1 before the validity period and 1 after it; both are reported as expired. A
    // null time means now.
    if (CertVerifyTimeValidity(nullptr, pctx->pCertInfo) != 0) return SEC_E_CERT_EXPIRED;
    try {
        std::string target;
        bool client = true;
        {
            // Copied out so that the lock is not held while the chain is built, which can take
            // long when revocation data is fetched.
            common::CMutexGuard lock(m_lock);
            target = m_target;
            client = m_client;
        }
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        // The peer certificate's own store is searched too, so intermediates the peer sent can
        // complete the chain.
        if (!CertGetCertificateChain(nullptr, pctx, nullptr, pctx->hCertStore, &para, kChainFlags, nullptr,
                                     &chain)) {
            return static_cast<HRESULT>(GetLastError());
        }
        // Without a target the policy gets a null name and compares no host name.
        std::u16string name = target.empty() ? std::u16string() : Utf16(target);
        // The certificate checked is the peer's: a client checks a server's, a server a client's.
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{sizeof extra, client ? AUTHTYPE_SERVER : AUTHTYPE_CLIENT,
                                               flags, name.empty() ? nullptr : name.c_str()};
        CERT_CHAIN_POLICY_PARA policy{sizeof policy, CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS, &extra};
        CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
        HRESULT result = 0;
        // The call's return value only tells whether the policy could be evaluated; the verdict is
        // in status.dwError, so both are tested.
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
            result = static_cast<HRESULT>(GetLastError());
        } else if (status.dwError != 0) {
            result = static_cast<HRESULT>(status.dwError);
        } else if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0 &&
                   chain->rgpChain[0]->rgpElement[0]->pRevocationInfo != nullptr) {
            // Asks about the first certificate of each chain and stops at the first failure.
            for (DWORD i = 0; i < chain->cChain && result == 0; ++i) {
                if (chain->rgpChain[i]->cElement == 0) continue;
                void* contexts[1] = {
                    const_cast<CERT_CONTEXT*>(chain->rgpChain[i]->rgpElement[0]->pCertContext)};
                CERT_REVOCATION_STATUS revocation{sizeof revocation, 0, 0, 0, 0, 0};
                if (!CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts,
                                          CERT_VERIFY_REV_CHAIN_FLAG, nullptr, &revocation)) {
                    result = static_cast<HRESULT>(revocation.dwError);
                }
            }
        }
        CertFreeCertificateChain(chain);
        return result;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

std::string CVNetSslHandler::ProtocolText() const {
    common::CMutexGuard lock(m_lock);
    return m_protocol;
}

std::string CVNetSslHandler::Target() const {
    common::CMutexGuard lock(m_lock);
    return m_target;
}

void CVNetSslHandler::SetClient(bool client) noexcept {
    common::CMutexGuard lock(m_lock);
    m_client = client;
}

bool CVNetSslHandler::HasCertificate() const noexcept {
    common::CMutexGuard lock(m_lock);
    return m_cert != nullptr;
}

SCHANNEL_CRED CVNetSslHandler::CredentialRecord() const {
    common::CMutexGuard lock(m_lock);
    return m_cred;
}

// Works on a copy of the record so that m_lock is free during the provider calls. StartHandshake
// calls this with m_crypt held; locking m_crypt here as well would deadlock, because std::mutex is
// not recursive.
SECURITY_STATUS CVNetSslHandler::AcquireCredentials(bool server) noexcept {
    SCHANNEL_CRED cred{};
    {
        common::CMutexGuard lock(m_lock);
        const CredentialChoice choice = ChooseCredentials(m_protocol, server);
        m_cred.grbitEnabledProtocols = choice.protocols;
        m_cred.dwFlags = choice.flags;
        m_client = !server;
        cred = m_cred;
    }
    // The old handles are freed before Acquire stores a new credential.
    m_binding.Reset();
    return m_binding.Acquire(server, &cred);
}

// The host answers from inside OnMessage by calling SetCryptContext. Its return value is not
// looked at: what counts is whether a certificate is there afterwards.
HRESULT CVNetSslHandler::RequestCertificate(IVeskMessageEvents* sink) noexcept {
    if (sink == nullptr) return E_INVALIDARG;
    CInterfacePtr<IKeyvalSetter> set(vesksdk::CKeyvalSetter::New(), false);
    if (!set) return E_OUTOFMEMORY;
    vesksdk::SetKeyvalString(set.get(), ";dattype", kEventCertGet);
    IUnknown* object = set.get();
    sink->OnMessage(MSG_REQUEST, 0, reinterpret_cast<uint64_t>(this), &object);
    try {
        std::string version;
        // A version from the host replaces the protocol before StartHandshake acquires
        // credentials, so it already applies to this handshake.
        if (vesksdk::GetKeyvalString(set.get(), ";version", &version) == S_OK && !version.empty()) {
            common::CMutexGuard lock(m_lock);
            m_protocol = version;
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return HasCertificate() ? 0 : E_INVALIDARG;
}

HRESULT CVNetSslHandler::RaiseVerifyEvent(IVeskMessageEvents* sink, bool client,
                                          const CERT_CONTEXT* peer) noexcept {
    // Stands for "no verdict": without a sink a client goes on to the platform's check and a
    // server accepts.
    HRESULT answer = E_NOTIMPL;
    if (sink != nullptr) {
        CInterfacePtr<IKeyvalSetter> set(vesksdk::CKeyvalSetter::New(), false);
        if (!set) return E_OUTOFMEMORY;
        try {
            std::string name(client ? kEventClientVerify : kEventServerVerify);
            const std::string target = Target();
            // With target "example.org" a client's event is named "client/ssl.cert.verify:
            // example.org".
            if (!target.empty()) name += ": " + target;
            vesksdk::SetKeyvalString(set.get(), ";dattype", name);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        if (peer != nullptr) {
            // The pointer's 8 bytes; the host may hand them back to VerifyPeerCertificate during the call.
            char bytes[sizeof peer];
            std::memcpy(bytes, &peer, sizeof peer);
            set->Set(vesksdk::MakeStringPair(";context"), 0, tagSTRING{sizeof bytes, bytes});
        }
        IUnknown* object = set.get();
        answer = sink->OnMessage(MSG_REQUEST, 0, reinterpret_cast<uint64_t>(this), &object);
    }
    // Tested before the side is considered, so a refusal binds client and server alike.
    if (answer == static_cast<HRESULT>(kVerifyReject)) return E_ACCESSDENIED;
    if (!client || answer == 0) return 0;
    // A client whose host gave no verdict takes the platform's.
    return VerifyPeerCertificate(peer, 0);
}

HRESULT CreateSslSocket(InstancesManager* manager, IUnknown** ppLower, const char* protocol,
                        void** ppObject) noexcept {
    if (manager == nullptr || ppLower == nullptr || *ppLower == nullptr || ppObject == nullptr)
        return E_INVALIDARG;
    *ppObject = nullptr;
    try {
        CInterfaceQIPtr<IVeskRawSocket> lower(*ppLower);
        if (!lower) return E_INVALIDARG;
        // Done before the handler exists, so the trust files are in place before its first
        // handshake.
        HandTrustSettingsOnce(manager);
        ISsl* face = nullptr;
        const HRESULT hr = vesksdk::CreateObject<CVNetSslHandler>(&face, lower.get(), ProtocolText(protocol));
        if (hr != 0) return hr;
        static_cast<CVNetSslHandler*>(face)->SetHandshakeTimeout(HandshakeTimeout(manager));
        *ppObject = face;
        return 0;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace ssl
