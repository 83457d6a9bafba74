// GetAdaptersAddresses over getifaddrs and /sys/class/net/<if>/type, and GetNetworkParams; the DNS servers of
// both come from the nameserver lines of resolv.conf, read again at every call. Records are laid out in the
// caller's buffer exactly as the layer's IP_ADAPTER_ADDRESSES and FIXED_INFO (pal/iphlpapi.h), which cannot
// be included beside the system's socket headers; the offsets below are checked against the same numbers
// there.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ws_addr.h"
#include "ws_internal.h"

namespace pal::detail {
namespace {

struct SocketAddress {
    void* lpSockaddr;
    INT iSockaddrLength;
};

struct Unicast {
    ULONG Length;
    DWORD Flags;
    Unicast* Next;
    SocketAddress Address;
    INT PrefixOrigin;
    INT SuffixOrigin;
    INT DadState;
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    ULONG LeaseLifetime;
    uint8_t OnLinkPrefixLength;
};

struct Prefix {
    ULONG Length;
    DWORD Flags;
    Prefix* Next;
    SocketAddress Address;
    ULONG PrefixLength;
};

struct Adapter {
    ULONG Length;
    DWORD IfIndex;
    Adapter* Next;
    char* AdapterName;
    Unicast* FirstUnicastAddress;
    void* FirstAnycastAddress;
    void* FirstMulticastAddress;
    void* FirstDnsServerAddress;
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
    Prefix* FirstPrefix;
};

struct DnsServer {
    ULONG Length;
    DWORD Reserved;
    DnsServer* Next;
    SocketAddress Address;
};

static_assert(offsetof(Adapter, Next) == 8 && offsetof(Adapter, FriendlyName) == 72);
static_assert(offsetof(Adapter, PhysicalAddress) == 80 && offsetof(Adapter, Mtu) == 96);
static_assert(offsetof(Adapter, FirstPrefix) == 176);

// win holds a socket address in the Windows layout, in which IPv4 has its address at byte 4 and
// IPv6 at byte 8; 28 bytes fit the longer IPv6 form. network is the same address with the host
// bits cleared, and len covers both.
struct Address {
    alignas(8) unsigned char win[28];
    int len;
    uint8_t prefixLength;
    alignas(8) unsigned char network[28];
};

struct Interface {
    std::string name;
    unsigned flags = 0;
    uint8_t mac[8]{};
    ULONG macLength = 0;
    std::vector<Address> addresses;
};

// A bump allocator that only measures when base is null.
class Arena {
public:
    Arena(unsigned char* base, size_t capacity) : m_base(base), m_capacity(capacity) {}
    // Rounds the offset up to 8 and advances m_used even when nothing can be handed out, so used()
    // ends as the full size needed. With 13 bytes used, Take(6) starts at 16 and leaves 22. Memory
    // is zeroed, so fields that Build does not set read as null or 0. The alignment is relative to
    // the base, which must itself be suitably aligned.
    void* Take(size_t n) {
        const size_t at = (m_used + 7) & ~size_t{7};
        m_used = at + n;
        if (m_base == nullptr || m_used > m_capacity) return nullptr;
        std::memset(m_base + at, 0, n);
        return m_base + at;
    }
    size_t used() const { return m_used; }

private:
    unsigned char* m_base;
    size_t m_capacity;
    size_t m_used = 0;
};

// The fallback covers a file that cannot be opened as well as one that does not start with a
// number.
ULONG ReadSysNumber(const std::string& name, const char* leaf, ULONG fallback) {
    const std::string path = "/sys/class/net/" + name + "/" + leaf;
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return fallback;
    unsigned long v = fallback;
    if (std::fscanf(f, "%lu", &v) != 1) v = fallback;
    std::fclose(f);
    return static_cast<ULONG>(v);
}

// Maps the kernel's ARPHRD_ value to the interface type reported to callers. Build passes 0xFFFF
// if the type cannot be read, which matches no case here and gives 1.
ULONG IfTypeOf(ULONG arphrd) {
    switch (arphrd) {
        case ARPHRD_ETHER:
            return 6;
        case ARPHRD_LOOPBACK:
            return 24;
        case ARPHRD_IEEE80211:
            return 71;
        case ARPHRD_PPP:
            return 23;
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_NONE:
            return 131;
        default:
            return 1;
    }
}

// Counts the set bits of the mask, which equals the prefix length as long as the ones are
// contiguous: mask bytes 255, 255, 240, 0 give 8 + 8 + 4 + 0 = 20. A missing mask or another
// family gives 0.
uint8_t PrefixBits(const sockaddr* mask) {
    if (mask == nullptr) return 0;
    const unsigned char* p = nullptr;
    size_t n = 0;
    if (mask->sa_family == AF_INET) {
        p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        n = 4;
    } else if (mask->sa_family == AF_INET6) {
        p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        n = 16;
    }
    uint8_t bits = 0;
    for (size_t i = 0; i < n; ++i) bits = static_cast<uint8_t>(bits + __builtin_popcount(p[i]));
    return bits;
}

// getifaddrs can report an interface several times, once per address, so entries are merged by
// name in the order first seen. The family filter drops addresses, not interfaces: one without a
// matching address stays in the list with its flags and hardware address. An empty result means
// that nothing was found or that the call failed.
std::vector<Interface> Collect(ULONG family) {
    std::vector<Interface> list;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return list;
    const auto find = [&list](const char* name) -> Interface& {
        for (Interface& i : list) {
            if (i.name == name) return i;
        }
        Interface fresh;
        fresh.name = name;
        list.push_back(std::move(fresh));
        return list.back();
    };
    for (const ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr) continue;
        // The reference points into the vector and is good only until a later find adds an
        // element, so it must not be kept across iterations.
        Interface& itf = find(a->ifa_name);
        itf.flags |= a->ifa_flags;
        if (a->ifa_addr == nullptr) continue;
        const int fam = a->ifa_addr->sa_family;
        if (fam == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            itf.macLength = ll->sll_halen > 8 ? 8 : ll->sll_halen;
            std::memcpy(itf.mac, ll->sll_addr, itf.macLength);
            continue;
        }
        if (fam != AF_INET && fam != AF_INET6) continue;
        if ((family == kWinInet && fam != AF_INET) || (family == kWinInet6 && fam != AF_INET6)) continue;
        Address addr{};
        addr.len = sizeof addr.win;
        if (FromNative(a->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6), addr.win,
                       &addr.len) != 0) {
            continue;
        }
        addr.prefixLength = PrefixBits(a->ifa_netmask);
        std::memcpy(addr.network, addr.win, sizeof addr.win);
        // The prefix's address is the network: the host bits cleared.
        unsigned char* bytes = addr.network + (fam == AF_INET ? 4 : 8);
        const int total = fam == AF_INET ? 32 : 128;
        // With 20 prefix bits on IPv4, bits 20 to 31 are cleared: bytes[2] keeps its upper four
        // bits and bytes[3] becomes 0.
        for (int bit = addr.prefixLength; bit < total; ++bit)
            bytes[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
        if (fam == AF_INET6) std::memset(addr.network + 24, 0, 4);  // no scope on a prefix
        itf.addresses.push_back(addr);
    }
    freeifaddrs(all);
    return list;
}

constexpr const char* kDefaultResolverConfig = "/etc/resolv.conf";

std::mutex g_resolverConfigLock;
std::string g_resolverConfigPath = kDefaultResolverConfig;

// Returns a copy, so the path can be used after the lock is gone while WsSetResolverConfigPath
// replaces the original.
std::string ResolverConfigPath() {
    std::lock_guard<std::mutex> hold(g_resolverConfigLock);
    return g_resolverConfigPath;
}

struct ResolverConfig {
    std::vector<Address> servers;  // Windows form; only win and len are used
    std::string domain;
};

// The scope of "fe80::1%lo": an interface name or a number; 0 when it names nothing.
uint32_t ScopeOf(const std::string& scope) {
    if (scope.empty()) return 0;
    if (scope.find_first_not_of("0123456789") == std::string::npos) {
        // 4294967295, the largest scope that fits, has ten digits; the length limit keeps strtoul
        // from overflowing, and the check below catches ten-digit values above it.
        if (scope.size() > 10) return 0;
        const unsigned long v = std::strtoul(scope.c_str(), nullptr, 10);
        return v <= 0xFFFFFFFFul ? static_cast<uint32_t>(v) : 0;
    }
    return ::if_nametoindex(scope.c_str());
}

// Tries IPv4 first, then IPv6 with an optional scope after '%'. The scope is cut off because
// inet_pton does not accept one. An address whose scope resolves to 0 is refused rather than
// returned without a scope.
bool ParseServer(const std::string& text, Address& out) {
    out = Address{};
    out.len = sizeof out.win;
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return FromNative(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, out.win, &out.len) == 0;
    }
    sockaddr_in6 v6{};
    const size_t percent = text.find('%');
    const std::string bare = text.substr(0, percent);
    if (inet_pton(AF_INET6, bare.c_str(), &v6.sin6_addr) != 1) return false;
    if (percent != std::string::npos) {
        v6.sin6_scope_id = ScopeOf(text.substr(percent + 1));
        if (v6.sin6_scope_id == 0) return false;
    }
    v6.sin6_family = AF_INET6;
    return FromNative(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, out.win, &out.len) == 0;
}

