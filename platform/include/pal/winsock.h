#pragma once

// The Winsock subset of the layer. Families stay 2 (IPv4) and 23 (IPv6) in every record and argument.
//
// Never include this beside <sys/socket.h>, <netinet/in.h>, <netdb.h> or <poll.h>: their macros (AF_INET6,
// SOL_SOCKET, SO_*, ...) carry other values, and their functions share these names. fd_set and timeval, which
// glibc declares in every translation unit, are pal::fd_set and pal::timeval here; FD_SET and its kin work on
// pal::fd_set.
//
// SOCKET values are handles of the layer's table: a closed or made-up value gives WSAENOTSOCK, never another
// socket. CloseHandle of a socket is closesocket.

#include "pal/export.h"
#include "pal/io_types.h"
#include "pal/ioport.h"
#include "tavrin/types.h"

using WSAEVENT = HANDLE;
using ADDRESS_FAMILY = uint16_t;

inline constexpr int SOCKET_ERROR = -1;
inline constexpr WSAEVENT WSA_INVALID_EVENT = nullptr;

inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_INET = 2;
inline constexpr int AF_IPX = 6;
inline constexpr int AF_INET6 = 23;
inline constexpr int PF_INET = AF_INET;
inline constexpr int PF_INET6 = AF_INET6;

inline constexpr int SOCK_STREAM = 1;
inline constexpr int SOCK_DGRAM = 2;
inline constexpr int SOCK_RAW = 3;

inline constexpr int IPPROTO_IP = 0;
inline constexpr int IPPROTO_ICMP = 1;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int IPPROTO_UDP = 17;
inline constexpr int IPPROTO_IPV6 = 41;

inline constexpr int SOL_SOCKET = 0xFFFF;
inline constexpr int SO_REUSEADDR = 0x0004;
inline constexpr int SO_KEEPALIVE = 0x0008;
inline constexpr int SO_BROADCAST = 0x0020;
inline constexpr int SO_LINGER = 0x0080;
inline constexpr int SO_SNDBUF = 0x1001;
inline constexpr int SO_RCVBUF = 0x1002;
inline constexpr int SO_SNDTIMEO = 0x1005;
inline constexpr int SO_RCVTIMEO = 0x1006;
inline constexpr int SO_ERROR = 0x1007;
inline constexpr int SO_TYPE = 0x1008;
inline constexpr int IP_TTL = 4;
inline constexpr int IP_MULTICAST_TTL = 10;
inline constexpr int IP_MULTICAST_LOOP = 11;
inline constexpr int IP_ADD_MEMBERSHIP = 12;
inline constexpr int IP_DROP_MEMBERSHIP = 13;
inline constexpr int IPV6_UNICAST_HOPS = 4;
inline constexpr int IPV6_MULTICAST_HOPS = 10;
inline constexpr int IPV6_MULTICAST_LOOP = 11;
inline constexpr int IPV6_ADD_MEMBERSHIP = 12;
inline constexpr int IPV6_JOIN_GROUP = 12;
inline constexpr int IPV6_DROP_MEMBERSHIP = 13;
inline constexpr int IPV6_LEAVE_GROUP = 13;
inline constexpr int IPV6_V6ONLY = 27;
inline constexpr int TCP_NODELAY = 1;

inline constexpr long FIONBIO = static_cast<long>(0x8004667Eu);
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;
inline constexpr int SOMAXCONN = 0x7FFFFFFF;
inline constexpr uint32_t INADDR_ANY = 0;
inline constexpr uint32_t INADDR_LOOPBACK = 0x7F000001;

inline constexpr int AI_PASSIVE = 0x01;
inline constexpr int AI_CANONNAME = 0x02;
inline constexpr int AI_NUMERICHOST = 0x04;

