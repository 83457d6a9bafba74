// The Winsock entry points: argument checks, the thread's error, and a forward to the engine.

#include <cstring>

#include "pal/handles.h"
#include "pal/iphlpapi.h"
#include "pal/winsock.h"
#include "ws_internal.h"

using namespace pal::detail;

// Turns the Winsock calls into calls on the engine's Ws functions, which mostly return 0 or an
// error code. Calls that act on a socket first look up its object and hold a reference while they
// work. Result and BoolResult then store the error for the thread and give the return value the
// caller expects. The four send and receive calls meet in Transfer, which either runs at once or
// issues a request bound to the OVERLAPPED. WSAGetOverlappedResult later reads the outcome from
// that same OVERLAPPED.
static_assert(sizeof(AddrInfoRecord) == sizeof(addrinfo));
// getaddrinfo and freeaddrinfo cast between the two types without copying, so a field at another
// offset would be read as the wrong pointer.
static_assert(offsetof(AddrInfoRecord, ai_canonname) == offsetof(addrinfo, ai_canonname));
static_assert(offsetof(AddrInfoRecord, ai_addr) == offsetof(addrinfo, ai_addr));
static_assert(offsetof(AddrInfoRecord, ai_next) == offsetof(addrinfo, ai_next));

namespace {

// 0 -> 0; an error -> SOCKET_ERROR with the thread's error set.
int Result(int err) noexcept {
    if (err == 0) return 0;
    SetWsaError(err);
    return SOCKET_ERROR;
}

// For calls that report success as 1 and failure as 0, the reverse of Result's zero for success.
BOOL BoolResult(int err) noexcept {
    if (err == 0) return 1;
    SetWsaError(err);
    return 0;
}

// Without an OVERLAPPED the transfer is done before returning and the completion routine is not
// used. With one, a request is filled and handed to Issue.
int Transfer(SOCKET s, ReqOp op, WSABUF* buffers, DWORD count, DWORD* bytes, DWORD* flags, void* from,
             int* fromLength, const void* to, int toLength, OVERLAPPED* ov,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    // No error is set here or at the other lookups, so LookupSocket itself has to leave the reason
    // in the thread's error.
    if (!sock) return SOCKET_ERROR;
    if (flags != nullptr && (op == ReqOp::Recv || op == ReqOp::RecvFrom)) *flags = 0;
    if (ov == nullptr) {
        const bool receiving = op == ReqOp::Recv || op == ReqOp::RecvFrom;
        return Result(receiving ? WsRecvNow(*sock, buffers, count, bytes, from, fromLength)
                                : WsSendNow(*sock, buffers, count, bytes, to, toLength));
    }
    Request* r = sock->NewRequest();
    if (r == nullptr) return Result(WSAENOBUFS);
    r->op = op;
    int err = WsSetBuffers(r, buffers, count);
    // Buffers and destination are set before Issue, so a bad argument fails the call itself and
    // never becomes a completion.
    if (err == 0 && op == ReqOp::SendTo) err = WsSetDestination(*sock, r, to, toLength);
    if (err != 0) {
        // The request has not been issued yet, so it must be given back here. Once Issue is
        // called, this function no longer touches it.
        sock->FreeRequest(r);
        return Result(err);
    }
    // These are the caller's own pointers, so for an overlapped receive the address buffer and its
    // length must stay valid until completion.
    r->from = from;
    r->fromLen = fromLength;
    return Result(sock->Issue(r, ov, routine, bytes));
}

}  // namespace

namespace pal {

// The set is a counted array of sockets, not a bitmap, so membership is a linear search. The set
// must not be null.
int FdIsSet(SOCKET s, fd_set* set) noexcept {
    for (uint32_t i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) return 1;
    }
    return 0;
}

}  // namespace pal

// Any requested version is accepted and echoed back. Nothing is initialised, so WSACleanup has
// nothing to undo and the calls need not balance.
int WSAStartup(WORD version, WSADATA* data) noexcept {
    if (data != nullptr) {
        std::memset(data, 0, sizeof *data);
        data->wVersion = version;
        data->wHighVersion = 0x0202;
        std::strcpy(data->szDescription, "tavrin-pal sockets");
        std::strcpy(data->szSystemStatus, "Running");
    }
    return 0;
}

int WSACleanup() noexcept { return 0; }

// Socket errors are read from the same place as GetLastError, so read them before another call
// replaces the value.
int WSAGetLastError() noexcept { return static_cast<int>(GetLastError()); }

void WSASetLastError(int error) noexcept { SetWsaError(error); }

SOCKET socket(int af, int type, int protocol) noexcept {
    SOCKET s = INVALID_SOCKET;
    if (const int err = WsSocket(af, type, protocol, &s); err != 0) {
        SetWsaError(err);
        return INVALID_SOCKET;
    }
    return s;
}

int closesocket(SOCKET s) noexcept {
    // Makes sure the handle is a socket, so that closesocket cannot close an event or a thread.
    // The temporary reference is gone before the entry is closed.
    if (!LookupSocket(s)) return SOCKET_ERROR;
    // Another thread may close the handle after the lookup; the loser of that race gets
    // WSAENOTSOCK.
    if (!CloseHandleEntry(reinterpret_cast<HANDLE>(s))) return Result(WSAENOTSOCK);
    return 0;
}

