// The plain programs the layer is measured against: edge-triggered epoll over non-blocking TCP sockets, and a
// mutex queue with an eventfd wake under the same one-token rule as the port.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>

#include "bench_shared.h"

namespace {

// Runs the same three workloads as the layer's benchmarks directly on Linux calls, to serve as the
// baseline. The socket tests put each end of a loopback pair in its own edge-triggered epoll set;
// the read and write helpers try the call first and sleep when it reports EAGAIN. A shutdown of
// the sending side ends the peer thread. The post-rate test sends numbers through PlainQueue,
// where the lock-protected sleeping and token flags decide whether a post must also write the
// eventfd.
struct Pair {
    int a = -1;
    int b = -1;
};

Pair Connect() {
    Pair p;
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(l, 4);
    socklen_t len = sizeof addr;
    // Fetches the port the kernel chose for the bind to port 0, which connect then uses.
    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    p.a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(p.a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    p.b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    const int one = 1;
    // Non-blocking mode is set after connect and accept, so those two simply block until the pair
    // is ready.
    for (int fd : {p.a, p.b}) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return p;
}

// Registers both directions once, so no epoll_ctl is needed later. With EPOLLET an event announces
// a change, so callers must reach EAGAIN before they sleep. The caller closes the returned
// descriptor.
int EdgeEpoll(int fd) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    return ep;
}

// Reads exactly n bytes, sleeping in epoll_wait on EAGAIN; false at the end of the stream.
bool ReadExactly(int fd, int ep, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        // Reading comes before any wait, so bytes left over from an earlier call are found without
        // needing a new edge.
        const ssize_t r = read(fd, buf + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0) {
            return false;
        } else if (errno == EAGAIN) {
            // The event's content is not examined. A wake for writability just leads to another
            // read, which returns EAGAIN again if there is no data.
            epoll_event ev;
            epoll_wait(ep, &ev, 1, -1);
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Sends n bytes, resuming after partial sends: if 48 of 64 were taken, the next call offers 16
// from buf + 48. A hard error returns early without telling the caller.
void WriteAll(int fd, int ep, const char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        const ssize_t r = send(fd, buf + done, n - done, MSG_NOSIGNAL);
        if (r > 0) {
            done += static_cast<size_t>(r);
        } else if (r < 0 && errno == EAGAIN) {
            epoll_event ev;
            epoll_wait(ep, &ev, 1, -1);
        } else if (r < 0 && errno != EINTR) {
            return;
        }
    }
}

// One iteration is one 64-byte round trip, with the peer thread echoing until ReadExactly reports
// the end of the stream.
void BM_PingPong_Plain(benchmark::State& state) {
    Pair p = Connect();
    std::thread echo([fd = p.b] {
        const int ep = EdgeEpoll(fd);
        char buf[bench::kPingBytes];
        while (ReadExactly(fd, ep, buf, sizeof buf)) WriteAll(fd, ep, buf, sizeof buf);
        close(ep);
    });
    const int ep = EdgeEpoll(p.a);
    char buf[bench::kPingBytes] = {};
    std::vector<uint64_t> lat;
    lat.reserve(1 << 16);
    for (auto _ : state) {
        const uint64_t t0 = bench::NowNs();
        WriteAll(p.a, ep, buf, sizeof buf);
        ReadExactly(p.a, ep, buf, sizeof buf);
        // Samples stop at the reserved capacity, which keeps allocation out of the timed loop.
        if (lat.size() < lat.capacity()) lat.push_back(bench::NowNs() - t0);
    }
    // The echo thread reads zero bytes after this and leaves its loop, so the join can finish
    // before p.b is closed.
    shutdown(p.a, SHUT_WR);
    echo.join();
    close(ep);
    close(p.a);
    close(p.b);
    state.SetItemsProcessed(state.iterations());
    bench::ReportLatency(state, lat);
}

void BM_Throughput_Plain(benchmark::State& state) {
    Pair p = Connect();
    std::atomic<bool> done{false};
    std::thread sink([fd = p.b] {
        const int ep = EdgeEpoll(fd);
        std::vector<char> buf(bench::kChunk);
        for (;;) {
            const ssize_t r = read(fd, buf.data(), buf.size());
            if (r == 0) break;
            if (r < 0 && errno == EAGAIN) {
                epoll_event ev;
                epoll_wait(ep, &ev, 1, -1);
            } else if (r < 0 && errno != EINTR) {
                break;
            }
        }
        close(ep);
    });
    const int ep = EdgeEpoll(p.a);
    std::vector<char> chunk(bench::kChunk, 'p');
    for (auto _ : state) {
        // Makes 1024 writes of 64 KiB. WriteAll returns once the kernel has accepted the bytes, so
        // the sink may still be reading when an iteration ends.
        for (size_t sent = 0; sent < bench::kStreamBytes; sent += bench::kChunk) {
            WriteAll(p.a, ep, chunk.data(), chunk.size());
        }
    }
    shutdown(p.a, SHUT_WR);
    sink.join();
    close(ep);
    close(p.a);
    close(p.b);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench::kStreamBytes));
}

