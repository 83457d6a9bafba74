/*
 * Checks the Winsock-style calls against real loopback sockets: handle validation, blocking modes,
 * connect and its retry, select, WSAPoll, address names, socket options and error codes. The tests
 * drive the calls as a Windows program would and compare both the return value and the last error,
 * mostly at points where native Linux sockets behave differently. Several of them need a connect
 * that fails, which RefusedPort and StartRefusedConnect set up. Ports are picked by the system and
 * read back, so no fixed number has to be free.
 */
#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "socket_test_util.h"

namespace {

using namespace sockets;

// Lets the system pick a port by listening on it, then closes the listener, so a connect there is
// refused. This holds as long as nothing else takes the port in between.
uint16_t RefusedPort() {
    SOCKET l = Listener();
    const uint16_t port = PortOf(l);
    closesocket(l);
    return port;
}

TEST(SocketCalls, StaleAndMadeUpValuesAreNotSockets) {
    SOCKET old = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(closesocket(old), 0);
    // If the fd number comes back, the old value must still be refused, so a SOCKET has to carry
    // more than the bare number.
    SOCKET reused = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);  // most likely on the same fd number
    sockaddr_in any = Loopback(0);
    // A closed socket, two values that look like plain descriptors, a made-up 64-bit value and the
    // invalid marker must all fail alike.
    const SOCKET bad[] = {old, 0, 3, 0x1234567800000010u, INVALID_SOCKET};
    for (SOCKET s : bad) {
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK) << s;
        EXPECT_EQ(closesocket(s), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        char b[4];
        WSABUF w{4, b};
        DWORD flags = 0;
        OVERLAPPED ov{};
        // An overlapped receive on a bad value fails at once. It must not be left pending, since
        // no completion would follow.
        EXPECT_EQ(WSARecv(s, &w, 1, nullptr, &flags, &ov, nullptr), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
        // CancelIoEx sees the value as a HANDLE, so the error is the general invalid handle code
        // and not WSAENOTSOCK.
        EXPECT_FALSE(CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_EQ(bind(reused, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);  // the new socket is untouched
    EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(reused)));                 // CloseHandle is closesocket
    EXPECT_EQ(closesocket(reused), SOCKET_ERROR);
}

TEST(SocketCalls, AcceptedSocketsAreNonBlockingAndEveryFdIsCloseOnExec) {
    SOCKET l = Listener();
    ULONG one = 1;
    ASSERT_EQ(ioctlsocket(l, FIONBIO, &one), 0);
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(PortOf(l));
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SOCKET s = INVALID_SOCKET;
    // The listener does not block, so a connection that is not queued yet shows as WSAEWOULDBLOCK.
    // The loop retries each millisecond for at least 10 seconds, and another error ends the test.
    for (int i = 0; i < 10000 && s == INVALID_SOCKET; ++i) {
        s = accept(l, nullptr, nullptr);
        if (s == INVALID_SOCKET) {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_NE(s, INVALID_SOCKET);
    char b[4];
    WSABUF w{4, b};
    DWORD flags = 0;
    DWORD n = 0;
    // No FIONBIO call was made on the accepted socket, so its non-blocking mode comes from accept.
    // With no OVERLAPPED given, a blocking socket would hang here.
    EXPECT_EQ(WSARecv(s, &w, 1, &n, &flags, nullptr, nullptr), SOCKET_ERROR);  // returns at once
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    DIR* d = opendir("/proc/self/fd");
    ASSERT_NE(d, nullptr);
    int sockets = 0;
    while (dirent* e = readdir(d)) {
        const int fd = atoi(e->d_name);
        // Skips the standard streams and the directory's own descriptor. The entries "." and ".."
        // go too, since atoi turns them into 0.
        if (fd < 3 || fd == dirfd(d)) continue;
        char link[64] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
        if (readlink(path.c_str(), link, sizeof link - 1) <= 0) continue;
        if (std::string(link).rfind("socket:", 0) != 0) continue;
        ++sockets;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    }
    closedir(d);
    // The listener, the client and the accepted socket make three, and the process may hold
    // others.
    EXPECT_GE(sockets, 3);
    closesocket(s);
    closesocket(c);
    closesocket(l);
}

TEST(SocketCalls, ARefusedSocketConnectsOnItsNextAttempt) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in refused = Loopback(RefusedPort());
    // POSIX leaves a socket's state open after a failed connect, but a Winsock program may try
    // again on the same one. The second attempt below therefore uses the same value.
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&refused), sizeof refused), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    SOCKET l = Listener();
    sockaddr_in live = Loopback(PortOf(l));
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&live), sizeof live), 0);
    SOCKET a = accept(l, nullptr, nullptr);
    EXPECT_NE(a, INVALID_SOCKET);
    SendAll(s, "ok", 2);
    closesocket(a);
    closesocket(s);
    closesocket(l);
}

