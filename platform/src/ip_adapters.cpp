// GetAdaptersAddresses over getifaddrs and /sys/class/net/<if>/type. Records are laid out in the caller's
// buffer exactly as the layer's IP_ADAPTER_ADDRESSES (pal/iphlpapi.h), which cannot be included beside the
// system's socket headers; the offsets below are checked against the same numbers there.

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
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

static_assert(offsetof(Adapter, Next) == 8 && offsetof(Adapter, FriendlyName) == 72);
static_assert(offsetof(Adapter, PhysicalAddress) == 80 && offsetof(Adapter, Mtu) == 96);
static_assert(offsetof(Adapter, FirstPrefix) == 176);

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

ULONG ReadSysNumber(const std::string& name, const char* leaf, ULONG fallback) {
    const std::string path = "/sys/class/net/" + name + "/" + leaf;
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return fallback;
    unsigned long v = fallback;
    if (std::fscanf(f, "%lu", &v) != 1) v = fallback;
    std::fclose(f);
    return static_cast<ULONG>(v);
}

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
        for (int bit = addr.prefixLength; bit < total; ++bit)
            bytes[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
        if (fam == AF_INET6) std::memset(addr.network + 24, 0, 4);  // no scope on a prefix
        itf.addresses.push_back(addr);
    }
    freeifaddrs(all);
    return list;
}

size_t Build(const std::vector<Interface>& list, ULONG flags, unsigned char* base, size_t capacity) {
    Arena arena(base, capacity);
    Adapter* prev = nullptr;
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
        if (a == nullptr || name == nullptr || friendly == nullptr || empty == nullptr) continue;
        std::memcpy(name, itf.name.c_str(), itf.name.size() + 1);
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
        a->OperStatus = (itf.flags & IFF_UP) != 0 && (itf.flags & IFF_RUNNING) != 0 ? 1 : 2;
        if (prev != nullptr) prev->Next = a;
        prev = a;
    }
    return arena.used();
}

}  // namespace

ULONG WsGetAdaptersAddresses(ULONG family, ULONG flags, void* buffer, ULONG* size) noexcept {
    if (size == nullptr || (family != 0 && family != kWinInet && family != kWinInet6)) return 87;
    try {
        const std::vector<Interface> list = Collect(family);
        if (list.empty()) return 232;  // ERROR_NO_DATA
        const size_t need = Build(list, flags, nullptr, 0);
        if (buffer == nullptr || *size < need) {
            *size = static_cast<ULONG>(need);
            return 111;
        }
        Build(list, flags, static_cast<unsigned char*>(buffer), *size);
        return 0;
    } catch (...) {
        return 8;
    }
}

ULONG WsNameToIndex(const char* name) noexcept { return ::if_nametoindex(name); }

}  // namespace pal::detail
