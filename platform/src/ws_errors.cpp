// The one errno -> Winsock table and the getaddrinfo -> Winsock table.

#include <netdb.h>

#include <cerrno>

#include "io_internal.h"

namespace pal::detail {

// Works from its two arguments alone, so a caller must read errno before another call can change
// it. shutSend matters for EPIPE only: true gives WSAESHUTDOWN, false WSAECONNRESET. There is no
// case for 0, which would come back as WSASYSCALLFAILURE; that is why the callers that read
// SO_ERROR test for 0 first.
int WsaFromErrno(int err, bool shutSend) noexcept {
    switch (err) {
        // EWOULDBLOCK needs no label of its own: on Linux it has the same value as EAGAIN, and a
        // second label would not compile. EINPROGRESS joins it because Winsock reports a connect
        // that has just started on a non-blocking socket as WSAEWOULDBLOCK.
        case EAGAIN:
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        case EALREADY:
            return WSAEALREADY;
        case ENOTSOCK:
        case EBADF:
            return WSAENOTSOCK;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case ENOPROTOOPT:
            return WSAENOPROTOOPT;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNRESET:
            return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        case EINTR:
            return WSAEINTR;
        // A cancelled request carries the overlapped I/O status, not a socket error.
        case ECANCELED:
            return WSA_OPERATION_ABORTED;
        case EPIPE:
            // Our own SD_SEND closed the direction; otherwise the peer went away.
            return shutSend ? WSAESHUTDOWN : WSAECONNRESET;
        case EFAULT:
            return WSAEFAULT;
        case EOPNOTSUPP:
            return WSAEOPNOTSUPP;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT:
            return WSAESOCKTNOSUPPORT;
        case EPROTOTYPE:
            return WSAEPROTOTYPE;
        case EDESTADDRREQ:
            return WSAEDESTADDRREQ;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETRESET:
            return WSAENETRESET;
        case EHOSTDOWN:
            return WSAEHOSTDOWN;
        case ESHUTDOWN:
            return WSAESHUTDOWN;
        default:
            // A system call failed in a way Winsock has no closer word for.
            return WSASYSCALLFAILURE;
    }
}

// Maps a getaddrinfo result; unlike WsaFromErrno it accepts 0 and returns it as success. err is
// the errno saved right after the call and is looked at for EAI_SYSTEM alone.
int WsaFromEai(int eai, int err) noexcept {
    switch (eai) {
        case 0:
            return 0;
        case EAI_NONAME:
            return WSAHOST_NOT_FOUND;
        case EAI_AGAIN:
            return WSATRY_AGAIN;
        case EAI_FAIL:
            return WSANO_RECOVERY;
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
            return WSANO_DATA;
        case EAI_FAMILY:
            return WSAEAFNOSUPPORT;
        case EAI_SOCKTYPE:
            return WSAESOCKTNOSUPPORT;
        case EAI_SERVICE:
            return WSATYPE_NOT_FOUND;
        case EAI_MEMORY:
            return WSA_NOT_ENOUGH_MEMORY;
        // Here the resolver code only says that a system call failed, and errno holds the cause:
        // EMFILE, for example, ends up as WSAEMFILE.
        case EAI_SYSTEM:
            return WsaFromErrno(err);
        default:
            return WSANO_RECOVERY;
    }
}

}  // namespace pal::detail
