#include "dns_factory.h"

#include "dns_servers.h"
#include "tavrin/results.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"

namespace dns {
namespace {

constexpr std::string_view kSettingsInstance = "sysargv";

// The setting's text, empty when it is absent.
std::string ReadSetting(IKeyvalSetter* settings, std::string_view key) {
    vesksdk::CStringSetter value(1);
    if (settings->Get(vesksdk::MakeStringPair(key), 0, 0, &value) != S_OK) return {};
    return value.Text();
}

}  // namespace

HRESULT ReadDnsSettings(InstancesManager* manager, DnsSettings* out) {
    DnsSettings settings;
    CInterfacePtr<IKeyvalSetter> sysargv;
    if (manager != nullptr && vesksdk::GetInstanceInto(manager, kSettingsInstance, &sysargv) == S_OK &&
        sysargv) {
        const std::string fallback = ReadSetting(sysargv.get(), kFallbackServersKey);
        if (!fallback.empty() && ParseServerItems(fallback, &settings.fallback) != S_OK) return E_INVALIDARG;
        const std::string http = ReadSetting(sysargv.get(), kHttpServerKey);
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
    if (parsed.servers.empty()) {
        if (parsed.scheme == DnsScheme::Udp || parsed.scheme == DnsScheme::Tcp) {
            parsed.servers = DnsServerDefaults(settings.fallback);
        } else if (parsed.path.empty() || parsed.path == "/") {
            parsed.servers = settings.http;
        }
    }
    *out = std::move(parsed);
    return S_OK;
}

HRESULT CreateDnsResolver(InstancesManager* manager, void*, const char* url, IVeskMessageEvents* sink,
                          IVeskDnsResolver** ppObject) {
    if (ppObject != nullptr) *ppObject = nullptr;
    if (manager == nullptr || sink == nullptr || ppObject == nullptr) return E_INVALIDARG;
    DnsUrl config;
    const HRESULT hr = PrepareDnsResolver(manager, url, &config);
    if (hr != S_OK) return hr;
    // The UDP, TCP and HTTP handlers take their place here.
    return E_NOTIMPL;
}

}  // namespace dns
