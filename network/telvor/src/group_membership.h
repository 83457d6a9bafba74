#pragma once

// Multicast membership of a datagram socket: the requests handed to the kernel are built only from texts
// that parse, on zeroed records.

#include <cstdint>
#include <string_view>

#include "pal/winsock.h"
#include "tavrin/types.h"

namespace telvor {

// Joins (add) or leaves group mhost on the interface with address ihost (empty: the default one). 0, the
// Winsock error, or E_INVALIDARG for a group, or a non-empty interface, that is no address of af (nothing is
// set then).
HRESULT ChangeGroupMembership(SOCKET s, uint32_t af, std::string_view ihost, std::string_view mhost,
                              bool add) noexcept;

// Multicast hop limit and loop-back of a socket of family af (2, or 23); nothing for IPX (6). 0 or the
// first Winsock error.
HRESULT SetMulticastOptions(SOCKET s, uint32_t af, uint32_t ttl, uint32_t loop) noexcept;

}  // namespace telvor
