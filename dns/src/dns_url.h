#pragma once

// The server URL of the DNS plug-in: scheme, server list, port and path.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/types.h"

namespace dns {

enum class DnsScheme { Udp, Tcp, Http, Https };

inline constexpr uint16_t kDnsPort = 53;
inline constexpr uint16_t kHttpPort = 80;
inline constexpr uint16_t kHttpsPort = 443;

// Family modes of the UDP and TCP handlers.
inline constexpr uint16_t kModeInet = 0;
inline constexpr uint16_t kModeInet6 = 1;
inline constexpr uint16_t kModeBoth = 2;

// The path pattern of the HTTP handler when the URL names none.
inline constexpr std::string_view kDefaultHttpPattern = "/d?dn=[host].&ip=[ip]&ttl=1";

// Address texts by family; an IPv6 text may carry "%scope".
struct DnsServerLists {
    std::vector<std::string> inet;
    std::vector<std::string> inet6;

    bool empty() const noexcept { return inet.empty() && inet6.empty(); }
};

struct DnsUrl {
    DnsScheme scheme = DnsScheme::Udp;
    uint16_t port = kDnsPort;
    uint16_t mode = kModeBoth;
    DnsServerLists servers;
    std::string path;     // from the first "/" of the text after the scheme, empty when there is none
    std::string pattern;  // HTTP only: the path, or the default pattern for none or "/"
};

// True when text is an address literal of family 2 or 23 (IPv6 with an optional non-empty "%scope").
bool IsServerLiteral(std::string_view text, uint32_t family) noexcept;

// Splits a "|"-separated list of literals into lists; an item with ":" is IPv6. E_INVALIDARG for an empty
// list, an empty item or an item that is no literal.
HRESULT ParseServerItems(std::string_view list, DnsServerLists* out);

// The host part: "[list]", "[list]:port", "list:port" or "list"; "*" lists nothing. A present port keeps
// the caller's value when empty ("host:") and must be 1-65535 in decimal digits. 0 or E_INVALIDARG.
HRESULT ParseDnsServerList(std::string_view host, DnsServerLists* servers, uint16_t* port);

// The mode of "af=N" in the path: N read as an unsigned 16-bit value, 2 when absent or above 2.
uint16_t FamilyModeOf(std::string_view path) noexcept;

// A null url means "udp://*:53". E_NOTIMPL for an unknown scheme (compared in lower case only),
// E_INVALIDARG for a host part that does not parse.
HRESULT ParseDnsUrl(const char* url, DnsUrl* out);

}  // namespace dns
