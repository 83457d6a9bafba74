#pragma once

// The adapter list. Records keep the Windows field order up to the prefixes; FriendlyName is UTF-16
// (char16_t: wchar_t is 4 bytes here). DNS servers are system-wide on this platform: the nameserver lines of
// resolv.conf (read at every call) hang on the first adapter that is up, and on no other.

#include "pal/winsock.h"

inline constexpr ULONG GAA_FLAG_INCLUDE_PREFIX = 0x10;
inline constexpr ULONG IF_TYPE_OTHER = 1;
inline constexpr ULONG IF_TYPE_ETHERNET_CSMACD = 6;
inline constexpr ULONG IF_TYPE_PPP = 23;
inline constexpr ULONG IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr ULONG IF_TYPE_IEEE80211 = 71;
inline constexpr ULONG IF_TYPE_TUNNEL = 131;
inline constexpr ULONG IfOperStatusUp = 1;
inline constexpr ULONG IfOperStatusDown = 2;

struct SOCKET_ADDRESS {
    sockaddr* lpSockaddr;
    INT iSockaddrLength;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
    ULONG Length;
    DWORD Flags;
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
    INT PrefixOrigin;
    INT SuffixOrigin;
    INT DadState;
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    ULONG LeaseLifetime;
    uint8_t OnLinkPrefixLength;
};

struct IP_ADAPTER_PREFIX {
    ULONG Length;
    DWORD Flags;
    IP_ADAPTER_PREFIX* Next;
    SOCKET_ADDRESS Address;
    ULONG PrefixLength;
};

struct IP_ADAPTER_DNS_SERVER_ADDRESS {
    ULONG Length;
    DWORD Reserved;
    IP_ADAPTER_DNS_SERVER_ADDRESS* Next;
    SOCKET_ADDRESS Address;
};

struct IP_ADAPTER_ADDRESSES {
    ULONG Length;
    DWORD IfIndex;
    IP_ADAPTER_ADDRESSES* Next;
    char* AdapterName;
    IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
    void* FirstAnycastAddress;
    void* FirstMulticastAddress;
    IP_ADAPTER_DNS_SERVER_ADDRESS* FirstDnsServerAddress;
    char16_t* DnsSuffix;
    char16_t* Description;
    char16_t* FriendlyName;
    uint8_t PhysicalAddress[8];
    ULONG PhysicalAddressLength;
    ULONG Flags;
    ULONG Mtu;
    ULONG IfType;
    ULONG OperStatus;
    DWORD Ipv6IfIndex;
    ULONG ZoneIndices[16];
    IP_ADAPTER_PREFIX* FirstPrefix;
};

using PIP_ADAPTER_ADDRESSES = IP_ADAPTER_ADDRESSES*;

static_assert(sizeof(SOCKET_ADDRESS) == 16);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, Next) == 8 &&
              offsetof(IP_ADAPTER_ADDRESSES, FriendlyName) == 72);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, PhysicalAddress) == 80 &&
              offsetof(IP_ADAPTER_ADDRESSES, Mtu) == 96);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, FirstPrefix) == 176);

// family 0 (both), 2 or 23; 111 (and the size) when the buffer is too small, 0 when filled.
PAL_API ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved, IP_ADAPTER_ADDRESSES* addresses,
                                   ULONG* size) noexcept;

struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next;
    char IpAddress[16];
    char IpMask[16];
    DWORD Context;
};

struct FIXED_INFO {
    char HostName[132];
    char DomainName[132];
    IP_ADDR_STRING* CurrentDnsServer;
    IP_ADDR_STRING DnsServerList;
    ULONG NodeType;
    char ScopeId[260];
    ULONG EnableRouting;
    ULONG EnableProxy;
    ULONG EnableDns;
};

static_assert(sizeof(IP_ADDR_STRING) == 48);
static_assert(offsetof(FIXED_INFO, CurrentDnsServer) == 264 && offsetof(FIXED_INFO, DnsServerList) == 272);
static_assert(offsetof(FIXED_INFO, NodeType) == 320 && sizeof(FIXED_INFO) == 600);

// The host name, the "domain" line and the IPv4 nameservers of resolv.conf as a DnsServerList chain (the
// texts are 16 bytes: IPv6 servers are left out). 111 and the size when the buffer is short, 0 when filled.
PAL_API ULONG GetNetworkParams(FIXED_INFO* info, ULONG* size) noexcept;

namespace pal {
// Reads the resolver's servers from path instead of /etc/resolv.conf (tests); null goes back to it.
PAL_API void SetResolverConfigPath(const char* path) noexcept;
}  // namespace pal

using NET_IFINDEX = ULONG;
// The index of the interface called name ("lo", "eth0"); 0 when there is none.
PAL_API NET_IFINDEX if_nametoindex(const char* name) noexcept;
