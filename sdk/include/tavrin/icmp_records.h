#pragma once

// ICMP echo: the reply records the platform layer writes into the caller's reply buffer (64-bit layouts),
// the echo status codes, and the form of the routine that reports a finished echo. No system header is
// needed, so both the layer's system-facing sources and the plug-ins can include it.

#include <cstddef>
#include <cstdint>

#include "tavrin/types.h"

using IPAddr = uint32_t;  // an IPv4 address in network order

// The request's IP options; only Ttl is read, byte-wise, so the record may sit anywhere in a buffer.
struct IP_OPTION_INFORMATION {
    uint8_t Ttl;
    uint8_t Tos;
    uint8_t Flags;
    uint8_t OptionsSize;
    uint8_t* OptionsData;
};

struct ICMP_ECHO_REPLY {
    IPAddr Address;       // the replying node (the destination, or the router that reported an error)
    ULONG Status;         // one of the IP_* codes below
    ULONG RoundTripTime;  // milliseconds
    uint16_t DataSize;    // echoed bytes copied behind the record
    uint16_t Reserved;
    void* Data;
    IP_OPTION_INFORMATION Options;  // Options.Ttl is the reply's time to live
};

#pragma pack(push, 1)
struct IPV6_ADDRESS_EX {
    uint16_t sin6_port;
    ULONG sin6_flowinfo;
    uint16_t sin6_addr[8];  // network order, as on the wire
    ULONG sin6_scope_id;
};
#pragma pack(pop)

struct ICMPV6_ECHO_REPLY {
    IPV6_ADDRESS_EX Address;
    ULONG Status;
    UINT RoundTripTime;  // milliseconds
};

static_assert(sizeof(IP_OPTION_INFORMATION) == 16 && offsetof(IP_OPTION_INFORMATION, OptionsData) == 8);
static_assert(offsetof(ICMP_ECHO_REPLY, Status) == 4 && offsetof(ICMP_ECHO_REPLY, RoundTripTime) == 8);
static_assert(offsetof(ICMP_ECHO_REPLY, DataSize) == 12 && offsetof(ICMP_ECHO_REPLY, Data) == 16);
static_assert(offsetof(ICMP_ECHO_REPLY, Options) == 24 && sizeof(ICMP_ECHO_REPLY) == 40);
static_assert(sizeof(IPV6_ADDRESS_EX) == 26 && offsetof(IPV6_ADDRESS_EX, sin6_addr) == 6);
static_assert(offsetof(ICMPV6_ECHO_REPLY, Status) == 28 && offsetof(ICMPV6_ECHO_REPLY, RoundTripTime) == 32);
static_assert(sizeof(ICMPV6_ECHO_REPLY) == 36);

// Echo status codes (the Status of a reply record, or the last error of a send that failed at once).
inline constexpr ULONG IP_SUCCESS = 0;
inline constexpr ULONG IP_BUF_TOO_SMALL = 11001;
inline constexpr ULONG IP_DEST_NET_UNREACHABLE = 11002;
inline constexpr ULONG IP_DEST_HOST_UNREACHABLE = 11003;
inline constexpr ULONG IP_DEST_PROT_UNREACHABLE = 11004;
inline constexpr ULONG IP_DEST_PORT_UNREACHABLE = 11005;
inline constexpr ULONG IP_PACKET_TOO_BIG = 11009;
inline constexpr ULONG IP_REQ_TIMED_OUT = 11010;
inline constexpr ULONG IP_TTL_EXPIRED_TRANSIT = 11013;
inline constexpr ULONG IP_TTL_EXPIRED_REASSEM = 11014;
inline constexpr ULONG IP_PARAM_PROBLEM = 11015;
inline constexpr ULONG IP_BAD_DESTINATION = 11018;
inline constexpr ULONG IP_GENERAL_FAILURE = 11050;

// What the routine of a finished echo receives besides its context: Status 0 when the reply record was
// written (a timed-out or failed echo too, with its code in the record), STATUS_CANCELLED when the echo was
// cancelled and the buffer left untouched; Information is the number of bytes written into the buffer.
struct IO_STATUS_BLOCK {
    int32_t Status;
    ULONG_PTR Information;
};
inline constexpr int32_t STATUS_CANCELLED = static_cast<int32_t>(0xC0000120u);

using PIO_APC_ROUTINE = void (*)(void* ApcContext, IO_STATUS_BLOCK* IoStatusBlock, ULONG Reserved);