// The nameserver lines in file order (only those that parse) and the "domain" line.
ResolverConfig ReadResolverConfig() {
    ResolverConfig config;
    FILE* f = std::fopen(ResolverConfigPath().c_str(), "re");
    // A file that cannot be opened counts as an empty configuration, so adapters are still listed,
    // without DNS servers.
    if (f == nullptr) return config;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char key[32];
        char value[256];
        if (line[0] == '#' || line[0] == ';') continue;
        // The widths leave room for the terminator in key[32] and value[256]. Lines with fewer
        // than two words are skipped, and words after the second are ignored.
        if (std::sscanf(line, "%31s %255s", key, value) != 2) continue;
        if (std::strcmp(key, "nameserver") == 0) {
            Address a;
            if (ParseServer(value, a)) config.servers.push_back(a);
        } else if (std::strcmp(key, "domain") == 0) {
            config.domain = value;
        }
    }
    std::fclose(f);
    return config;
}

// Runs twice for one query: with a null base it only adds up sizes, then it fills the buffer. Both
// runs must make the same Take calls in the same order, so no Take may depend on whether an
// earlier one returned memory. The return value is the number of bytes needed, even past the
// capacity.
size_t Build(const std::vector<Interface>& list, ULONG flags, const std::vector<Address>& servers,
             unsigned char* base, size_t capacity) {
    Arena arena(base, capacity);
    Adapter* prev = nullptr;
    bool serversListed = false;
    std::vector<Adapter*> adapters;
    for (size_t k = 0; k < list.size(); ++k)
        adapters.push_back(static_cast<Adapter*>(arena.Take(sizeof(Adapter))));
    for (size_t k = 0; k < list.size(); ++k) {
        const Interface& itf = list[k];
        Adapter* a = adapters[k];
        auto* name = static_cast<char*>(arena.Take(itf.name.size() + 1));
        auto* friendly = static_cast<char16_t*>(arena.Take((itf.name.size() + 1) * sizeof(char16_t)));
        auto* empty = static_cast<char16_t*>(arena.Take(sizeof(char16_t)));
        Unicast* prevU = nullptr;
        Prefix* prevP = nullptr;
        Unicast* firstU = nullptr;
        Prefix* firstP = nullptr;
        for (const Address& addr : itf.addresses) {
            auto* u = static_cast<Unicast*>(arena.Take(sizeof(Unicast)));
            auto* sa = static_cast<unsigned char*>(arena.Take(sizeof addr.win));
            if (u != nullptr && sa != nullptr) {
                std::memcpy(sa, addr.win, sizeof addr.win);
                u->Length = sizeof(Unicast);
                u->Address = SocketAddress{sa, addr.len};
                u->OnLinkPrefixLength = addr.prefixLength;
                u->ValidLifetime = u->PreferredLifetime = u->LeaseLifetime = 0xFFFFFFFFu;
                (prevU != nullptr ? prevU->Next : firstU) = u;
                prevU = u;
            }
            // Without bit 0x10 in flags no prefix records are built, and FirstPrefix stays null.
            if ((flags & 0x10) == 0) continue;
            auto* p = static_cast<Prefix*>(arena.Take(sizeof(Prefix)));
            auto* pa = static_cast<unsigned char*>(arena.Take(sizeof addr.network));
            if (p != nullptr && pa != nullptr) {
                std::memcpy(pa, addr.network, sizeof addr.network);
                p->Length = sizeof(Prefix);
                p->Address = SocketAddress{pa, addr.len};
                p->PrefixLength = addr.prefixLength;
                (prevP != nullptr ? prevP->Next : firstP) = p;
                prevP = p;
            }
        }
        // Both flags are required: an interface that is enabled but not running is reported as
        // down and gets no servers.
        const bool up = (itf.flags & IFF_UP) != 0 && (itf.flags & IFF_RUNNING) != 0;
        DnsServer* firstD = nullptr;
        // The servers are system-wide: they hang on the first adapter that is up, so none is listed twice.
        if (up && !serversListed) {
            // Set in the measuring run too, so both runs charge the servers to the same adapter.
            // If no interface is up, the servers are not listed at all.
            serversListed = true;
            DnsServer* prevD = nullptr;
            for (const Address& server : servers) {
                auto* d = static_cast<DnsServer*>(arena.Take(sizeof(DnsServer)));
                auto* sa = static_cast<unsigned char*>(arena.Take(sizeof server.win));
                if (d == nullptr || sa == nullptr) continue;
                std::memcpy(sa, server.win, sizeof server.win);
                d->Length = sizeof(DnsServer);
                d->Address = SocketAddress{sa, server.len};
                if (prevD != nullptr)
                    prevD->Next = d;
                else
                    firstD = d;
                prevD = d;
            }
        }
        // The measuring run stops here for each adapter, so the index lookup and the sysfs reads
        // happen only when filling.
        if (a == nullptr || name == nullptr || friendly == nullptr || empty == nullptr) continue;
        std::memcpy(name, itf.name.c_str(), itf.name.size() + 1);
        // The loop includes the terminator. Going through unsigned char keeps a byte such as 0xC3
        // at 0x00C3; a sign-extended char would give 0xFFC3.
        for (size_t i = 0; i <= itf.name.size(); ++i) friendly[i] = static_cast<unsigned char>(itf.name[i]);
        a->Length = sizeof(Adapter);
        a->IfIndex = if_nametoindex(itf.name.c_str());
        a->Ipv6IfIndex = a->IfIndex;
        a->AdapterName = name;
        a->FirstUnicastAddress = firstU;
        a->FirstPrefix = firstP;
        a->DnsSuffix = empty;
        a->Description = friendly;
        a->FriendlyName = friendly;
        std::memcpy(a->PhysicalAddress, itf.mac, sizeof a->PhysicalAddress);
        a->PhysicalAddressLength = itf.macLength;
        a->Mtu = ReadSysNumber(itf.name, "mtu", 0);
        a->IfType = IfTypeOf(ReadSysNumber(itf.name, "type", 0xFFFF));
        a->OperStatus = up ? 1 : 2;
        a->FirstDnsServerAddress = firstD;
        if (prev != nullptr) prev->Next = a;
        prev = a;
    }
    return arena.used();
}

}  // namespace