inline constexpr DWORD SIO_GET_EXTENSION_FUNCTION_POINTER = 0xC8000006u;
inline constexpr GUID WSAID_TRANSMITFILE = {
    0xB5367DF0, 0xCBAC, 0x11CF, {0x95, 0xCA, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};

struct in_addr {
    uint32_t s_addr;  // network order
};

struct in6_addr {
    union {
        uint8_t Byte[16];
        uint16_t Word[8];
    } u;
};

struct sockaddr {
    ADDRESS_FAMILY sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    ADDRESS_FAMILY sin_family;
    uint16_t sin_port;  // network order
    in_addr sin_addr;
    char sin_zero[8];
};

struct sockaddr_in6 {
    ADDRESS_FAMILY sin6_family;
    uint16_t sin6_port;
    uint32_t sin6_flowinfo;
    in6_addr sin6_addr;
    uint32_t sin6_scope_id;
};

struct sockaddr_storage {
    ADDRESS_FAMILY ss_family;
    char ss_pad[126];
};

#undef POLLRDNORM
#undef POLLRDBAND
#undef POLLIN
#undef POLLPRI
#undef POLLWRNORM
#undef POLLOUT
#undef POLLWRBAND
#undef POLLERR
#undef POLLHUP
#undef POLLNVAL
inline constexpr short POLLRDNORM = 0x0100;
inline constexpr short POLLRDBAND = 0x0200;
inline constexpr short POLLIN = POLLRDNORM | POLLRDBAND;
inline constexpr short POLLPRI = 0x0400;
inline constexpr short POLLWRNORM = 0x0010;
inline constexpr short POLLOUT = POLLWRNORM;
inline constexpr short POLLWRBAND = 0x0020;
inline constexpr short POLLERR = 0x0001;
inline constexpr short POLLHUP = 0x0002;
inline constexpr short POLLNVAL = 0x0004;

struct WSAPOLLFD {
    SOCKET fd;
    short events;
    short revents;
};

struct linger {
    uint16_t l_onoff;
    uint16_t l_linger;
};

struct ip_mreq {
    in_addr imr_multiaddr;
    in_addr imr_interface;
};

struct ipv6_mreq {
    in6_addr ipv6mr_multiaddr;
    ULONG ipv6mr_interface;
};

// ADDRINFOA, in the Windows field order (the name before the address).
struct addrinfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    char* ai_canonname;
    sockaddr* ai_addr;
    addrinfo* ai_next;
};

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    uint16_t iMaxSockets;
    uint16_t iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[257];
    char szSystemStatus[129];
};

using SOCKADDR = sockaddr;
using SOCKADDR_IN = sockaddr_in;
using SOCKADDR_IN6 = sockaddr_in6;
using SOCKADDR_STORAGE = sockaddr_storage;
using PSOCKADDR = sockaddr*;
using LPSOCKADDR = sockaddr*;
using IN_ADDR = in_addr;
using IN6_ADDR = in6_addr;
using LINGER = linger;
using ADDRINFOA = addrinfo;
using PADDRINFOA = addrinfo*;
using LPWSADATA = WSADATA*;
using LPWSABUF = WSABUF*;

namespace pal {

inline constexpr uint32_t kFdSetSize = 64;

struct fd_set {
    uint32_t fd_count;
    SOCKET fd_array[kFdSetSize];
};

struct timeval {
    LONG tv_sec;
    LONG tv_usec;
};

inline void FdClear(SOCKET s, fd_set* set) noexcept {
    for (uint32_t i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) {
            set->fd_array[i] = set->fd_array[--set->fd_count];
            return;
        }
    }
}

inline void FdSet(SOCKET s, fd_set* set) noexcept {
    for (uint32_t i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) return;
    }
    if (set->fd_count < kFdSetSize) set->fd_array[set->fd_count++] = s;
}

PAL_API int FdIsSet(SOCKET s, fd_set* set) noexcept;

}  // namespace pal

using TIMEVAL = pal::timeval;

#undef FD_SETSIZE
#undef FD_CLR
#undef FD_SET
#undef FD_ZERO
#undef FD_ISSET
#define FD_SETSIZE 64
#define FD_CLR(s, set) ::pal::FdClear((s), (set))
#define FD_SET(s, set) ::pal::FdSet((s), (set))
#define FD_ZERO(set) ((set)->fd_count = 0)
#define FD_ISSET(s, set) ::pal::FdIsSet((s), (set))

using LPFN_TRANSMITFILE = BOOL (*)(SOCKET s, HANDLE file, DWORD bytesToWrite, DWORD bytesPerSend,
                                   OVERLAPPED* overlapped, TRANSMIT_FILE_BUFFERS* buffers, DWORD flags);

static_assert(sizeof(sockaddr) == 16 && sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28);
static_assert(sizeof(in6_addr) == 16 && sizeof(ipv6_mreq) == 20 && sizeof(ip_mreq) == 8);
static_assert(sizeof(addrinfo) == 48 && offsetof(addrinfo, ai_canonname) == 24 &&
              offsetof(addrinfo, ai_addr) == 32);
static_assert(sizeof(pal::fd_set) == 520 && offsetof(pal::fd_set, fd_array) == 8);
static_assert(sizeof(WSAPOLLFD) == 16 && offsetof(WSAPOLLFD, revents) == 10);

