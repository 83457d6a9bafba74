/*
 * Turns a protocol text such as "https/1.1" into a proxy handler over the caller's socket.
 * CreateProxySocket checks the arguments, splits the text at its first slash and picks the handler
 * by the text's prefix. SOCKS goes straight over the raw socket, while HTTP and FTP first need an
 * INet from InnerSocket, which reuses the given socket or has the network object make one. Made
 * then builds the handler and hands it out. A std::bad_alloc thrown along the way ends as
 * E_OUTOFMEMORY in CreateProxySocket.
 */
#include "proxy_factory.h"

#include <string>
#include <string_view>

#include "tavrin/sdk/instance_lookups.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "vnet_proxy_ftpx_handler.h"
#include "vnet_proxy_http_handler.h"
#include "vnet_socks_handler.h"

namespace proxy {

namespace {

constinit vesksdk::CModuleLogger g_logger("CProxyFactory");

constexpr const char* kDefaultProtocol = "socks/5.0";
constexpr std::string_view kSocks = "socks";
constexpr std::string_view kHttp = "http";
constexpr std::string_view kFtp = "ftp";
constexpr std::string_view kSocksVersion = "/5.0";
constexpr std::string_view kHttpVersion = "/1.1";
constexpr std::string_view kFtpVersion = "/1.0";
// The lower words of the inner socket's protocol text.
constexpr std::string_view kLowerTcp = "tcp";
constexpr std::string_view kLowerUdp = "udp";
constexpr std::string_view kLowerTls = "tls";
constexpr std::string_view kLowerSsl = "ssl";

// A character that is no hex digit counts as 0 without an error: "socks/4.a" gives the minor
// version 10, "socks/5.x" gives 0.
uint32_t HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
    return 0;
}

// The inner HTTP or FTP socket: the lower socket itself when it already is one, else one the network object
// makes over it.
HRESULT InnerSocket(IVeskNetwork* network, IUnknown** ppLower, std::string_view owner, bool secure,
                    std::string_view version, CInterfacePtr<INet>* inner) {
    if (vesksdk::QueryInto(*ppLower, inner) == S_OK && *inner) return S_OK;
    if (network == nullptr) return E_NOTIMPL;
    std::string_view lower = kLowerTcp;
    // The chosen word is joined with the version: "https/1.1" asks the network for "http" over
    // "ssl/1.1", and "ftps" for "ftp" over "tls/1.0". Without security, a device that returns
    // non-zero from GetBlockSize turns "tcp" into "udp".
    if (secure) {
        lower = owner == kHttp ? kLowerSsl : kLowerTls;
    } else if (CInterfaceQIPtr<IVeskIoDevice> device(*ppLower);
               device && device->GetBlockSize(nullptr) != 0) {
        lower = kLowerUdp;
    }
    const std::string text = std::string(lower) + std::string(version);
    void* made = nullptr;
    const HRESULT hr = network->CreateVeskPtlSocket(vesksdk::MakeStringPair(owner), ppLower,
                                                    vesksdk::MakeStringPair(text), &made);
    // The false takes over the reference the network returned instead of adding one, so the object
    // is let go on each return below.
    CInterfacePtr<IUnknown> object(static_cast<IUnknown*>(made), false);
    if (hr != S_OK || !object) {
        VESK_LOG(g_logger, 5,
                 "[CreateVeskPtlSocket] no inner socket " << owner << " " << text << ", lErrorCode: " << hr);
        return E_NOTIMPL;
    }
    if (vesksdk::QueryInto(object.get(), inner) != S_OK || !*inner) return E_NOTIMPL;
    return S_OK;
}

// The cast has to come before the conversion to void*: a handler has several bases, and the caller
// must get the address of its IVeskProxySocket face. On failure *ppObject is left as it was.
template <class Handler, class... Args>
HRESULT Made(void** ppObject, Args&&... args) noexcept {
    Handler* handler = nullptr;
    if (const HRESULT hr = vesksdk::CreateObject<Handler>(&handler, std::forward<Args>(args)...); hr != S_OK)
        return hr;
    *ppObject = static_cast<IVeskProxySocket*>(handler);
    return S_OK;
}

}  // namespace

HRESULT CreateProxySocket(InstancesManager* manager, IUnknown** ppLower, const char* protocol,
                          void** ppObject) noexcept {
    VESK_LOG(g_logger, 3, "CreateVeskPtlSocket: protocol=" << (protocol != nullptr ? protocol : "(null)"));
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    if (manager == nullptr || ppLower == nullptr || *ppLower == nullptr) return E_INVALIDARG;
    try {
        CInterfacePtr<IVeskNetwork> network;
        // The result is not checked, so network may stay null. A SOCKS handler is still made then;
        // HTTP and FTP go on only if the lower socket already offers INet.
        vesksdk::GetInstanceInto(manager, "telvor", &network);
        const std::string_view text = protocol != nullptr ? std::string_view(protocol) : kDefaultProtocol;
        // The version keeps its slash: "socks/5.0" gives "/5.0", with the major digit at index 1
        // and the minor at index 3. Without a slash it is empty and the default of the protocol is
        // filled in below.
        const size_t slash = text.find('/');
        std::string_view version = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
        if (text.starts_with(kSocks)) {
            if (version.empty()) version = kSocksVersion;
            // "/M.m": the view ends where the text does, so a short version fails on its length.
            if (version.size() < 4 || version[2] != '.' || (version[1] != '4' && version[1] != '5'))
                return E_INVALIDARG;
            CInterfacePtr<IVeskRawSocket> lower;
            if (vesksdk::QueryInto(*ppLower, &lower) != S_OK || !lower) return E_INVALIDARG;
            return Made<CVNetSocksHandler>(ppObject, network.get(), lower.get(),
                                           static_cast<uint32_t>(version[1] - '0'), HexValue(version[3]));
        }
        const bool http = text.starts_with(kHttp);
        if (!http && !text.starts_with(kFtp)) return E_NOTIMPL;
        if (version.empty()) version = http ? kHttpVersion : kFtpVersion;
        if (http && (version.size() < 3 || version[2] != '.')) return E_INVALIDARG;
        // A check only: the handler works over inner, but the caller's own socket must be a raw
        // socket too.
        if (CInterfaceQIPtr<IVeskRawSocket> lower(*ppLower); !lower) return E_INVALIDARG;
        // "https" and "ftps": the fifth or fourth character.
        const size_t secureAt = http ? 4 : 3;
        // The size test keeps the index in range: plain "http" has length 4, so there is no
        // text[4] to look at and it is not secure.
        const bool secure = text.size() > secureAt && text[secureAt] == 's';
        CInterfacePtr<INet> inner;
        if (const HRESULT hr =
                InnerSocket(network.get(), ppLower, http ? kHttp : kFtp, secure, version, &inner);
            hr != S_OK)
            return hr;
        if (http) return Made<CVNetProxyHttpHandler>(ppObject, network.get(), inner.get());
        return Made<CVNetProxyFtpxHandler>(ppObject, network.get(), inner.get());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace proxy