int ioctlsocket(SOCKET s, long command, ULONG* argument) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    if (!sock) return SOCKET_ERROR;
    if (command != FIONBIO) return Result(WSAEINVAL);
    if (argument == nullptr) return Result(WSAEFAULT);
    return Result(WsSetNonBlocking(*sock, *argument != 0));
}

int bind(SOCKET s, const sockaddr* name, int length) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    if (!sock) return SOCKET_ERROR;
    return Result(WsBind(*sock, name, length));
}

int connect(SOCKET s, const sockaddr* name, int length) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    if (!sock) return SOCKET_ERROR;
    return Result(WsConnect(*sock, name, length));
}

int listen(SOCKET s, int backlog) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    if (!sock) return SOCKET_ERROR;
    return Result(WsListen(*sock, backlog));
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    if (!sock) return INVALID_SOCKET;
    SOCKET out = INVALID_SOCKET;
    // Result does not fit here, since failure must be reported as INVALID_SOCKET.
    if (const int err = WsAccept(*sock, address, length, &out); err != 0) {
        SetWsaError(err);
        return INVALID_SOCKET;
    }
    return out;
}

int getsockname(SOCKET s, sockaddr* name, int* length) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    if (!sock) return SOCKET_ERROR;
    return Result(WsGetSockName(*sock, name, length));
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    if (!sock) return SOCKET_ERROR;
    return Result(WsGetSockOpt(*sock, level, name, value, length));
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    if (!sock) return SOCKET_ERROR;
    return Result(WsSetSockOpt(*sock, level, name, value, length));
}

int shutdown(SOCKET s, int how) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    if (!sock) return SOCKET_ERROR;
    return Result(WsShutdown(*sock, how));
}

int select(int, pal::fd_set* readfds, pal::fd_set* writefds, pal::fd_set* exceptfds,
           const pal::timeval* timeout) noexcept {
    // A null timeout keeps -1, which means wait without limit.
    int ms = -1;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return Result(WSAEINVAL);
        // Microseconds round up, so a short wait does not become a mere look: 1 s and 1 us give
        // 1000 + 1000 / 1000 = 1001 ms, while 0 us adds 999 / 1000 = 0. The 64-bit sum keeps large
        // seconds from overflowing before the clamp below.
        const int64_t total = int64_t{timeout->tv_sec} * 1000 + (int64_t{timeout->tv_usec} + 999) / 1000;
        ms = total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(total);
    }
    // The engine tells the sets apart by position alone: read, write, except.
    void* sets[3] = {readfds, writefds, exceptfds};
    int ready = 0;
    if (const int err = WsSelect(sets, ms, &ready); err != 0) return Result(err);
    return ready;
}

int WSAPoll(WSAPOLLFD* fds, ULONG count, int timeout) noexcept {
    if (fds == nullptr || count == 0) return Result(WSAEINVAL);
    // The whole array is checked before polling, so one entry asking for an unsupported event
    // fails the call and no entry is polled.
    for (ULONG i = 0; i < count; ++i) {
        if ((fds[i].events & ~(POLLRDNORM | POLLRDBAND | POLLWRNORM)) != 0) return Result(WSAEINVAL);
    }
    int ready = 0;
    if (const int err = WsPoll(fds, count, timeout < 0 ? -1 : timeout, &ready); err != 0) return Result(err);
    return ready;
}

int WSARecv(SOCKET s, WSABUF* buffers, DWORD count, DWORD* received, DWORD* flags, OVERLAPPED* overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    return Transfer(s, ReqOp::Recv, buffers, count, received, flags, nullptr, nullptr, nullptr, 0, overlapped,
                    routine);
}

// The flags argument is unnamed and has no effect, here and in WSASendTo.
int WSASend(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD, OVERLAPPED* overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    return Transfer(s, ReqOp::Send, buffers, count, sent, nullptr, nullptr, nullptr, nullptr, 0, overlapped,
                    routine);
}

int WSARecvFrom(SOCKET s, WSABUF* buffers, DWORD count, DWORD* received, DWORD* flags, sockaddr* from,
                int* fromLength, OVERLAPPED* overlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    return Transfer(s, ReqOp::RecvFrom, buffers, count, received, flags, from, fromLength, nullptr, 0,
                    overlapped, routine);
}

int WSASendTo(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD, const sockaddr* to, int toLength,
              OVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    return Transfer(s, ReqOp::SendTo, buffers, count, sent, nullptr, nullptr, nullptr, to, toLength,
                    overlapped, routine);
}