// Functions whose names the C library also has keep C++ linkage, so they never take the place of the
// system's.
PAL_API int WSAStartup(WORD version, WSADATA* data) noexcept;
PAL_API int WSACleanup() noexcept;
PAL_API int WSAGetLastError() noexcept;
PAL_API void WSASetLastError(int error) noexcept;

PAL_API SOCKET socket(int af, int type, int protocol) noexcept;
PAL_API int closesocket(SOCKET s) noexcept;
// The argument is 32 bits wide, as on Windows (glibc's u_long is not).
PAL_API int ioctlsocket(SOCKET s, long command, ULONG* argument) noexcept;
PAL_API int bind(SOCKET s, const sockaddr* name, int length) noexcept;
PAL_API int connect(SOCKET s, const sockaddr* name, int length) noexcept;
PAL_API int listen(SOCKET s, int backlog) noexcept;
PAL_API SOCKET accept(SOCKET s, sockaddr* address, int* length) noexcept;
PAL_API int getsockname(SOCKET s, sockaddr* name, int* length) noexcept;
PAL_API int getsockopt(SOCKET s, int level, int name, char* value, int* length) noexcept;
PAL_API int setsockopt(SOCKET s, int level, int name, const char* value, int length) noexcept;
PAL_API int shutdown(SOCKET s, int how) noexcept;
// Up to 64 sockets a set; a failed connect shows in the except set only, never as writable.
PAL_API int select(int nfds, pal::fd_set* readfds, pal::fd_set* writefds, pal::fd_set* exceptfds,
                   const pal::timeval* timeout) noexcept;

// Any number of sockets; events POLLRDNORM, POLLRDBAND and POLLWRNORM (others: WSAEINVAL). A failed connect
// shows as POLLWRNORM|POLLERR|POLLHUP, an unknown socket as POLLNVAL. timeout < 0 waits without limit.
PAL_API int WSAPoll(WSAPOLLFD* fds, ULONG count, int timeout) noexcept;

PAL_API int WSARecv(SOCKET s, WSABUF* buffers, DWORD count, DWORD* received, DWORD* flags,
                    OVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) noexcept;
PAL_API int WSASend(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags, OVERLAPPED* overlapped,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) noexcept;
PAL_API int WSARecvFrom(SOCKET s, WSABUF* buffers, DWORD count, DWORD* received, DWORD* flags, sockaddr* from,
                        int* fromLength, OVERLAPPED* overlapped,
                        LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) noexcept;
PAL_API int WSASendTo(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags, const sockaddr* to,
                      int toLength, OVERLAPPED* overlapped,
                      LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) noexcept;
// The non-waiting form only (wait TRUE gives 87).
PAL_API BOOL WSAGetOverlappedResult(SOCKET s, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait,
                                    DWORD* flags) noexcept;

// FD_ACCEPT and FD_CONNECT only (other events: WSAEOPNOTSUPP).
PAL_API WSAEVENT WSACreateEvent() noexcept;
PAL_API BOOL WSASetEvent(WSAEVENT event) noexcept;
PAL_API BOOL WSAResetEvent(WSAEVENT event) noexcept;
PAL_API BOOL WSACloseEvent(WSAEVENT event) noexcept;
PAL_API int WSAEventSelect(SOCKET s, WSAEVENT event, long events) noexcept;
PAL_API int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* events) noexcept;

// SIO_GET_EXTENSION_FUNCTION_POINTER with WSAID_TRANSMITFILE only.
PAL_API int WSAIoctl(SOCKET s, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
                     DWORD* returned, OVERLAPPED* overlapped,
                     LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) noexcept;
// Flags 0 only; file null sends head and tail alone; count 0 sends the file from ov's offset to its end.
PAL_API BOOL TransmitFile(SOCKET s, HANDLE file, DWORD bytesToWrite, DWORD bytesPerSend,
                          OVERLAPPED* overlapped, TRANSMIT_FILE_BUFFERS* buffers, DWORD flags) noexcept;

// Family 23 stands for IPv6 in hints and results; one record per address. The result is also the thread's
// WSAGetLastError.
PAL_API int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                        addrinfo** result) noexcept;
PAL_API void freeaddrinfo(addrinfo* list) noexcept;

inline uint16_t htons(uint16_t value) noexcept { return __builtin_bswap16(value); }
inline uint16_t ntohs(uint16_t value) noexcept { return __builtin_bswap16(value); }
inline uint32_t htonl(uint32_t value) noexcept { return __builtin_bswap32(value); }
inline uint32_t ntohl(uint32_t value) noexcept { return __builtin_bswap32(value); }
