#pragma once

// Everything the export checks before a handler is made: the arguments, the URL, the settings and the
// servers a URL without a list falls back to.

#include "dns_url.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/interfaces.h"

namespace dns {

struct DnsSettings {
    DnsServerLists fallback;  // dns_fallback_servers
    DnsServerLists http;      // dns_http_server: at most one server
};

// The two settings from the "sysargv" instance; both empty when it is missing. E_INVALIDARG for a setting
// that is not a list of address literals (dns_http_server: one literal).
HRESULT ReadDnsSettings(InstancesManager* manager, DnsSettings* out);

// Parses url and fills in the servers: for UDP and TCP without a list the defaults (the system's, then the
// fallback setting); for HTTP with the default pattern and no list the dns_http_server setting.
HRESULT PrepareDnsResolver(InstancesManager* manager, const char* url, DnsUrl* out);

// The export: E_INVALIDARG for a null manager, sink or ppObject, else the answer of PrepareDnsResolver;
// then the UDP, TCP or HTTP handler on params[0]'s thread (a new frame thread when there is none). An HTTP
// pattern without "[host]" is E_INVALIDARG; the HTTP handler's headers are params[1] when it is a key-value
// set, else a set holding "Connection: Keep-Alive".
HRESULT CreateDnsResolver(InstancesManager* manager, void* pParam1, const char* url, IVeskMessageEvents* sink,
                          IVeskDnsResolver** ppObject);

}  // namespace dns
