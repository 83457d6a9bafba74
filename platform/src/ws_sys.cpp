// The plain socket calls over the system's: families translated at the call, every fd non-blocking and
// close-on-exec (the blocking mode is emulated for connect and accept only), the Windows option table.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ws_addr.h"
#include "ws_internal.h"

namespace pal::detail {

// Copies a Windows-form address into out and replaces the family, the one field whose value can
// differ: IPv6 is 23 on Windows but 10 on Linux. A len above the structure's size is accepted and
// the rest ignored. outLen is set on success only.
int ToNative(const void* win, int len, sockaddr_storage& out, socklen_t& outLen) noexcept {
    if (win == nullptr || len < 2) return WSAEFAULT;
    uint16_t family = 0;
    std::memcpy(&family, win, sizeof family);
    std::memset(&out, 0, sizeof out);
    if (family == kWinInet) {
        if (len < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
        std::memcpy(&out, win, sizeof(sockaddr_in));
        out.ss_family = AF_INET;
        outLen = sizeof(sockaddr_in);
        return 0;
    }
    if (family == kWinInet6) {
        if (len < static_cast<int>(sizeof(sockaddr_in6))) return WSAEFAULT;
        std::memcpy(&out, win, sizeof(sockaddr_in6));
        out.ss_family = AF_INET6;
        outLen = sizeof(sockaddr_in6);
        return 0;
    }
    return WSAEAFNOSUPPORT;
}

// The reverse of ToNative. *winLen is the room on entry and the size used on success: 28 in and an
// IPv4 address gives 16 out. When the room is too small nothing is written and *winLen keeps its
// value.
int FromNative(const sockaddr* sa, socklen_t len, void* win, int* winLen) noexcept {
    if (win == nullptr || winLen == nullptr) return WSAEFAULT;
    int need = 0;
    uint16_t family = 0;
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        need = sizeof(sockaddr_in);
        family = kWinInet;
    } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        need = sizeof(sockaddr_in6);
        family = kWinInet6;
    } else {
        return WSAEAFNOSUPPORT;
    }
    if (*winLen < need) return WSAEFAULT;
    std::memcpy(win, sa, static_cast<size_t>(need));
    // Must follow the full copy, which has just put the system's family into the first two bytes.
    std::memcpy(win, &family, sizeof family);
    *winLen = need;
    return 0;
}

