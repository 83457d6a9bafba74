/*
 * Gives sockets, files and completion ports one set of records and error numbers for overlapped
 * I/O. A finished request is described either by the arguments of the shared completion routine
 * type (error, byte count, OVERLAPPED pointer) or by an OVERLAPPED_ENTRY, which holds the same
 * three plus a key. The static_asserts pin sizes and offsets, so a changed field stops the build
 * instead of shifting what a host reads.
 */
#pragma once

// Records and codes of overlapped I/O that carry no glibc name: safe beside the system's own socket headers.
// Layouts are those hosts written for the Windows forms expect.

#include <cstddef>
#include <cstdint>

#include "pal/errors.h"
#include "tavrin/types.h"

using WORD = uint16_t;

// The one completion routine of every overlapped call, for sockets and files alike.
using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD bytes, OVERLAPPED* overlapped);
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = LPOVERLAPPED_COMPLETION_ROUTINE;
using WSAOVERLAPPED = OVERLAPPED;

struct OVERLAPPED_ENTRY {
    ULONG_PTR lpCompletionKey;
    OVERLAPPED* lpOverlapped;
    ULONG_PTR Internal;  // the request's status: 0 or the Win32/Winsock error
    // The fields end at byte 28; four bytes of tail padding make the stride 32, which counts
    // because GetQueuedCompletionStatusEx takes an array of these.
    DWORD dwNumberOfBytesTransferred;
};

// Length first and pointer second, the reverse of POSIX iovec, so an array of these must be
// converted entry by entry and not cast.
struct WSABUF {
    ULONG len;
    char* buf;
};

inline constexpr int FD_MAX_EVENTS = 10;
inline constexpr long FD_ACCEPT_BIT = 3;
inline constexpr long FD_CONNECT_BIT = 4;
// The bit numbers serve twice: shifted they are the event masks (1 << 3 = 8, 1 << 4 = 16),
// unshifted they index iErrorCode.
inline constexpr long FD_ACCEPT = 1 << FD_ACCEPT_BIT;
inline constexpr long FD_CONNECT = 1 << FD_CONNECT_BIT;

struct WSANETWORKEVENTS {
    // Fixed at 32 bits: long has 8 bytes on 64-bit Linux and would push iErrorCode from offset 4
    // to 8.
    int32_t lNetworkEvents;
    int32_t iErrorCode[FD_MAX_EVENTS];
};

struct TRANSMIT_FILE_BUFFERS {
    void* Head;
    DWORD HeadLength;
    void* Tail;
    DWORD TailLength;
};

static_assert(sizeof(OVERLAPPED_ENTRY) == 32);
static_assert(sizeof(WSABUF) == 16 && offsetof(WSABUF, buf) == 8);
static_assert(sizeof(WSANETWORKEVENTS) == 44);
static_assert(offsetof(WSANETWORKEVENTS, iErrorCode) + 4 * FD_ACCEPT_BIT == 16);
static_assert(offsetof(WSANETWORKEVENTS, iErrorCode) + 4 * FD_CONNECT_BIT == 20);
static_assert(sizeof(TRANSMIT_FILE_BUFFERS) == 32);

// Win32 codes of the I/O calls.
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
// Linux's ECONNREFUSED is also 111, so a raw errno must not end up where a Win32 code is expected.
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
inline constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr DWORD ERROR_DIRECTORY = 267;

// Winsock codes.
inline constexpr int WSA_IO_PENDING = 997;
inline constexpr int WSA_IO_INCOMPLETE = 996;
inline constexpr int WSA_OPERATION_ABORTED = 995;
inline constexpr int WSA_INVALID_HANDLE = 6;
inline constexpr int WSA_INVALID_PARAMETER = 87;
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
// From here to WSAEHOSTUNREACH the codes are 10000 plus the BSD error number, not the Linux one:
// EAGAIN is 11 on Linux but WSAEWOULDBLOCK is 10035. An errno therefore needs a mapping such as
// pal::WinsockErrorOf, not an addition.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSCALLFAILURE = 10107;  // the catch-all for errno values without a closer match
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
// 11002 and 11003 are also IP_* codes of the ICMP echo calls, so the number means something only
// together with the call that gave it.
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;
