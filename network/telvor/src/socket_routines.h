#pragma once

// Socket routines the raw socket base, the TCP socket, the listener and the UDP socket share.

#include <cstdint>
#include <string_view>

#include "pal/winsock.h"
#include "tavrin/sdk/sock_address.h"
#include "tavrin/types.h"

namespace telvor {

// Binds s to host (an address literal of af; empty is the any address) and port. A nonzero reuse on a
// nonzero port lets other sockets of this user share the port. record receives the bound address, with the
// chosen port when port was 0. 0 or the Winsock error (10049 for a host that is no address of af); failures
// are logged with object's address.
HRESULT BindSockAddress(SOCKET s, uint32_t af, std::string_view host, uint16_t port, uint32_t reuse,
                        vesksdk::SockAddressRecord* record, const void* object) noexcept;

// Rewrites record in place into family af, keeping the port: 127.0.0.1 and ::1 swap, other IPv4 addresses
// become ::ffff:a.b.c.d, and ::ffff:a.b.c.d or ::a.b.c.d become a.b.c.d. 0, or 10047 for an address that
// has no form in af.
HRESULT ConvertSockAddress(vesksdk::SockAddressRecord* record, uint32_t af) noexcept;

// Converts record to af and connects s to it (an IPv4 peer of an IPv6 socket through its mapped address):
// 0, 10035 while the connect is under way, or the Winsock error. An unspecified destination gives 10049
// without a system call.
HRESULT ConnectSockAddress(SOCKET s, uint32_t af, vesksdk::SockAddressRecord* record) noexcept;

// Makes an IPv6 socket dual-stack, so that it reaches IPv4 peers through their mapped addresses. An IPv6
// socket is v6-only from its creation until a bind to the empty host or this call; a socket bound already
// keeps what its bind chose.
void AllowMappedPeers(SOCKET s) noexcept;

// Waits up to ms milliseconds for readSocket to become readable or writeSocket writable (INVALID_SOCKET:
// not watched). 1 readable, 2 writable; 0 on time-out (error 10060); -1 on failure (error the Winsock one,
// also the error of a connect that failed on writeSocket).
int32_t WaitSocketReady(SOCKET readSocket, SOCKET writeSocket, uint32_t ms, int32_t* error) noexcept;

// The interface index of the adapter with a unicast address equal to address (4 or 16 bytes of af); 0 when
// none has it.
uint32_t FindAdapterIndex(uint32_t af, const void* address) noexcept;

// The socket's transmit-file entry, or null.
LPFN_TRANSMITFILE GetTransmitFileFunction(SOCKET s) noexcept;

}  // namespace telvor