namespace {

// Call it straight after the failing call, before anything else can overwrite errno.
int Err() noexcept { return WsaFromErrno(errno); }

// Waits for fd in poll; the emulated blocking mode of connect and accept.
void WaitFd(int fd, short events) noexcept {
    pollfd p{fd, events, 0};
    // Only an interrupted wait is repeated. Poll also returns on an error or hang-up that was not
    // asked for, so the caller has to make its own call again or read SO_ERROR to learn what
    // happened.
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// How a value is converted: Int goes through as it is, Reuse sets two system options and reads
// back as 0 or 1, Linger and Millis change their layout, Error turns an errno into a Winsock code,
// and Pass hands the bytes over untouched.
enum class OptKind : uint8_t { Int, Reuse, Linger, Millis, Error, Pass };

// winLevel and winName form the lookup key, level and name are what the system call gets. winSize
// is both the smallest buffer accepted and the length WsGetSockOpt reports.
struct OptRow {
    int winLevel;
    int winName;
    int level;
    int name;
    OptKind kind;
    int winSize;
};

// The Windows socket level differs from Linux's SOL_SOCKET, which is 1 on common machines; the
// other levels are plain IP protocol numbers.
constexpr int kWinSolSocket = 0xFFFF;
constexpr int kWinIpProtoIp = 0;
constexpr int kWinIpProtoTcp = 6;
constexpr int kWinIpProtoIpv6 = 41;

// Names repeat between levels, so neither half of the key is enough: name 4 is the TTL at level 0,
// the hop limit at level 41 and address reuse at 0xFFFF. A new row needs a winSize of at least 4,
// because WsSetSockOpt reads four bytes before it looks at the kind.
constexpr OptRow kOptions[] = {
    {kWinSolSocket, 0x0004, SOL_SOCKET, SO_REUSEADDR, OptKind::Reuse, 4},
    {kWinSolSocket, 0x0008, SOL_SOCKET, SO_KEEPALIVE, OptKind::Int, 4},
    {kWinSolSocket, 0x0020, SOL_SOCKET, SO_BROADCAST, OptKind::Int, 4},
    {kWinSolSocket, 0x0080, SOL_SOCKET, SO_LINGER, OptKind::Linger, 4},
    {kWinSolSocket, 0x1001, SOL_SOCKET, SO_SNDBUF, OptKind::Int, 4},
    {kWinSolSocket, 0x1002, SOL_SOCKET, SO_RCVBUF, OptKind::Int, 4},
    {kWinSolSocket, 0x1005, SOL_SOCKET, SO_SNDTIMEO, OptKind::Millis, 4},
    {kWinSolSocket, 0x1006, SOL_SOCKET, SO_RCVTIMEO, OptKind::Millis, 4},
    {kWinSolSocket, 0x1007, SOL_SOCKET, SO_ERROR, OptKind::Error, 4},
    {kWinSolSocket, 0x1008, SOL_SOCKET, SO_TYPE, OptKind::Int, 4},
    {kWinIpProtoIp, 4, IPPROTO_IP, IP_TTL, OptKind::Int, 4},
    {kWinIpProtoIp, 10, IPPROTO_IP, IP_MULTICAST_TTL, OptKind::Int, 4},
    {kWinIpProtoIp, 11, IPPROTO_IP, IP_MULTICAST_LOOP, OptKind::Int, 4},
    {kWinIpProtoIp, 12, IPPROTO_IP, IP_ADD_MEMBERSHIP, OptKind::Pass, 8},
    {kWinIpProtoIp, 13, IPPROTO_IP, IP_DROP_MEMBERSHIP, OptKind::Pass, 8},
    {kWinIpProtoIpv6, 4, IPPROTO_IPV6, IPV6_UNICAST_HOPS, OptKind::Int, 4},
    {kWinIpProtoIpv6, 10, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, OptKind::Int, 4},
    {kWinIpProtoIpv6, 11, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, OptKind::Int, 4},
    {kWinIpProtoIpv6, 12, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, OptKind::Pass, 20},
    {kWinIpProtoIpv6, 13, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, OptKind::Pass, 20},
    {kWinIpProtoIpv6, 27, IPPROTO_IPV6, IPV6_V6ONLY, OptKind::Int, 4},
    {kWinIpProtoTcp, 1, IPPROTO_TCP, TCP_NODELAY, OptKind::Int, 4},
};

// The Pass rows hand these structures over byte for byte, with their sizes written as 8 and 20 in
// the table.
static_assert(sizeof(ip_mreq) == 8 && sizeof(ipv6_mreq) == 20);

// Null means the option is not in the table; both callers turn that into WSAENOPROTOOPT.
const OptRow* FindOption(int level, int name) noexcept {
    for (const OptRow& row : kOptions) {
        if (row.winLevel == level && row.winName == name) return &row;
    }
    return nullptr;
}

}  // namespace

int WsSocket(int af, int type, int protocol, SOCKET* out) noexcept {
    int domain = 0;
    if (af == kWinInet) {
        domain = AF_INET;
    } else if (af == kWinInet6) {
        domain = AF_INET6;
    } else {
        return WSAEAFNOSUPPORT;
    }
    // The type values 1, 2 and 3 mean the same on both systems, so type needs no translation. The
    // exact match also keeps stray bits from mixing with the flags added in the call below.
    if (type != SOCK_STREAM && type != SOCK_DGRAM && type != SOCK_RAW) return WSAESOCKTNOSUPPORT;
    UniqueFd fd(MoveAboveStdio(socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol)));
    if (!fd) return Err();
    if (domain == AF_INET6) {
        // The Windows default, whatever the system's setting.
        const int one = 1;
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    auto obj = MakeObject<SocketObject>(fd.get(), af, type);
    if (!obj) return WSAENOBUFS;
    // Ownership moves only once the object exists; until then the UniqueFd still holds the
    // descriptor on the failure path.
    fd.release();
    // RegisterHandle takes the reference away, yet the object can learn its handle only after
    // registration, hence the plain pointer.
    SocketObject* raw = obj.get();
    HANDLE h = RegisterHandle(std::move(obj));
    if (h == nullptr) return WSAENOBUFS;
    raw->set_handle(reinterpret_cast<SOCKET>(h));
    *out = reinterpret_cast<SOCKET>(h);
    return 0;
}

int WsBind(SocketObject& s, const void* addr, int len) noexcept {
    sockaddr_storage ss{};
    socklen_t sl = 0;
    if (const int e = ToNative(addr, len, ss, sl); e != 0) return e;
    if (bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), sl) != 0) return Err();
    return 0;
}

