// The physical floor of the side-by-side benchmarks: plain Linux calls with no loop library around them.
//
// Measured calls: eventfd write/read one way (P2) and as a ping-pong between two threads (S1),
// timerfd_settime and read alone (T1), an epoll echo server with recv/send (D1), and ppoll over 1 or 63
// eventfds (W1).
//
// Builds alone from bench/peers:  g++ -std=c++20 -O2 -DNDEBUG floor_peer.cpp -o floor_peer -pthread
// Run:  ./floor_peer P2 [--smoke]    (rows in the format of bench/README.md on stdout)

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "malloc_interposer.h"
#include "peer_common.h"
#include "pingpong_client.h"

namespace {

using peer::NowNs;

const char* const kMe = "floor";

uint64_t ReadCounter(int fd) {
    uint64_t value = 0;
    if (read(fd, &value, sizeof value) != sizeof value) peer::Die("read");
    return value;
}

void Signal(int fd) {
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) != sizeof one) peer::Die("write");
}

// P2: an eventfd written every 100 µs; the reader blocks in read and notes the delay.
void LowRateLatency(const peer::Sizes& sizes) {
    const int fd = eventfd(0, EFD_CLOEXEC);
    std::atomic<int64_t> stamp{0};
    std::vector<int64_t> ns;  // a late reader may take two signals at once: one sample for both
    ns.reserve(sizes.lowRatePosts);
    uint64_t got = 0;
    std::thread reader([&] {
        peer::TightTimerSlack();
        while (got < sizes.lowRatePosts) {
            got += ReadCounter(fd);
            ns.push_back(NowNs() - stamp.load(std::memory_order_acquire));
        }
    });
    peer::PostAtLowRate(sizes.lowRatePosts, [&](int64_t now) {
        stamp.store(now, std::memory_order_release);
        Signal(fd);
    });
    reader.join();
    close(fd);
    peer::CheckCount("P2 signals", got, sizes.lowRatePosts);
    peer::ReportLowRate(kMe, "-", ns);
}

// S1: two eventfds between two threads, one round trip per pair of signals.
void PingPong(const peer::Sizes& sizes) {
    const int there = eventfd(0, EFD_CLOEXEC), back = eventfd(0, EFD_CLOEXEC);
    uint64_t served = 0;
    std::thread echo([&] {
        peer::TightTimerSlack();
        for (uint64_t i = 0; i < sizes.roundTrips; ++i) {
            served += ReadCounter(there);
            Signal(back);
        }
    });
    const int64_t begin = NowNs();
    uint64_t trips = 0;
    for (uint64_t i = 0; i < sizes.roundTrips; ++i) {
        Signal(there);
        trips += ReadCounter(back);
    }
    const int64_t ns = NowNs() - begin;
    echo.join();
    close(there);
    close(back);
    peer::CheckCount("S1 round trips", served, sizes.roundTrips);
    peer::CheckCount("S1 answers", trips, sizes.roundTrips);
    peer::EmitRow("S1", "from plain thread", kMe, "-", "trips/s", "higher", peer::PerSecond(trips, ns));
}

// T1: one timerfd armed relative, read back; lateness = read return minus due.
void TimerLateness(const peer::Sizes& sizes) {
    peer::TightTimerSlack();
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    for (int d = 0; d < peer::kTimerPoints; ++d) {
        if (sizes.timerShots[d] == 0) continue;
        std::vector<int64_t> late;
        for (int i = 0; i < sizes.timerShots[d]; ++i) {
            const int64_t due = NowNs() + peer::kTimerUs[d] * int64_t{1000};
            itimerspec spec{};
            spec.it_value = {static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
            timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
            ReadCounter(fd);
            late.push_back(NowNs() - due);
        }
        peer::CheckCount("T1 fired", late.size(), static_cast<uint64_t>(sizes.timerShots[d]));
        peer::EmitLateness("T1", peer::kTimerLabel[d], kMe, "-", late);
    }
    close(fd);
}

// W1: one thread in ppoll over the eventfds; each one found readable is read and counted.
void HandleWaits(const peer::Sizes& sizes) {
    for (const int armed : peer::kWaitCounts) {
        std::vector<pollfd> fds;
        for (int i = 0; i < armed; ++i) fds.push_back({eventfd(0, EFD_CLOEXEC), POLLIN, 0});
        peer::SignalProbe probe(sizes.signals);
        std::thread waiter([&] {
            peer::TightTimerSlack();
            while (probe.ns.size() < sizes.signals) {
                if (ppoll(fds.data(), fds.size(), nullptr, nullptr) < 0) peer::Die("ppoll");
                for (auto& p : fds) {
                    if ((p.revents & POLLIN) == 0) continue;
                    ReadCounter(p.fd);
                    probe.Delivered();
                }
            }
        });
        peer::RunSignals(probe, sizes.signals, armed, [&](int i) { Signal(fds[static_cast<size_t>(i)].fd); });
        waiter.join();
        for (const auto& p : fds) close(p.fd);
        peer::ReportSignals(kMe, "-", armed, probe, sizes.signals);
    }
}

// D1: a plain epoll echo server on one thread.
void EchoServer(int listener, int conns, uint64_t* echoed) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    int accepted = 0, open = 0;
    char buf[4096];
    epoll_event events[64];
    while (accepted < conns || open > 0) {
        const int n = epoll_wait(ep, events, 64, -1);
        for (int k = 0; k < n; ++k) {
            const int fd = events[k].data.fd;
            if (fd == listener) {
                const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                peer::NoDelay(c);
                ev.data.fd = c;
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                ++accepted;
                ++open;
                continue;
            }
            const ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) {
                close(fd);  // leaves the epoll set with it
                --open;
                continue;
            }
            *echoed += static_cast<uint64_t>(r);
            for (ssize_t sent = 0; sent < r;) {
                const ssize_t w = send(fd, buf + sent, static_cast<size_t>(r - sent), MSG_NOSIGNAL);
                if (w < 0) peer::Die("server send");
                sent += w;
            }
        }
    }
    close(ep);
}

void EchoPingPong(const peer::Sizes& sizes) {
    for (const int conns : {1, 100}) {
        uint16_t port = 0;
        const int listener = peer::ListenLoopback(&port);
        uint64_t echoed = 0;
        peer::RunPingPongPoint(kMe, conns, sizes.pingSeconds, port, echoed,
                               [&] { EchoServer(listener, conns, &echoed); });
        close(listener);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return peer::PeerMain(argc, argv,
                          {{"P2", LowRateLatency},
                           {"S1", PingPong},
                           {"T1", TimerLateness},
                           {"W1", HandleWaits},
                           {"D1", EchoPingPong}});
}
