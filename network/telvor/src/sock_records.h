#pragma once

// Address records of the sockets: the local address GetSockAddress reports, and the record a bind reports
// through its operation.

#include <cstdint>

#include "pal/winsock.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/sock_address.h"

namespace telvor {

// getsockname of s in a record of family; pPort, pAddr (the raw address) and pHost (its text) receive what
// they are given for. 0 or the Winsock error.
HRESULT GetLocalSockAddress(SOCKET s, uint32_t family, IStringSetter* pHost, void* pAddr,
                            uint16_t* pPort) noexcept;

// Stamps op (when given) as a bind and returns its current peer record, which receives the bound address;
// local without op or when op has none.
vesksdk::SockAddressRecord* BindRecordOf(IVeskIoOperation* op, vesksdk::SockAddressRecord* local) noexcept;

}  // namespace telvor
