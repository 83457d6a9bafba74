/*
 * Turns a resolver URL, the instance settings and two optional caller objects into a running UDP,
 * TCP or HTTP handler. CreateDnsResolver checks its arguments, has PrepareDnsResolver parse the
 * URL and choose the servers, finds the network and a thread, and passes it all to MakeHandler,
 * which initialises and then starts the handler. Smart pointers hold the objects on the way, so an
 * early return releases them. The caller's pointer is set only after everything has succeeded.
 */
#include "dns_factory.h"

#include "dns_servers.h"
#include "http_handler.h"
#include "tavrin/results.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin/wire_values.h"
#include "tcp_handler.h"
#include "udp_handler.h"

namespace dns {
namespace {

constexpr std::string_view kSettingsInstance = "sysargv";

// The setting's text, empty when it is absent.
std::string ReadSetting(IKeyvalSetter* settings, std::string_view key) {
    vesksdk::CStringSetter value(1);
    // Any result but S_OK reads as empty, so a failed read can't be told from an absent setting.
    if (settings->Get(vesksdk::MakeStringPair(key), 0, 0, &value) != S_OK) return {};
    return value.Text();
}

}  // namespace

HRESULT ReadDnsSettings(InstancesManager* manager, DnsSettings* out) {
    // Collected locally, so *out keeps its old value when a setting is refused.
    DnsSettings settings;
    CInterfacePtr<IKeyvalSetter> sysargv;
    if (manager != nullptr && vesksdk::GetInstanceInto(manager, kSettingsInstance, &sysargv) == S_OK &&
        sysargv) {
        const std::string fallback = ReadSetting(sysargv.get(), kFallbackServersKey);
        // A malformed setting is an error, not an absent one. It stops the creation even when the
        // URL names its own servers, since the settings are read before the server list is looked
        // at.
        if (!fallback.empty() && ParseServerItems(fallback, &settings.fallback) != S_OK) return E_INVALIDARG;
        const std::string http = ReadSetting(sysargv.get(), kHttpServerKey);
        // The "|" test comes first because this setting may hold a single literal, while
        // ParseServerItems also takes lists.
        if (!http.empty() &&
            (http.find('|') != std::string::npos || ParseServerItems(http, &settings.http) != S_OK))
            return E_INVALIDARG;
    }
    *out = std::move(settings);
    return S_OK;
}

HRESULT PrepareDnsResolver(InstancesManager* manager, const char* url, DnsUrl* out) {
    DnsUrl parsed;
    HRESULT hr = ParseDnsUrl(url, &parsed);
    if (hr != S_OK) return hr;
    DnsSettings settings;
    hr = ReadDnsSettings(manager, &settings);
    if (hr != S_OK) return hr;
    // Servers named in the URL win; the settings only fill an empty list.
    if (parsed.servers.empty()) {
        if (parsed.scheme == DnsScheme::Udp || parsed.scheme == DnsScheme::Tcp) {
            parsed.servers = DnsServerDefaults(settings.fallback);
        } else if (parsed.path.empty() || parsed.path == "/") {
            // An HTTP URL with a path of its own and no servers doesn't get here and keeps an
            // empty list, which CreateDnsResolver accepts with a log line.
            parsed.servers = settings.http;
        }
    }
    *out = std::move(parsed);
    return S_OK;
}

namespace {

constexpr std::string_view kNetworkInstance = "com.app.telvor";
constexpr std::string_view kKeepAliveKey = "Connection";
constexpr std::string_view kKeepAliveValue = "Keep-Alive";

constinit vesksdk::CModuleLogger g_logger("CVNetDnsFactory");

// Makes handler H on thread, initialised from config; the factory's reference in out.
template <class H, class... Args>
HRESULT MakeHandler(IVeskMessageEvents* sink, IVeskNetwork* network, ITavrinThread* thread,
                    const DnsUrl& config, CInterfacePtr<H>* out, Args... start) {
    IVeskDnsResolver* made = nullptr;
    if (const HRESULT hr = vesksdk::CreateObject<H>(&made); hr != S_OK) return hr;
    // The false takes over the reference from CreateObject instead of adding one, so the returns
    // below release the handler.
    CInterfacePtr<H> handler(static_cast<H*>(made), false);
    if (const HRESULT hr =
            handler->Initialise(sink, network, thread, config.port, config.mode, config.servers);
        hr != S_OK)
        return hr;
    // Start must follow Initialise, which stores the network, thread and servers. Its arguments
    // differ by handler: the socket for UDP, the pattern, headers and HTTPS flag for HTTP, none
    // for TCP.
    const HRESULT started = handler->Start(start...);
    if (started != S_OK) return started;
    *out = std::move(handler);
    return S_OK;
}

}  // namespace

HRESULT CreateDnsResolver(InstancesManager* manager, void* pParam1, const char* url, IVeskMessageEvents* sink,
                          IVeskDnsResolver** ppObject) {
    // Cleared before the checks, so the caller finds null after every failure, a null manager
    // included.
    if (ppObject != nullptr) *ppObject = nullptr;
    if (manager == nullptr || sink == nullptr || ppObject == nullptr) return E_INVALIDARG;
    DnsUrl config;
    HRESULT hr = PrepareDnsResolver(manager, url, &config);
    if (hr != S_OK) return hr;
    const bool http = config.scheme == DnsScheme::Http || config.scheme == DnsScheme::Https;
    // A pattern that cannot carry the name would ask every server the same question.
    if (http && config.pattern.find(kHostPlaceholder) == std::string::npos) return E_INVALIDARG;

    // params: null, or two objects either of which may be null: the thread to run on, and for UDP the
    // socket to use.
    IUnknown* const* params = static_cast<IUnknown* const*>(pParam1);
    CInterfacePtr<IVeskNetwork> network;
    hr = vesksdk::GetInstanceInto(manager, kNetworkInstance, &network);
    // S_OK without an object becomes an error; otherwise the caller would read success and find no
    // resolver.
    if (hr != S_OK || !network) return hr != S_OK ? hr : E_NOINTERFACE;
    CInterfacePtr<ITavrinThread> thread;
    // The result is not checked: an object that is no thread leaves the pointer null, and a new
    // thread is made below.
    if (params != nullptr && params[0] != nullptr) vesksdk::QueryInto(params[0], &thread);
    if (!thread) {
        hr = manager->NewInstance(nullptr, ENGINE_FROM_SETTING, IID_ITavrinThread, vesksdk::PutVoid(thread));
        if (hr != S_OK || !thread) return hr != S_OK ? hr : E_FAIL;
    }
    if (config.scheme == DnsScheme::Udp) {
        CInterfacePtr<IVeskRawSocket> socket;
        // An object of another kind leaves socket null, and the handler is started with that null.
        if (params != nullptr && params[1] != nullptr) vesksdk::QueryInto(params[1], &socket);
        CInterfacePtr<CVNetUdpDnsHandler> handler;
        hr = MakeHandler(sink, network.get(), thread.get(), config, &handler, socket.get());
        if (hr != S_OK) return hr;
        *ppObject = handler.Detach();
        return S_OK;
    }
    if (http) {
        CInterfacePtr<IKeyvalSetter> headers;
        // The second slot has another meaning here than for UDP: request headers in place of a
        // socket. A caller's set is used as it is, without the keep-alive entry.
        if (params != nullptr && params[1] != nullptr) vesksdk::QueryInto(params[1], &headers);
        if (!headers) {
            headers = CInterfacePtr<IKeyvalSetter>(vesksdk::CKeyvalSetter::New(), false);
            if (!headers) return E_OUTOFMEMORY;
            if (const HRESULT set = vesksdk::SetKeyvalString(headers.get(), kKeepAliveKey, kKeepAliveValue);
                set != S_OK)
                return set;
        }
        if (config.servers.empty())
            VESK_LOG(
                g_logger, 4,
                "CreateVeskDnsResolver: no HTTP DNS server for " << url << ", look-ups answer E_NOTIMPL");
        // Replaces the mode from the URL: only a pattern with the family placeholder can tell the
        // server which family is wanted. This must come before MakeHandler, which passes the mode
        // to Initialise.
        config.mode = config.pattern.find(kFamilyPlaceholder) != std::string::npos ? kModeBoth : kModeInet;
        CInterfacePtr<CVNetHttpxDnsHandler> handler;
        hr = MakeHandler(sink, network.get(), thread.get(), config, &handler, config.pattern, headers.get(),
                         config.scheme == DnsScheme::Https);
        if (hr != S_OK) return hr;
        *ppObject = handler.Detach();
        return S_OK;
    }
    // Only TCP is left here, and it takes nothing from the second slot.
    CInterfacePtr<CVNetTcpDnsHandler> handler;
    hr = MakeHandler(sink, network.get(), thread.get(), config, &handler);
    if (hr != S_OK) return hr;
    *ppObject = handler.Detach();
    return S_OK;
}

}  // namespace dns