// A non-blocking socket whose connect to a closed port is under way.
void StartRefusedConnect(SOCKET* out) {
    // The ASSERT macros need a void function, so the socket goes out through the pointer. It is
    // stored before the first check, and callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
    // when a check here fails.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    *out = s;
    ULONG one = 1;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &one), 0);
    sockaddr_in refused = Loopback(RefusedPort());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&refused), sizeof refused), SOCKET_ERROR);
    // Winsock reports a connect under way as WSAEWOULDBLOCK, where Linux says EINPROGRESS.
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST(SocketCalls, SelectShowsARefusedConnectInTheExceptSetOnly) {
    SOCKET s = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(StartRefusedConnect(&s));
    pal::fd_set w, x;
    FD_ZERO(&w);
    FD_ZERO(&x);
    FD_SET(s, &w);
    FD_SET(s, &x);
    pal::timeval tv{10, 0};
    // Winsock ignores the first argument, so 0 will do. A native select would show the failed
    // connect as writable; here it must count once, in the except set.
    EXPECT_EQ(select(0, nullptr, &w, &x, &tv), 1);
    EXPECT_FALSE(FD_ISSET(s, &w));
    EXPECT_TRUE(FD_ISSET(s, &x));

    // The same socket then connects, and shows writable.
    SOCKET l = Listener();
    sockaddr_in live = Loopback(PortOf(l));
    const int r = connect(s, reinterpret_cast<sockaddr*>(&live), sizeof live);
    // A loopback connect may finish at once or still be under way, and both are fine.
    EXPECT_TRUE(r == 0 || WSAGetLastError() == WSAEWOULDBLOCK);
    // select overwrote both sets with its results, so they have to be filled again before the next
    // call.
    FD_ZERO(&w);
    FD_ZERO(&x);
    FD_SET(s, &w);
    FD_SET(s, &x);
    EXPECT_EQ(select(0, nullptr, &w, &x, &tv), 1);
    EXPECT_TRUE(FD_ISSET(s, &w));
    EXPECT_FALSE(FD_ISSET(s, &x));
    // Nothing ready: a time-out gives 0.
    pal::fd_set rd;
    FD_ZERO(&rd);
    FD_SET(s, &rd);
    pal::timeval zero{0, 0};
    EXPECT_EQ(select(0, &rd, nullptr, nullptr, &zero), 0);
    closesocket(s);
    closesocket(l);
}