// Starts a connection, or reports on an earlier attempt when the socket has one. The descriptor is
// always non-blocking, so a blocking connect is a started connect followed by WaitFd, and a
// non-blocking one returns WSAEWOULDBLOCK with FD_CONNECT armed.
int WsConnect(SocketObject& s, const void* addr, int len) noexcept {
    sockaddr_storage ss{};
    socklen_t sl = 0;
    if (const int e = ToNative(addr, len, ss, sl); e != 0) return e;
    bool tried = false;
    bool blocking = false;
    {
        // The lock covers the flags only. It must be free again before ArmConnect, which takes the
        // same non-recursive mutex, and before the wait, which has no time limit.
        std::lock_guard<std::mutex> g(s.lock);
        tried = s.connectTried;
        s.connectTried = true;
        blocking = s.blocking;
    }
    // Datagram sockets skip this, as they may be connected to a new peer at any time.
    if (tried && s.type() == SOCK_STREAM) {
        tcp_info info{};
        socklen_t il = sizeof info;
        // If the state cannot be read, the connect below decides the result.
        if (getsockopt(s.fd(), IPPROTO_TCP, TCP_INFO, &info, &il) == 0) {
            if (info.tcpi_state == TCP_SYN_SENT) return WSAEALREADY;
            if (info.tcpi_state == TCP_ESTABLISHED) return WSAEISCONN;
            if (info.tcpi_state == TCP_CLOSE) {
                // A failed attempt: Windows lets the socket connect again; the system wants it disconnected
                // first.
                sockaddr unspec{};
                unspec.sa_family = AF_UNSPEC;
                connect(s.fd(), &unspec, sizeof unspec);
            }
        }
    }
    if (connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), sl) == 0) {
        // Done at once: a waiter for FD_CONNECT still gets its one record, with error 0.
        if (!blocking) ArmConnect(s);
        return 0;
    }
    if (errno != EINPROGRESS) return Err();
    if (!blocking) {
        // Armed after the connect has started: an idle socket already polls writable and would
        // report FD_CONNECT too early.
        ArmConnect(s);
        return WSAEWOULDBLOCK;
    }
    WaitFd(s.fd(), POLLOUT);
    int err = 0;
    socklen_t el = sizeof err;
    // Writability only says the attempt has ended; SO_ERROR says how, and reading it clears it. A
    // refused connection gives ECONNREFUSED here, returned as WSAECONNREFUSED.
    getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &el);
    return err == 0 ? 0 : WsaFromErrno(err);
}

int WsListen(SocketObject& s, int backlog) noexcept {
    if (listen(s.fd(), backlog) != 0) return Err();
    return 0;
}

