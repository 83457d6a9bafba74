#pragma once

// The one ping-pong client of D1, shared by every server: plain epoll, TCP_NODELAY, 64-byte messages on
// loopback. Each connection sends a message, waits for its echo, checks every byte and counts the round trip.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "peer_common.h"

namespace peer {

inline constexpr size_t kPingBytes = 64;

[[noreturn]] inline void Die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// A listening socket on 127.0.0.1 with a port the kernel chose; nothing listens beyond loopback.
inline int ListenLoopback(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 256) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        Die("listen");
    *port = ntohs(addr.sin_port);
    return fd;
}

inline void NoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class PingPongClient {
public:
    struct Result {
        uint64_t trips;
        int64_t ns;  // first send to last echo; the connects are outside
    };
    // Round trips over `conns` connections for `seconds`; exits on a wrong byte or a lost connection.
    static Result Run(uint16_t port, int conns, double seconds) {
        PingPongClient client(port, conns);
        const int64_t begin = NowNs();
        const uint64_t trips = client.Loop(static_cast<int64_t>(seconds * 1e9));
        return {trips, NowNs() - begin};
    }

private:
    struct Conn {
        int fd = -1;
        uint64_t seq = 0;  // the pattern of the message in flight
        size_t got = 0;
        bool done = false;
        unsigned char in[kPingBytes];
    };

    PingPongClient(uint16_t port, int conns) : m_conns(static_cast<size_t>(conns)) {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        for (size_t i = 0; i < m_conns.size(); ++i) {
            Conn& c = m_conns[i];
            c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (c.fd < 0 || connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                Die("connect");
            NoDelay(c.fd);
            fcntl(c.fd, F_SETFL, O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &ev);
        }
    }

    ~PingPongClient() {
        for (Conn& c : m_conns) close(c.fd);
        close(m_epoll);
    }

    static void Fill(unsigned char* out, uint64_t seq) {
        for (size_t i = 0; i < kPingBytes; ++i) out[i] = static_cast<unsigned char>(seq * 31 + i);
    }

    static void Send(Conn& c) {
        unsigned char out[kPingBytes];
        Fill(out, c.seq);
        size_t sent = 0;
        while (sent < kPingBytes) {
            const ssize_t n = send(c.fd, out + sent, kPingBytes - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                Die("client send");
            }
        }
    }

    uint64_t Loop(int64_t durationNs) {
        for (Conn& c : m_conns) Send(c);
        const int64_t end = NowNs() + durationNs;
        uint64_t trips = 0;
        size_t open = m_conns.size();
        epoll_event events[64];
        while (open > 0) {
            const int n = epoll_wait(m_epoll, events, 64, 10000);
            if (n == 0) {
                std::fprintf(stderr, "count check failed: D1 server stopped answering\n");
                std::exit(1);
            }
            for (int k = 0; k < n; ++k) {
                Conn& c = m_conns[events[k].data.u64];
                const ssize_t r = recv(c.fd, c.in + c.got, kPingBytes - c.got, 0);
                if (r <= 0) {
                    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    std::fprintf(stderr, "count check failed: D1 connection lost\n");
                    std::exit(1);
                }
                c.got += static_cast<size_t>(r);
                if (c.got < kPingBytes) continue;
                unsigned char want[kPingBytes];
                Fill(want, c.seq);
                if (std::memcmp(want, c.in, kPingBytes) != 0) {
                    std::fprintf(stderr, "count check failed: D1 echo differs\n");
                    std::exit(1);
                }
                ++trips;
                ++c.seq;
                c.got = 0;
                if (NowNs() < end) {
                    Send(c);
                } else if (!c.done) {
                    c.done = true;
                    epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
                    shutdown(c.fd, SHUT_WR);  // the server sees the end and closes its side
                    --open;
                }
            }
        }
        return trips;
    }

    std::vector<Conn> m_conns;
    int m_epoll = -1;
};

// The server's count must match the client's: every round trip echoed exactly once.
inline void ReportPingPong(const char* contender, int conns, uint64_t trips, int64_t ns, uint64_t echoedBytes,
                           const std::string& engine) {
    CheckCount("D1 echoed bytes", echoedBytes, trips * kPingBytes);
    EmitRow("D1", std::to_string(conns) + (conns == 1 ? " connection" : " connections"), contender, engine,
            "trips/s", "higher", PerSecond(trips, ns));
}

// One D1 point: serve() runs the contender's server on its own thread until every connection has ended, while
// the shared client drives it from this thread.
template <class Serve>
void RunPingPongPoint(const char* contender, int conns, double seconds, uint16_t port, const uint64_t& echoed,
                      Serve serve, const std::string& engine = "-") {
    std::thread server([&] {
        TightTimerSlack();
        serve();
    });
    const auto run = PingPongClient::Run(port, conns, seconds);
    server.join();
    ReportPingPong(contender, conns, run.trips, run.ns, echoed, engine);
}

}  // namespace peer
