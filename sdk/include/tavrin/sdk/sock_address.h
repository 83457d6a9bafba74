#pragma once

// The 64-byte address record of network operations: every peer, local and bind address of the socket
// plug-in, and the layout the core reads byte 60 of.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pal/winsock.h"

namespace vesksdk {

inline constexpr uint32_t kFamilyInet = 2;
inline constexpr uint32_t kFamilyIpx = 6;
inline constexpr uint32_t kFamilyInet6 = 23;

// The IPX socket address (no platform socket exists for it; the layout stays for records and texts).
struct SockAddrIpx {
    uint16_t sa_family;
    uint8_t sa_netnum[4];
    uint8_t sa_nodenum[6];
    uint16_t sa_socket;  // network order
};

struct SockAddressRecord {
    uint32_t family;  // 2, 6 or 23; 0 = not set
    int32_t length;   // of the socket address: 16, 14 or 28
    union {
        sockaddr_in v4;
        sockaddr_in6 v6;
        SockAddrIpx ipx;
        uint8_t raw[52];
    } address;
    uint32_t count;  // further records of a datagram write
};

static_assert(sizeof(SockAddrIpx) == 14);
static_assert(sizeof(SockAddressRecord) == 64);
static_assert(offsetof(SockAddressRecord, family) == 0 && offsetof(SockAddressRecord, length) == 4);
static_assert(offsetof(SockAddressRecord, address.v4.sin_family) == 8 &&
              offsetof(SockAddressRecord, address.v4.sin_port) == 10 &&
              offsetof(SockAddressRecord, address.v4.sin_addr) == 12);
static_assert(offsetof(SockAddressRecord, address.ipx.sa_netnum) == 10 &&
              offsetof(SockAddressRecord, address.ipx.sa_nodenum) == 14 &&
              offsetof(SockAddressRecord, address.ipx.sa_socket) == 20);
static_assert(offsetof(SockAddressRecord, address.v6.sin6_flowinfo) == 12 &&
              offsetof(SockAddressRecord, address.v6.sin6_addr) == 16 &&
              offsetof(SockAddressRecord, address.v6.sin6_scope_id) == 32);
static_assert(offsetof(SockAddressRecord, count) == 60);

// 4, 10 or 16; 0 for another family.
uint32_t RawAddressLength(uint32_t af) noexcept;

// Stores af, its socket-address length and the family field; clear zeroes bytes 8-63 first (the count too).
// Another af stores the family only and returns false.
bool SetAddressFamily(SockAddressRecord* record, uint32_t af, bool clear) noexcept;
// port in host order; false for a record of another family.
bool SetAddressPort(SockAddressRecord* record, uint16_t port) noexcept;
bool GetAddressPort(const SockAddressRecord* record, uint16_t* port) noexcept;
bool CopyRawAddress(const SockAddressRecord* record, void* dst) noexcept;
bool SetRawAddress(SockAddressRecord* record, const void* src) noexcept;
// With detect the family is chosen from the text (the port is kept). A text that is no address of the
// family leaves the address all zero and returns false.
bool SetAddressText(SockAddressRecord* record, std::string_view text, bool detect) noexcept;
// The address without port; empty for an any or broadcast IPv4 address and for the unspecified IPv6 one.
bool GetAddressText(const SockAddressRecord* record, std::string* out);
// The text with ":" and the port ("[v6]:port"); empty for another family.
std::string FormatSockAddress(const SockAddressRecord* record, bool withPort);
// True when the raw address of the record's family is all zero (the unspecified destination).
bool IsUnspecifiedAddress(const SockAddressRecord* record) noexcept;

}  // namespace vesksdk