TEST(SocketCalls, PollTakesAnyNumberOfSocketsAndShowsAFailedConnect) {
    SOCKET s = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(StartRefusedConnect(&s));
    // 100 quiet datagram sockets beside it, past the 64 of a select set.
    std::vector<WSAPOLLFD> fds;
    for (int i = 0; i < 100; ++i) {
        SOCKET u = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in any = Loopback(0);
        // Port 0 gives each socket a port of its own, so it can receive but has nothing to read
        // yet.
        ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        fds.push_back({u, POLLRDNORM, 0});
    }
    fds.push_back({s, POLLWRNORM, 0});
    // The result counts entries, not event bits: one socket with two bits set is still 1.
    ASSERT_EQ(WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 10000), 1);
    // The mask lets further bits such as a hang-up pass, while both of these have to be set.
    EXPECT_EQ(fds.back().revents & (POLLWRNORM | POLLERR), POLLWRNORM | POLLERR);
    EXPECT_EQ(fds[0].revents, 0);
    int error = 0;
    int length = sizeof error;
    // Polling must leave the pending error in place, so that SO_ERROR can still give the reason,
    // already as a Winsock code.
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length), 0);
    EXPECT_EQ(error, WSAECONNREFUSED);

    // A datagram arrives on the last quiet socket; nothing ready gives 0; a closed socket shows POLLNVAL.
    fds.pop_back();
    // With the failed socket popped, the back of the list is the last datagram socket. The first
    // one sends to it and so stays quiet itself.
    const sockaddr_in last = Loopback(PortOf(fds.back().fd));
    char byte = 'x';
    WSABUF b{1, &byte};
    DWORD sent = 0;
    ASSERT_EQ(WSASendTo(fds.front().fd, &b, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&last),
                        sizeof last, nullptr, nullptr),
              0);
    EXPECT_EQ(WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 10000), 1);
    EXPECT_EQ(fds.back().revents, POLLRDNORM);
    EXPECT_EQ(WSAPoll(fds.data(), 1, 0), 0);
    closesocket(s);
    // A closed socket is no failure of the call: its entry is counted and marked. Asking for
    // POLLPRI below, by contrast, fails the whole call.
    WSAPOLLFD gone{s, POLLRDNORM, 0};
    EXPECT_EQ(WSAPoll(&gone, 1, 0), 1);
    EXPECT_EQ(gone.revents, POLLNVAL);
    gone.events = POLLPRI;
    EXPECT_EQ(WSAPoll(&gone, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    for (const WSAPOLLFD& fd : fds) closesocket(fd.fd);
}

TEST(SocketCalls, Ipv6NamesCarryFamily23) {
    SOCKET s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    sockaddr_in6 name{};
    int len = sizeof name;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&name), &len), 0);
    // These are the Windows values. Linux numbers this family 10, so it has to be translated on
    // the way in and out.
    EXPECT_EQ(len, 28);
    EXPECT_EQ(name.sin6_family, 23);
    EXPECT_NE(name.sin6_port, 0);
    int v6only = 0;
    int vlen = sizeof v6only;
    ASSERT_EQ(getsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v6only), &vlen), 0);
    EXPECT_EQ(v6only, 1);  // the Windows default
    sockaddr_in small{};
    len = sizeof small;
    // A sockaddr_in has 16 bytes and the name needs 28. The call must fail, where the native one
    // would cut the name short and succeed.
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&small), &len), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(socket(AF_IPX, SOCK_DGRAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    closesocket(s);
}

TEST(SocketOptions, TableRoundTripsAndRefusals) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct Case {
        int level;
        int name;
        int value;
    };
    const Case cases[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1}, {SOL_SOCKET, SO_RCVTIMEO, 1500}, {SOL_SOCKET, SO_SNDTIMEO, 2000},
        {IPPROTO_TCP, TCP_NODELAY, 1}, {IPPROTO_IP, IP_TTL, 33},        {SOL_SOCKET, SO_REUSEADDR, 1},
    };
    // Each value has to come back exactly as it was set. Time-outs are milliseconds here but a
    // timeval natively, so 1500 becomes 1 s and 500000 us and has to be joined again.
    for (const Case& c : cases) {
        ASSERT_EQ(setsockopt(s, c.level, c.name, reinterpret_cast<const char*>(&c.value), 4), 0) << c.name;
        // Starts at -1, which no case uses, so an output left unwritten is noticed.
        int got = -1;
        int len = 4;
        ASSERT_EQ(getsockopt(s, c.level, c.name, reinterpret_cast<char*>(&got), &len), 0) << c.name;
        EXPECT_EQ(got, c.value) << c.name;
        EXPECT_EQ(len, 4);
    }
    const linger l{1, 7};
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l), 0);
    linger back{};
    int len = sizeof back;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&back), &len), 0);
    EXPECT_EQ(back.l_onoff, 1);
    EXPECT_EQ(back.l_linger, 7);
    int type = 0;
    len = 4;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);

    int v = 1;
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, 0x1234, reinterpret_cast<const char*>(&v), 4), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    EXPECT_EQ(setsockopt(s, 99, 1, reinterpret_cast<const char*>(&v), 4), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&v), 2), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    // With a length of 2 for a 4-byte option, not even the two bytes that would fit may be
    // written.
    char guard[8] = {'g', 'g', 'g', 'g', 'g', 'g', 'g', 'g'};
    len = 2;
    EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, guard, &len), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    for (char g : guard) EXPECT_EQ(g, 'g');  // nothing written
    closesocket(s);
}

TEST(SocketOptions, ReuseLetsTwoListenersShareAPort) {
    const int one = 1;
    SOCKET a = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKET b = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The option has to be set before bind, as it decides whether the bind may share the port.
    // Both sharing sockets need it.
    ASSERT_EQ(setsockopt(a, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), 4), 0);
    ASSERT_EQ(setsockopt(b, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), 4), 0);
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(bind(a, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(a, 4), 0);
    sockaddr_in same = Loopback(PortOf(a));
    // Both native options are on: a second listener binds the port.
    EXPECT_EQ(bind(b, reinterpret_cast<sockaddr*>(&same), sizeof same), 0);
    EXPECT_EQ(listen(b, 4), 0);
    // Without the option the port stays taken.
    EXPECT_EQ(bind(c, reinterpret_cast<sockaddr*>(&same), sizeof same), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    closesocket(a);
    closesocket(b);
    closesocket(c);
}

TEST(SocketOptions, EveryErrnoMapsToAWinsockError) {
    // Linux errno values run from 1 to 133. A result of 0 would read as success and hide the
    // failure.
    for (int e = 1; e < 134; ++e) EXPECT_NE(pal::WinsockErrorOf(e), 0) << e;
    struct Case {
        int err;
        int wsa;
    };
    const Case cases[] = {
        {EAGAIN, WSAEWOULDBLOCK},    {EINPROGRESS, WSAEWOULDBLOCK}, {ECONNREFUSED, WSAECONNREFUSED},
        {ECONNRESET, WSAECONNRESET}, {EPIPE, WSAECONNRESET},        {EADDRINUSE, WSAEADDRINUSE},
        {EBADF, WSAENOTSOCK},        {ETIMEDOUT, WSAETIMEDOUT},     {ECANCELED, WSA_OPERATION_ABORTED}};
    // Some native errors share one code: a broken pipe counts as a reset, and a connect in
    // progress as would-block. A bad descriptor becomes WSAENOTSOCK.
    for (const Case& c : cases) EXPECT_EQ(pal::WinsockErrorOf(c.err), c.wsa) << c.err;
}

}  // namespace
