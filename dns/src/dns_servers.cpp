/*
 * Collects the DNS servers the system is configured with, as address texts split by family.
 * DnsServerDefaults asks the adapters first, then the network parameters, and returns the caller's
 * fallback only when both give nothing; the first source with a server wins, and lists are not
 * merged. A failing system call yields an empty list, so an error simply moves on to the next
 * source. No state is kept between calls.
 */
#include "dns_servers.h"

#include <cstring>
#include <string>
#include <vector>

#include "pal/iphlpapi.h"
#include "tavrin/sdk/address_text.h"
#include "tavrin/wire_values.h"

namespace dns {
namespace {

// Offsets in the layer's socket addresses: the IPv4 bytes at 4; the IPv6 bytes at 8 and the scope at 24.
constexpr size_t kInetBytesAt = 4;
constexpr size_t kInet6BytesAt = 8;
constexpr size_t kInet6ScopeAt = 24;
// Least lengths accepted, so that the reads at the offsets above stay inside the address: the IPv6
// scope ends at 24 + 4 = 28.
constexpr int kInetAddressLength = 16;
constexpr int kInet6AddressLength = 28;

bool AllBytesAre(const uint8_t* bytes, size_t n, uint8_t value) noexcept {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != value) return false;
    }
    return true;
}

// The usable text of one server address, empty for one that is skipped.
std::string ServerText(const SOCKET_ADDRESS& address) {
    if (address.lpSockaddr == nullptr) return {};
    const auto* raw = reinterpret_cast<const uint8_t*>(address.lpSockaddr);
    char text[vesksdk::kAddressTextSize] = {};
    if (address.lpSockaddr->sa_family == VESK_AF_INET && address.iSockaddrLength >= kInetAddressLength) {
        const uint8_t* bytes = raw + kInetBytesAt;
        if (AllBytesAre(bytes, 4, 0) || AllBytesAre(bytes, 4, 0xFF)) return {};
        if (vesksdk::FormatAddress(bytes, text, VESK_AF_INET) < 0) return {};
        return text;
    }
    if (address.lpSockaddr->sa_family == VESK_AF_INET6 && address.iSockaddrLength >= kInet6AddressLength) {
        const uint8_t* bytes = raw + kInet6BytesAt;
        if (AllBytesAre(bytes, 16, 0)) return {};
        if (vesksdk::FormatAddress(bytes, text, VESK_AF_INET6) < 0) return {};
        uint32_t scope = 0;
        // Copied bytewise because raw promises no alignment for a uint32_t. Scope 3 on "fe80::1"
        // gives "fe80::1%3"; scope 0 adds nothing.
        std::memcpy(&scope, raw + kInet6ScopeAt, sizeof scope);
        std::string out = text;
        if (scope != 0) out += "%" + std::to_string(scope);
        return out;
    }
    return {};
}

DnsServerLists FromAdapters() {
    DnsServerLists lists;
    ULONG size = 0;
    // Without a buffer the call can only report the size it needs, so ERROR_BUFFER_OVERFLOW is the
    // expected result here.
    if (GetAdaptersAddresses(0, 0, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0)
        return lists;
    // 64-bit elements align the buffer for the structures placed in it. The size is rounded up: 20
    // bytes take (20 + 7) / 8 = 3 elements. The list's pointers lead into this buffer, so it must
    // outlive the walk.
    std::vector<uint64_t> buffer((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (GetAdaptersAddresses(0, 0, nullptr, first, &size) != 0) return lists;
    size_t taken = 0;
    // taken counts both families together, and both loops test it, so one adapter with many
    // servers cannot pass the limit.
    for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr && taken < kMaxDefaultServers; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp) continue;
        for (const IP_ADAPTER_DNS_SERVER_ADDRESS* d = a->FirstDnsServerAddress;
             d != nullptr && taken < kMaxDefaultServers; d = d->Next) {
            std::string text = ServerText(d->Address);
            if (text.empty()) continue;
            const bool inet6 = d->Address.lpSockaddr->sa_family == VESK_AF_INET6;
            (inet6 ? lists.inet6 : lists.inet).push_back(std::move(text));
            ++taken;
        }
    }
    return lists;
}

DnsServerLists FromNetworkParams() {
    DnsServerLists lists;
    ULONG size = 0;
    if (GetNetworkParams(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return lists;
    std::vector<uint64_t> buffer((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    auto* info = reinterpret_cast<FIXED_INFO*>(buffer.data());
    if (GetNetworkParams(info, &size) != 0) return lists;
    for (const IP_ADDR_STRING* s = &info->DnsServerList; s != nullptr; s = s->Next) {
        // strnlen stops at the array's end should the text lack a terminator. An empty entry has
        // neither "." nor ":" and is skipped below.
        const std::string text(s->IpAddress, strnlen(s->IpAddress, sizeof s->IpAddress));
        if (text.find('.') != std::string::npos && IsServerLiteral(text, VESK_AF_INET) && text != "0.0.0.0" &&
            text != "255.255.255.255") {
            lists.inet.push_back(text);
        } else if (text.find(':') != std::string::npos && IsServerLiteral(text, VESK_AF_INET6)) {
            lists.inet6.push_back(text);
        }
    }
    return lists;
}

}  // namespace

DnsServerLists DnsServerDefaults(const DnsServerLists& fallback) {
    DnsServerLists lists = FromAdapters();
    if (!lists.empty()) return lists;
    lists = FromNetworkParams();
    if (!lists.empty()) return lists;
    return fallback;
}

}  // namespace dns