// Takes one connection and wraps it in a new socket object. The blocking flag is read once at the
// start, so a later mode change does not affect an accept already waiting.
int WsAccept(SocketObject& s, void* addr, int* len, SOCKET* out) noexcept {
    sockaddr_storage ss{};
    int fd = -1;
    bool blocking = false;
    {
        std::lock_guard<std::mutex> g(s.lock);
        blocking = s.blocking;
    }
    for (;;) {
        // Set again for each try, because accept4 overwrites it with the length of the peer
        // address.
        socklen_t sl = sizeof ss;
        fd = accept4(s.fd(), reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            fd = MoveAboveStdio(fd);
            if (fd < 0) return Err();
            if (addr != nullptr && len != nullptr) {
                // A peer address that does not fit the caller's buffer fails the whole call: the
                // connection already taken is closed, and no socket is returned.
                if (const int e = FromNative(reinterpret_cast<sockaddr*>(&ss), sl, addr, len); e != 0) {
                    CloseFd(fd);
                    return e;
                }
            }
            break;
        }
        if (errno == EINTR) continue;
        // The loop tries again after the wait instead of trusting it, since another thread may
        // have taken the connection first.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && blocking) {
            WaitFd(s.fd(), POLLIN);
            continue;
        }
        // The error is taken before RearmAccept, whose own system calls could change errno.
        const int e = Err();
        // WsEnumNetworkEvents turns FD_ACCEPT off once it has reported it. An accept that finds
        // nothing must turn it on again too, or later connections would go unreported.
        RearmAccept(s);
        return e;
    }
    RearmAccept(s);
    auto obj = MakeObject<SocketObject>(fd, s.family(), s.type());
    if (!obj) {
        CloseFd(fd);
        return WSAENOBUFS;
    }
    // The new socket takes the listener's mode. No lock is needed while no handle leads to the
    // object yet.
    obj->blocking = blocking;
    // Makes WsConnect on this socket look at the TCP state first, so an established connection
    // answers WSAEISCONN.
    obj->connectTried = true;
    SocketObject* raw = obj.get();
    HANDLE h = RegisterHandle(std::move(obj));
    if (h == nullptr) return WSAENOBUFS;
    raw->set_handle(reinterpret_cast<SOCKET>(h));
    *out = reinterpret_cast<SOCKET>(h);
    return 0;
}

int WsGetSockName(SocketObject& s, void* addr, int* len) noexcept {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return Err();
    if (ss.ss_family == AF_UNSPEC || sl < sizeof(sockaddr_in)) return WSAEINVAL;  // not bound
    return FromNative(reinterpret_cast<sockaddr*>(&ss), sl, addr, len);
}

// Looks the option up, reads it in the system's form and writes it in the Windows form. *len must
// be at least the row's winSize, and is set to exactly that on success.
int WsGetSockOpt(SocketObject& s, int level, int name, char* value, int* len) noexcept {
    const OptRow* row = FindOption(level, name);
    if (row == nullptr) return WSAENOPROTOOPT;
    if (value == nullptr || len == nullptr || *len < row->winSize) return WSAEFAULT;
    int v = 0;
    socklen_t vl = sizeof v;
    switch (row->kind) {
        case OptKind::Int:
        case OptKind::Reuse:
        case OptKind::Error:
            if (getsockopt(s.fd(), row->level, row->name, &v, &vl) != 0) return Err();
            // The system stores an errno here, so a pending ECONNRESET is handed out as
            // WSAECONNRESET. Reading the option also clears it.
            if (row->kind == OptKind::Error) v = v == 0 ? 0 : WsaFromErrno(v);
            if (row->kind == OptKind::Reuse) v = v != 0 ? 1 : 0;
            std::memcpy(value, &v, 4);
            break;
        case OptKind::Linger: {
            linger l{};
            socklen_t ll = sizeof l;
            if (getsockopt(s.fd(), row->level, row->name, &l, &ll) != 0) return Err();
            // Windows keeps linger as two 16-bit fields, the system as two ints: on with 5 seconds
            // becomes the pair 1, 5.
            const uint16_t pair[2] = {static_cast<uint16_t>(l.l_onoff != 0),
                                      static_cast<uint16_t>(l.l_linger)};
            std::memcpy(value, pair, 4);
            break;
        }
        case OptKind::Millis: {
            timeval tv{};
            socklen_t tl = sizeof tv;
            if (getsockopt(s.fd(), row->level, row->name, &tv, &tl) != 0) return Err();
            // Windows timeouts are whole milliseconds: 1 s and 500000 us give 1500. A remainder
            // below one millisecond is cut off.
            const auto ms = static_cast<uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
            std::memcpy(value, &ms, 4);
            break;
        }
        case OptKind::Pass: {
            socklen_t pl = static_cast<socklen_t>(row->winSize);
            if (getsockopt(s.fd(), row->level, row->name, value, &pl) != 0) return Err();
            break;
        }
    }
    *len = row->winSize;
    return 0;
}

