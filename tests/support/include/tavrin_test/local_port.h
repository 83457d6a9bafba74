#pragma once

// The local port of a plain socket of either family, for tests that match a peer's port with a record's.

#include <cstdint>

#include "pal/winsock.h"
#include "tavrin/sdk/sock_address.h"
#include "tavrin/wire_values.h"

namespace tavrin_test {

// The port s is bound to; 0 when it is not bound or not a socket.
inline uint16_t LocalPort(SOCKET s) {
    vesksdk::SockAddressRecord record{};
    int length = static_cast<int>(sizeof(record.address));
    if (getsockname(s, reinterpret_cast<sockaddr*>(&record.address), &length) != 0) return 0;
    record.family = record.address.v4.sin_family == AF_INET6 ? VESK_AF_INET6 : VESK_AF_INET;
    uint16_t port = 0;
    vesksdk::GetAddressPort(&record, &port);
    return port;
}

}  // namespace tavrin_test
