#pragma once

// The servers a URL without a list falls back to: the system's, then the "dns_fallback_servers" setting.

#include <cstddef>
#include <string_view>

#include "dns_url.h"

namespace dns {

inline constexpr size_t kMaxDefaultServers = 4;

// Settings of the "sysargv" instance that name the built-in servers; both are empty by default, so nothing
// is sent anywhere unless a URL or the system names a server.
inline constexpr std::string_view kFallbackServersKey = "dns_fallback_servers";  // "|"-separated literals
inline constexpr std::string_view kHttpServerKey = "dns_http_server";            // one literal

// The system's servers through the layer (the adapters that are up, at most 4 in all, unspecified and
// broadcast addresses skipped, "%scope" kept), else the IPv4/IPv6 texts of the network parameters, else
// fallback (already parsed from the setting).
DnsServerLists DnsServerDefaults(const DnsServerLists& fallback);

}  // namespace dns