// A mutex queue with an eventfd written only to wake a sleeping consumer with no token pending.
class PlainQueue {
public:
    // The eventfd is blocking, so a read on it is how the consumer sleeps.
    PlainQueue() : m_fd(eventfd(0, EFD_CLOEXEC)) {}
    ~PlainQueue() { close(m_fd); }
    // Decides under the lock and writes after releasing it, so the woken consumer does not run
    // into a lock still held here.
    void Post(uint64_t v) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_items.push_back(v);
            // One token is enough for one sleep. If three posts arrive while the consumer sleeps,
            // the first sets the token and writes; the other two see it and just queue their
            // items.
            if (m_sleeping && !m_token) {
                m_token = true;
                wake = true;
            }
        }
        if (wake) {
            const uint64_t one = 1;
            if (write(m_fd, &one, sizeof one) == sizeof one) m_writes.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Returns between 1 and n items, blocking while the queue is empty. The flags describe a
    // single sleeper, so one thread at a time may call it.
    size_t Take(uint64_t* out, size_t n) {
        for (;;) {
            size_t got = 0;
            {
                std::lock_guard<std::mutex> g(m_lock);
                while (got < n && !m_items.empty()) {
                    out[got++] = m_items.front();
                    m_items.pop_front();
                }
                // Set under the same lock that found the queue empty. A later Post therefore sees
                // the sleeper and writes, and no item is stranded between the check and the read.
                m_sleeping = got == 0;
            }
            if (got != 0) return got;
            uint64_t v = 0;
            // The read resets the eventfd to zero. A post that slips in before the token is
            // cleared writes nothing, but its item is found when the loop looks at the queue
            // again.
            if (read(m_fd, &v, sizeof v) == sizeof v) {
                std::lock_guard<std::mutex> g(m_lock);
                m_token = false;
                m_sleeping = false;
            }
        }
    }
    uint64_t writes() const { return m_writes.load(); }

private:
    int m_fd;
    std::mutex m_lock;
    std::deque<uint64_t> m_items;
    bool m_sleeping = false;
    // True from the decision to write until the consumer has read the eventfd; guarded by m_lock,
    // like m_sleeping.
    bool m_token = false;
    std::atomic<uint64_t> m_writes{0};
};

void BM_PostRate_Plain(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    // Lives across all iterations, so its write count and total cover the same packets.
    PlainQueue q;
    uint64_t total = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&q] {
                for (int i = 0; i < bench::kPostsPerProducer; ++i) q.Post(static_cast<uint64_t>(i));
            });
        }
        uint64_t buf[16];
        // Drains exactly what the producers post, 20000 each, in batches of up to 16 before
        // joining them.
        for (long left = long{producers} * bench::kPostsPerProducer; left > 0;)
            left -= static_cast<long>(q.Take(buf, 16));
        for (auto& t : threads) t.join();
        total += static_cast<uint64_t>(producers) * bench::kPostsPerProducer;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["writes_per_packet"] =
        total != 0 ? static_cast<double>(q.writes()) / static_cast<double>(total) : 0;
}

}  // namespace

BENCHMARK(BM_PingPong_Plain)->UseRealTime();
BENCHMARK(BM_Throughput_Plain)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostRate_Plain)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