// Collects once, then sizes and fills from the same snapshot, so the fill cannot outgrow the size
// just computed. A null or short buffer yields 111 and the required size in *size; the caller must
// be ready to repeat, since the next call collects afresh. On success *size is left alone.
ULONG WsGetAdaptersAddresses(ULONG family, ULONG flags, void* buffer, ULONG* size) noexcept {
    if (size == nullptr || (family != 0 && family != kWinInet && family != kWinInet6)) return 87;
    try {
        const std::vector<Interface> list = Collect(family);
        if (list.empty()) return 232;  // ERROR_NO_DATA
        const std::vector<Address> servers = ReadResolverConfig().servers;
        const size_t need = Build(list, flags, servers, nullptr, 0);
        if (buffer == nullptr || *size < need) {
            *size = static_cast<ULONG>(need);
            return 111;
        }
        Build(list, flags, servers, static_cast<unsigned char*>(buffer), *size);
        return 0;
    } catch (...) {
        return 8;
    }
}

ULONG WsNameToIndex(const char* name) noexcept { return ::if_nametoindex(name); }

namespace {

struct AddrString {
    AddrString* Next;
    char IpAddress[16];
    char IpMask[16];
    DWORD Context;
};

struct FixedInfo {
    char HostName[132];
    char DomainName[132];
    AddrString* CurrentDnsServer;
    AddrString DnsServerList;
    ULONG NodeType;
    char ScopeId[260];
    ULONG EnableRouting;
    ULONG EnableProxy;
    ULONG EnableDns;
};

// 8 + 16 + 16 + 4 is 44, padded to 48 for the pointer's 8-byte alignment.
static_assert(sizeof(AddrString) == 48);
static_assert(offsetof(FixedInfo, CurrentDnsServer) == 264 && offsetof(FixedInfo, DnsServerList) == 272);
// ScopeId runs from 324 to 584 and the three ULONGs after it to 596; padding for the pointers
// makes 600.
static_assert(offsetof(FixedInfo, NodeType) == 320 && sizeof(FixedInfo) == 600);

// Cuts text that is too long and terminates it: HostName keeps at most 131 characters. capacity
// must be at least 1, or capacity - 1 would wrap.
void CopyText(char* to, size_t capacity, const std::string& text) {
    const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

}  // namespace

ULONG WsGetNetworkParams(void* buffer, ULONG* size) noexcept {
    if (size == nullptr) return 87;
    try {
        const ResolverConfig config = ReadResolverConfig();
        // The 16-byte texts hold IPv4 addresses only.
        std::vector<std::string> texts;
        for (const Address& server : config.servers) {
            if (server.len != 16) continue;
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, server.win + 4, text, sizeof text) != nullptr) texts.emplace_back(text);
        }
        // One entry is embedded in FixedInfo, so only the rest need room behind it: three servers
        // take 600 + 2 * 48 = 696 bytes.
        const size_t extra = texts.size() > 1 ? texts.size() - 1 : 0;
        const size_t need = sizeof(FixedInfo) + extra * sizeof(AddrString);
        if (buffer == nullptr || *size < need) {
            *size = static_cast<ULONG>(need);
            return 111;
        }
        // The entries rely on this: the last Next stays null, and the masks and ScopeId read as
        // empty strings.
        std::memset(buffer, 0, need);
        auto* info = static_cast<FixedInfo*>(buffer);
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0) CopyText(info->HostName, sizeof info->HostName, host);
        CopyText(info->DomainName, sizeof info->DomainName, config.domain);
        info->NodeType = 1;  // broadcast
        auto* more = reinterpret_cast<AddrString*>(static_cast<unsigned char*>(buffer) + sizeof(FixedInfo));
        AddrString* item = &info->DnsServerList;
        for (size_t k = 0; k < texts.size(); ++k) {
            if (k > 0) {
                // Server 1 goes to more[0] and server 2 to more[1]; server 0 sits in the embedded
                // item.
                AddrString* next = &more[k - 1];
                item->Next = next;
                item = next;
            }
            CopyText(item->IpAddress, sizeof item->IpAddress, texts[k]);
        }
        // Stays null when no IPv4 server was found, though DnsServerList itself is present, with
        // an empty text.
        if (!texts.empty()) info->CurrentDnsServer = &info->DnsServerList;
        return 0;
    } catch (...) {
        return 8;
    }
}

void WsSetResolverConfigPath(const char* path) noexcept {
    try {
        std::lock_guard<std::mutex> hold(g_resolverConfigLock);
        // Null restores the default path. The next read of the configuration uses the new path, as
        // nothing is cached.
        g_resolverConfigPath = path != nullptr ? path : kDefaultResolverConfig;
    } catch (...) {
    }
}

}  // namespace pal::detail