int WsSetSockOpt(SocketObject& s, int level, int name, const char* value, int len) noexcept {
    const OptRow* row = FindOption(level, name);
    if (row == nullptr) return WSAENOPROTOOPT;
    if (value == nullptr || len < row->winSize) return WSAEFAULT;
    int v = 0;
    // Every row's winSize is 4 or more, so the length check above covers these four bytes for each
    // kind. Linger and Pass read value again themselves.
    std::memcpy(&v, value, 4);
    int rc = 0;
    switch (row->kind) {
        case OptKind::Int:
        case OptKind::Error:
            rc = setsockopt(s.fd(), row->level, row->name, &v, sizeof v);
            break;
        case OptKind::Reuse:
            // A connecting socket may bind the port its listener holds; the system wants both options for
            // that, and limits port sharing to the same user.
            rc = setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &v, sizeof v);
            if (rc == 0) rc = setsockopt(s.fd(), SOL_SOCKET, SO_REUSEPORT, &v, sizeof v);
            break;
        case OptKind::Linger: {
            uint16_t pair[2];
            std::memcpy(pair, value, 4);
            const linger l{pair[0] != 0 ? 1 : 0, pair[1]};
            rc = setsockopt(s.fd(), row->level, row->name, &l, sizeof l);
            break;
        }
        case OptKind::Millis: {
            const auto ms = static_cast<uint32_t>(v);
            // 2500 ms becomes 2 s and 500000 us. Going through an unsigned type turns 0xFFFFFFFF
            // into a very long timeout, not a negative one. 0 stays 0, which means no timeout.
            const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
            rc = setsockopt(s.fd(), row->level, row->name, &tv, sizeof tv);
            break;
        }
        case OptKind::Pass:
            // The length is the structure's own size, so extra bytes from the caller are not
            // passed on.
            rc = setsockopt(s.fd(), row->level, row->name, value, static_cast<socklen_t>(row->winSize));
            break;
    }
    return rc == 0 ? 0 : Err();
}

int WsShutdown(SocketObject& s, int how) noexcept {
    // 0 is receive, 1 send and 2 both, with the same numbers on both systems, so how goes straight
    // through.
    if (how < 0 || how > 2) return WSAEINVAL;
    if (shutdown(s.fd(), how) != 0) return Err();
    // 1 and 2 both end sending. The flag lets a later EPIPE be reported as WSAESHUTDOWN, our own
    // doing, instead of WSAECONNRESET.
    if (how != 0) {
        std::lock_guard<std::mutex> g(s.lock);
        s.shutSend = true;
    }
    return 0;
}

// Changes the emulated mode only; the descriptor itself stays non-blocking. WsConnect and WsAccept
// read the flag when they start.
int WsSetNonBlocking(SocketObject& s, bool on) noexcept {
    std::lock_guard<std::mutex> g(s.lock);
    s.blocking = !on;
    return 0;
}

int WsSetDestination(SocketObject&, Request* r, const void* addr, int len) noexcept {
    sockaddr_storage ss{};
    socklen_t sl = 0;
    if (const int e = ToNative(addr, len, ss, sl); e != 0) return e;
    // Fits in all cases: ToNative yields 16 or 28 bytes, and r->to has 28.
    std::memcpy(r->to, &ss, sl);
    r->toLen = sl;
    return 0;
}

int WsSetBuffers(Request* r, const WSABUF* bufs, DWORD count) noexcept {
    if (count > 0 && bufs == nullptr) return WSAEFAULT;
    // Up to 8 buffers use the array inside the request, and a ninth moves them all to the heap.
    // The catch is needed because an exception leaving a noexcept function would end the process.
    if (count > Request::kInline) {
        try {
            r->heapIov.resize(count);
        } catch (...) {
            return WSAENOBUFS;
        }
        r->iov = r->heapIov.data();
    } else {
        r->iov = r->inlineIov;
    }
    size_t total = 0;
    for (DWORD i = 0; i < count; ++i) {
        const ULONG len = bufs[i].len;  // the length first: the records differ in layout
        r->iov[i].iov_len = len;
        r->iov[i].iov_base = bufs[i].buf;
        total += len;
    }
    r->iovcnt = count;
    r->iovPos = 0;
    // Summed in size_t, since several 32-bit lengths can together exceed 32 bits.
    r->total = total;
    return 0;
}