BOOL WSAGetOverlappedResult(SOCKET s, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait,
                            DWORD* flags) noexcept {
    if (!LookupSocket(s)) return 0;
    // Waiting for completion is not served; the caller learns of it by other means and then asks
    // with wait off.
    if (wait || overlapped == nullptr) return BoolResult(WSA_INVALID_PARAMETER);
    if (flags != nullptr) *flags = 0;
    // The acquire load keeps the read of InternalHigh below from moving ahead of the status.
    // Whoever completes the operation must store the byte count first and the status last, with
    // release order.
    const ULONG_PTR status = std::atomic_ref<ULONG_PTR>(overlapped->Internal).load(std::memory_order_acquire);
    if (status == WSA_IO_PENDING) return BoolResult(WSA_IO_INCOMPLETE);
    // The count is also given when the operation failed; while it is pending, transferred is left
    // untouched.
    if (transferred != nullptr) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    return BoolResult(static_cast<int>(status));
}

WSAEVENT WSACreateEvent() noexcept { return WsCreateEvent(); }

BOOL WSASetEvent(WSAEVENT event) noexcept { return BoolResult(WsSetEvent(event, true)); }

BOOL WSAResetEvent(WSAEVENT event) noexcept { return BoolResult(WsSetEvent(event, false)); }

BOOL WSACloseEvent(WSAEVENT event) noexcept {
    // Whatever error CloseHandle left is replaced by the Winsock one.
    if (!CloseHandle(event)) return BoolResult(WSA_INVALID_HANDLE);
    return 1;
}

int WSAEventSelect(SOCKET s, WSAEVENT event, long events) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    if (!sock) return SOCKET_ERROR;
    return Result(WsEventSelect(*sock, event, events));
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* events) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    if (!sock) return SOCKET_ERROR;
    return Result(WsEnumNetworkEvents(*sock, event, events));
}

int WSAIoctl(SOCKET s, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned,
             OVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    if (!sock) return SOCKET_ERROR;
    // The only request served is the lookup of an extension function, and only synchronously.
    if (overlapped != nullptr || code != SIO_GET_EXTENSION_FUNCTION_POINTER) return Result(WSAEINVAL);
    if (in == nullptr || inLength < sizeof(GUID) || out == nullptr || outLength < sizeof(LPFN_TRANSMITFILE)) {
        return Result(WSAEFAULT);
    }
    GUID id{};
    // Copied bytewise, as the caller's buffer need not be aligned for a GUID; the pointer is
    // written out the same way.
    std::memcpy(&id, in, sizeof id);
    // When denied, the answer is the same as for an unknown GUID, so a caller sees a system
    // without TransmitFile.
    if (!(id == WSAID_TRANSMITFILE) || g_denyTransmitFile.load(std::memory_order_relaxed))
        return Result(WSAEINVAL);
    const LPFN_TRANSMITFILE fn = &TransmitFile;
    std::memcpy(out, &fn, sizeof fn);
    if (returned != nullptr) *returned = sizeof fn;
    return 0;
}

BOOL TransmitFile(SOCKET s, HANDLE file, DWORD bytesToWrite, DWORD, OVERLAPPED* overlapped,
                  TRANSMIT_FILE_BUFFERS* buffers, DWORD flags) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    if (!sock) return 0;
    // Only the overlapped form without flags is served.
    if (flags != 0 || overlapped == nullptr) return BoolResult(WSAEINVAL);
    return BoolResult(WsTransmitFile(*sock, file, bytesToWrite, overlapped, buffers, flags));
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) noexcept {
    AddrInfoRecord* list = nullptr;
    const int err = WsGetAddrInfo(node, service, reinterpret_cast<const AddrInfoRecord*>(hints), &list);
    // Set on success too, so a good lookup resets the thread's error to 0. The code is also
    // returned directly, not as SOCKET_ERROR.
    SetWsaError(err);
    if (result != nullptr) *result = reinterpret_cast<addrinfo*>(list);
    return err;
}

void freeaddrinfo(addrinfo* list) noexcept { WsFreeAddrInfo(reinterpret_cast<AddrInfoRecord*>(list)); }

namespace pal {

DWORD LastDriverThread(SOCKET s) noexcept {
    Ref<SocketObject> sock = LookupSocket(s);
    // A relaxed snapshot that may be out of date by the time it is used; 0 also stands for a
    // handle that is no socket.
    return sock ? sock->lastDriver.load(std::memory_order_relaxed) : 0;
}

int WinsockErrorOf(int err) noexcept { return WsaFromErrno(err); }

// Affects later WSAIoctl queries only; a pointer already handed out still leads to TransmitFile,
// which does not check the flag.
void DenyTransmitFile(bool deny) noexcept { g_denyTransmitFile.store(deny, std::memory_order_relaxed); }

void SetResolverConfigPath(const char* path) noexcept { WsSetResolverConfigPath(path); }

}  // namespace pal

ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void*, IP_ADAPTER_ADDRESSES* addresses,
                           ULONG* size) noexcept {
    // The result is returned as it is, and the thread's error is not set here.
    return WsGetAdaptersAddresses(family, flags, addresses, size);
}

NET_IFINDEX if_nametoindex(const char* name) noexcept { return name == nullptr ? 0 : WsNameToIndex(name); }

ULONG GetNetworkParams(FIXED_INFO* info, ULONG* size) noexcept { return WsGetNetworkParams(info, size); }
