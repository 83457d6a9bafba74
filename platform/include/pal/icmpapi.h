#pragma once

// ICMP echo (ping) for IPv4 and IPv6. Reached like the rest of IP Helper: GetProcAddress on
// GetModuleHandleA("IPHlpApi.dll") finds these five calls.
//
// A handle owns one ICMP socket: an unprivileged ping socket where net.ipv4.ping_group_range admits the
// caller's group, else a raw socket (which needs CAP_NET_RAW); with neither, INVALID_HANDLE_VALUE and last
// error 5. Echoes are asynchronous only: the routine runs as an APC on the thread that started the echo,
// once per echo, in one of its alertable waits. The forms not used (an event, no routine, a source address
// other than all-zero) answer 87.

#include "pal/export.h"
#include "pal/io_types.h"
#include "pal/winsock.h"
#include "tavrin/icmp_records.h"
#include "tavrin/types.h"

extern "C" {
PAL_API HANDLE IcmpCreateFile() noexcept;
PAL_API HANDLE Icmp6CreateFile() noexcept;
// Pending echoes end with STATUS_CANCELLED; their buffers are not written after the call returns.
PAL_API BOOL IcmpCloseHandle(HANDLE icmpHandle) noexcept;

// 0 with last error 997 while the echo is under way; 0 with an IP_* code (11002, 11003, 11009, 11018) or a
// Win32 error when it fails at once, and then no routine runs. The reply record and the echoed data go into
// the reply buffer, which must hold the record plus requestSize bytes. options may be misaligned: only its
// Ttl byte is read (0 = the system's default). CancelIoEx(handle, apcContext) cancels one echo.
PAL_API DWORD IcmpSendEcho2(HANDLE icmpHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, void* apcContext,
                            IPAddr destination, void* requestData, WORD requestSize,
                            IP_OPTION_INFORMATION* options, void* replyBuffer, DWORD replySize,
                            DWORD timeout) noexcept;
PAL_API DWORD Icmp6SendEcho2(HANDLE icmpHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, void* apcContext,
                             sockaddr_in6* source, sockaddr_in6* destination, void* requestData,
                             WORD requestSize, IP_OPTION_INFORMATION* options, void* replyBuffer,
                             DWORD replySize, DWORD timeout) noexcept;
}