namespace {

// The limit of 64 matches the iov arrays on both callers' stacks; 65 buffers are refused with
// WSAEINVAL before anything is written.
int FillIov(iovec* iov, const WSABUF* bufs, DWORD count) noexcept {
    if (count > 64) return WSAEINVAL;
    for (DWORD i = 0; i < count; ++i) {
        iov[i].iov_len = bufs[i].len;
        iov[i].iov_base = bufs[i].buf;
    }
    return 0;
}

}  // namespace

// Makes one receive attempt and does not wait, whatever the socket's blocking flag says: with
// nothing queued it returns WSAEWOULDBLOCK. Success with 0 bytes on a stream normally means that
// the peer has finished sending.
int WsRecvNow(SocketObject& s, const WSABUF* bufs, DWORD count, DWORD* bytes, void* from,
              int* fromLen) noexcept {
    iovec iov[64];
    if (const int e = FillIov(iov, bufs, count); e != 0) return e;
    sockaddr_storage ss{};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    if (from != nullptr) {
        msg.msg_name = &ss;
        msg.msg_namelen = sizeof ss;
    }
    ssize_t n;
    do {
        n = recvmsg(s.fd(), &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Err();
    if (bytes != nullptr) *bytes = static_cast<DWORD>(n);
    if (from != nullptr) {
        if (const int e = FromNative(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen, from, fromLen);
            e != 0) {
            return e;
        }
    }
    // Checked last, so the caller gets the shortened data, its size and the sender along with the
    // error. A 100-byte datagram read into 60 bytes gives *bytes = 60 and WSAEMSGSIZE.
    if (s.type() != SOCK_STREAM && (msg.msg_flags & MSG_TRUNC) != 0) return WSAEMSGSIZE;
    return 0;
}

// Also a single attempt without waiting. A stream may take only part of the data, so the caller
// has to compare *bytes with what it passed.
int WsSendNow(SocketObject& s, const WSABUF* bufs, DWORD count, DWORD* bytes, const void* to,
              int toLen) noexcept {
    iovec iov[64];
    if (const int e = FillIov(iov, bufs, count); e != 0) return e;
    sockaddr_storage ss{};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    if (to != nullptr) {
        socklen_t sl = 0;
        if (const int e = ToNative(to, toLen, ss, sl); e != 0) return e;
        msg.msg_name = &ss;
        msg.msg_namelen = sl;
    }
    ssize_t n;
    do {
        // Without MSG_NOSIGNAL, writing to a closed stream would raise SIGPIPE, which ends the
        // process by default. With it the call fails with EPIPE, which is mapped below with the
        // help of shutSend.
        n = sendmsg(s.fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        std::lock_guard<std::mutex> g(s.lock);
        return WsaFromErrno(errno, s.shutSend.load());
    }
    if (bytes != nullptr) *bytes = static_cast<DWORD>(n);
    return 0;
}

namespace {

struct WinFdSet {
    uint32_t fd_count;
    SOCKET fd_array[64];
};

}  // namespace

int WsSelect(void* sets[3], int ms, int* ready) noexcept {
    WinFdSet* in[3];
    // Three sets of at most 64 sockets each. The count check below must come before the loop that
    // fills these arrays.
    pollfd fds[192];
    Ref<SocketObject> socks[192];
    size_t n = 0;
    for (int k = 0; k < 3; ++k) {
        in[k] = static_cast<WinFdSet*>(sets[k]);
        if (in[k] == nullptr) continue;
        if (in[k]->fd_count > 64) return WSAEINVAL;
        for (uint32_t i = 0; i < in[k]->fd_count; ++i) {
            socks[n] = LookupSocket(in[k]->fd_array[i]);
            // Nothing has been written to the caller's sets at this point, so an error here leaves
            // them as they were.
            if (!socks[n]) return WSAENOTSOCK;
            // Reading: data, a connection or the end. Writing and failures: Windows shows a failed connect in
            // the except set only, while the system polls it writable with an error.
            fds[n] = pollfd{socks[n]->fd(), static_cast<short>(k == 0 ? POLLIN : POLLOUT), 0};
            ++n;
        }
    }
    if (n == 0) return WSAEINVAL;
    int r;
    do {
        r = poll(fds, n, ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Err();
    int total = 0;
    size_t idx = 0;
    for (int k = 0; k < 3; ++k) {
        if (in[k] == nullptr) continue;
        uint32_t kept = 0;
        const uint32_t count = in[k]->fd_count;
        // idx runs on across the sets and has to visit them in the order used to fill fds,
        // skipping null sets in the same way.
        for (uint32_t i = 0; i < count; ++i, ++idx) {
            const short re = fds[idx].revents;
            const bool failed = (re & POLLERR) != 0;
            bool hit = false;
            if (k == 0) {
                // An error or hang-up counts as readable, because a receive would then return at
                // once.
                hit = (re & (POLLIN | POLLHUP | POLLERR)) != 0;
            } else if (k == 1) {
                hit = (re & POLLOUT) != 0 && (re & (POLLERR | POLLHUP)) == 0;
            } else {
                hit = failed;
            }
            // Packs the hits to the front in place. kept never passes i, so no unread entry is
            // lost: if only the second and third of three sockets are ready, they move to places 0
            // and 1 and the count becomes 2.
            if (hit) in[k]->fd_array[kept++] = in[k]->fd_array[i];
        }
        in[k]->fd_count = kept;
        // A socket that is ready in two sets counts twice. After a timeout each given set is empty
        // and the total is 0.
        total += static_cast<int>(kept);
    }
    *ready = total;
    return 0;
}

namespace {

struct WinPollRecord {
    SOCKET fd;
    short events;
    short revents;
};

// These bits do not match the system's: 0x0001 is an error here but POLLIN on Linux. Both
// directions therefore need translating.
constexpr short kWinRdNorm = 0x0100;
constexpr short kWinRdBand = 0x0200;
constexpr short kWinWrNorm = 0x0010;
constexpr short kWinErr = 0x0001;
constexpr short kWinHup = 0x0002;
constexpr short kWinNval = 0x0004;

// The monotonic clock keeps the deadline in WsPoll right when the wall clock is changed.
int64_t MonotonicMs() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int WsPoll(void* records, uint32_t count, int ms, int* ready) noexcept {
    auto* in = static_cast<WinPollRecord*>(records);
    std::vector<pollfd> fds;
    std::vector<Ref<SocketObject>> socks;
    try {
        fds.resize(count);
        socks.resize(count);
    } catch (...) {
        return WSAENOBUFS;
    }
    for (uint32_t i = 0; i < count; ++i) {
        in[i].revents = 0;
        socks[i] = LookupSocket(in[i].fd);
        short events = 0;
        // Both read bits ask for the same POLLIN, as ordinary data is what the system is polled
        // for.
        if ((in[i].events & (kWinRdNorm | kWinRdBand)) != 0) events |= POLLIN;
        if ((in[i].events & kWinWrNorm) != 0) events |= POLLOUT;
        // An unknown socket is reported, not waited on (poll skips negative fds).
        fds[i] = pollfd{socks[i] ? socks[i]->fd() : -1, events, 0};
    }
    const int64_t deadline = ms < 0 ? 0 : MonotonicMs() + ms;
    int left = ms;
    int r;
    for (;;) {
        r = poll(fds.data(), count, left);
        if (r >= 0 || errno != EINTR) break;
        // An interrupted wait goes on with the time that is left: of 1000 ms, 700 remain after a
        // signal at 300. The lower bound of 0 matters, since a negative value would make poll wait
        // without limit.
        if (ms >= 0) left = static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMs()));
    }
    if (r < 0) return Err();
    int total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        short out = 0;
        if (!socks[i]) {
            out = kWinNval;
        } else {
            const short re = fds[i].revents;
            // Answers only with the read bits that were asked for: a request for 0x0100 gets
            // 0x0100 back, not 0x0300. Errors and hang-ups below are reported without being
            // requested.
            if ((re & POLLIN) != 0) out |= static_cast<short>(in[i].events & (kWinRdNorm | kWinRdBand));
            if ((re & POLLOUT) != 0) out |= static_cast<short>(in[i].events & kWinWrNorm);
            if ((re & POLLERR) != 0) out |= kWinErr;
            if ((re & POLLHUP) != 0) out |= kWinHup;
        }
        in[i].revents = out;
        // Counts records, not bits; an unknown socket counts as well.
        if (out != 0) ++total;
    }
    *ready = total;
    return 0;
}

}  // namespace pal::detail
