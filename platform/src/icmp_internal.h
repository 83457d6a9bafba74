#pragma once

// ICMP echo: the system-facing half behind the IP Helper entry points (icmp_api.cpp).

#include "pal_internal.h"
#include "tavrin/icmp_records.h"

namespace pal::detail {

// A handle over a ping socket (or a raw one where ping sockets are refused); INVALID_HANDLE_VALUE with the
// last error set when neither can be had.
HANDLE IcmpOpen(bool v6) noexcept;
// FALSE with 6 when h names no ICMP handle.
BOOL IcmpClose(HANDLE h) noexcept;

struct EchoRequest {
    HANDLE handle;
    bool v6;
    HANDLE event;
    PIO_APC_ROUTINE routine;
    void* context;
    unsigned char destination[16];  // 4 bytes for IPv4
    uint32_t scope;
    const void* source;  // the IPv6 source record (28 bytes) or null
    const void* data;
    uint16_t size;
    const void* options;  // may be misaligned: only its first byte (Ttl) is read
    void* reply;
    DWORD replySize;
    DWORD timeout;
};

// ERROR_IO_PENDING when the echo is under way (its routine will run once), else the error of a start that
// failed at once (no routine runs).
DWORD IcmpStartEcho(const EchoRequest& r) noexcept;

}  // namespace pal::detail
