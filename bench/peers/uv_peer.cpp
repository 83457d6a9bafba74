// The libuv contender of the side-by-side benchmarks, in the loop style of libuv's documentation: one
// uv_loop_t run by one thread.
//
// Measured calls: uv_async_send with a mutex-guarded queue (P1, P2, S1 with a condition variable; libuv has
// no other cross-thread post), uv_timer_start / uv_timer_stop (T1, T2, T3 with a repeat of 1 ms; millisecond
// resolution, so T1 runs at 1, 2 and 20 ms), uv_read_start and uv_write (D1), uv_poll_start on an eventfd
// (W1), uv_async_send to one of 4 loops (L1) and uv_queue_work on libuv's own thread pool (L2). P3 has no
// libuv form: a loop cannot post to itself.
//
// Builds alone from bench/peers:  g++ -std=c++20 -O2 -DNDEBUG uv_peer.cpp -o uv_peer -luv -pthread
// Run:  ./uv_peer P1 [--smoke]    (rows in the format of bench/README.md on stdout)

#include <sys/eventfd.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "malloc_interposer.h"
#include "peer_common.h"
#include "pingpong_client.h"

namespace {

using peer::NowNs;

const char* const kMe = "libuv";

// A loop on its own thread with one async handle that drains a queue of callables under a mutex.
class AsyncLoop {
public:
    AsyncLoop() {
        uv_loop_init(&m_loop);
        uv_async_init(&m_loop, &m_async, &AsyncLoop::OnAsync);
        m_async.data = this;
        m_thread = std::thread([this] {
            peer::TightTimerSlack();
            uv_run(&m_loop, UV_RUN_DEFAULT);
        });
    }
    ~AsyncLoop() { Stop(); }

    void Post(std::function<void()> fn) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(fn));
        }
        uv_async_send(&m_async);
    }

    // After every poster has finished: the loop drains what is left, closes its handle and ends.
    void Stop() {
        if (!m_thread.joinable()) return;
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        uv_async_send(&m_async);
        m_thread.join();
        uv_loop_close(&m_loop);
    }

private:
    static void OnAsync(uv_async_t* handle) {
        auto* self = static_cast<AsyncLoop*>(handle->data);
        std::vector<std::function<void()>> batch;
        bool stop;
        {
            std::lock_guard lock(self->m_mutex);
            batch.swap(self->m_queue);
            stop = self->m_stop;
        }
        for (auto& fn : batch) fn();
        if (stop) uv_close(reinterpret_cast<uv_handle_t*>(handle), nullptr);
    }

    uv_loop_t m_loop;
    uv_async_t m_async;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

// P1 and P2 (peer_common.h) post through AsyncLoop::Post.
void CrossThreadPost(const peer::Sizes& sizes) { peer::CrossThreadPost<AsyncLoop>(kMe, sizes); }
void LowRateLatency(const peer::Sizes& sizes) { peer::LowRateLatency<AsyncLoop>(kMe, sizes); }

// S1: post and wait on a condition variable, from a plain thread and from another loop's callback.
uint64_t RoundTrips(AsyncLoop& target, uint64_t n) {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t served = 0;
    for (uint64_t i = 0; i < n; ++i) {
        target.Post([&] {
            std::lock_guard lock(mutex);
            ++served;
            cv.notify_one();
        });
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return served == i + 1; });
    }
    return served;
}

void SendRoundTrip(const peer::Sizes& sizes) {
    AsyncLoop target;
    const int64_t begin = NowNs();
    peer::CheckCount("S1 round trips", RoundTrips(target, sizes.roundTrips), sizes.roundTrips);
    peer::EmitRow("S1", "from plain thread", kMe, "-", "trips/s", "higher",
                  peer::PerSecond(sizes.roundTrips, NowNs() - begin));
    uint64_t served = 0;
    int64_t ns = 0;
    {
        AsyncLoop caller;
        caller.Post([&] {
            const int64_t start = NowNs();
            served = RoundTrips(target, sizes.roundTrips);
            ns = NowNs() - start;
        });
    }  // the caller's loop ends after its callback
    peer::CheckCount("S1 round trips from a loop", served, sizes.roundTrips);
    peer::EmitRow("S1", "from loop thread", kMe, "-", "trips/s", "higher", peer::PerSecond(served, ns));
}

// T1: one uv_timer re-armed at each expiry, at 1, 2 and 20 ms (libuv counts milliseconds).
struct LatenessRun {
    uv_timer_t timer;
    uint64_t ms = 0;
    int64_t due = 0;
    size_t want = 0;
    std::vector<int64_t> late;

    void Arm() {
        uv_update_time(timer.loop);
        due = NowNs() + static_cast<int64_t>(ms) * 1000000;
        uv_timer_start(&timer, &LatenessRun::OnTimer, ms, 0);
    }
    static void OnTimer(uv_timer_t* t) {
        auto* self = static_cast<LatenessRun*>(t->data);
        self->late.push_back(NowNs() - self->due);
        if (self->late.size() < self->want) {
            self->Arm();
        } else {
            uv_close(reinterpret_cast<uv_handle_t*>(t), nullptr);
        }
    }
};

void TimerLateness(const peer::Sizes& sizes) {
    peer::TightTimerSlack();
    const uint64_t ms[peer::kTimerPoints] = {1, 2, 20, 1000};
    for (int d = 0; d < peer::kTimerPoints; ++d) {
        if (sizes.timerShots[d] == 0) continue;
        uv_loop_t loop;
        uv_loop_init(&loop);
        LatenessRun run;
        run.ms = ms[d];
        run.want = static_cast<size_t>(sizes.timerShots[d]);
        uv_timer_init(&loop, &run.timer);
        run.timer.data = &run;
        run.Arm();
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
        peer::CheckCount("T1 fired", run.late.size(), run.want);
        peer::EmitLateness("T1", peer::kTimerLabel[d], kMe, "-", run.late,
                           "at " + std::to_string(ms[d]) + " ms");
    }
}

// T2: with N timers armed far ahead, ns per re-arm (uv_timer_start on an active timer), per uv_timer_stop,
// and per fire of N overdue timers in one loop pass.
void TimerCost(const peer::Sizes& sizes) {
    peer::TightTimerSlack();
    uv_loop_t loop;
    uv_loop_init(&loop);
    const size_t n = static_cast<size_t>(sizes.armed);
    std::vector<uv_timer_t> timers(n);
    uint64_t fired = 0;
    loop.data = &fired;
    auto onFire = [](uv_timer_t* t) { ++*static_cast<uint64_t*>(t->loop->data); };
    const uint64_t far = 3600 * 1000;
    for (size_t i = 0; i < n; ++i) {
        uv_timer_init(&loop, &timers[i]);
        uv_timer_start(&timers[i], onFire, far + i, 0);
    }
    int64_t t0 = NowNs();
    for (size_t i = 0; i < n; ++i) uv_timer_start(&timers[i], onFire, far + n - i, 0);
    const int64_t rearm = NowNs() - t0;
    t0 = NowNs();
    for (auto& t : timers) uv_timer_stop(&t);
    const int64_t cancel = NowNs() - t0;
    uv_update_time(&loop);
    for (auto& t : timers) uv_timer_start(&t, onFire, 1, 0);  // due within 1 ms
    peer::SleepUntilNs(NowNs() + 2000000);
    t0 = NowNs();
    uv_run(&loop, UV_RUN_NOWAIT);
    const int64_t fire = NowNs() - t0;
    peer::CheckCount("T2 fired", fired, n);
    for (auto& t : timers) uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    const double per = static_cast<double>(n);
    peer::EmitRow("T2", "re-arm", kMe, "-", "ns", "lower", static_cast<double>(rearm) / per);
    peer::EmitRow("T2", "cancel", kMe, "-", "ns", "lower", static_cast<double>(cancel) / per);
    peer::EmitRow("T2", "fire", kMe, "-", "ns", "lower", static_cast<double>(fire) / per);
}

// T3: a repeating uv_timer of 1 ms.
struct PeriodicRun {
    uv_timer_t timer;
    size_t want = 0;
    std::vector<int64_t> fires;
    static void OnTimer(uv_timer_t* t) {
        auto* self = static_cast<PeriodicRun*>(t->data);
        self->fires.push_back(NowNs());
        if (self->fires.size() == self->want) uv_close(reinterpret_cast<uv_handle_t*>(t), nullptr);
    }
};

void PeriodicTimer(const peer::Sizes& sizes) {
    peer::TightTimerSlack();
    uv_loop_t loop;
    uv_loop_init(&loop);
    PeriodicRun run;
    run.want = static_cast<size_t>(sizes.periodicFires);
    run.fires.reserve(run.want);
    uv_timer_init(&loop, &run.timer);
    run.timer.data = &run;
    uv_update_time(&loop);
    const int64_t start = NowNs();
    uv_timer_start(&run.timer, &PeriodicRun::OnTimer, 1, 1);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    peer::ReportPeriodic(kMe, "-", start, run.fires, sizes.periodicFires);
}

// W1: eventfds watched with uv_poll (UV_READABLE) on one loop; the callback reads the counter.
struct PollRun {
    explicit PollRun(uint64_t signals) : probe(signals) {}
    std::vector<uv_poll_t> polls;
    std::vector<int> fds;
    peer::SignalProbe probe;
    static void OnReadable(uv_poll_t* handle, int status, int) {
        uint64_t value;
        if (status < 0 || read(*static_cast<int*>(handle->data), &value, sizeof value) != sizeof value)
            return;
        static_cast<PollRun*>(handle->loop->data)->probe.Delivered();
    }
};

void HandleWaits(const peer::Sizes& sizes) {
    for (const int armed : peer::kWaitCounts) {
        PollRun run(sizes.signals);
        run.polls.resize(static_cast<size_t>(armed));
        for (int i = 0; i < armed; ++i) run.fds.push_back(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        uv_loop_t loop;
        uv_loop_init(&loop);
        loop.data = &run;
        uv_async_t stop;  // closes every handle, after which the loop ends
        stop.data = &run;
        uv_async_init(&loop, &stop, [](uv_async_t* a) {
            for (auto& p : static_cast<PollRun*>(a->data)->polls)
                uv_close(reinterpret_cast<uv_handle_t*>(&p), nullptr);
            uv_close(reinterpret_cast<uv_handle_t*>(a), nullptr);
        });
        for (size_t i = 0; i < run.polls.size(); ++i) {
            uv_poll_init(&loop, &run.polls[i], run.fds[i]);
            run.polls[i].data = &run.fds[i];
            uv_poll_start(&run.polls[i], UV_READABLE, &PollRun::OnReadable);
        }
        std::thread thread([&] {
            peer::TightTimerSlack();
            uv_run(&loop, UV_RUN_DEFAULT);
        });
        peer::RunSignals(run.probe, sizes.signals, armed, [&](int i) {
            const uint64_t one = 1;
            if (write(run.fds[static_cast<size_t>(i)], &one, sizeof one) != sizeof one) peer::Die("write");
        });
        uv_async_send(&stop);
        thread.join();
        uv_loop_close(&loop);
        for (const int fd : run.fds) close(fd);
        peer::ReportSignals(kMe, "-", armed, run.probe, sizes.signals);
    }
}

// D2: the completion of a work item posted to the loop with uv_async_send (peer_common.h).
void WindowedCompletions(const peer::Sizes& sizes) { peer::WindowedCompletions<AsyncLoop>(kMe, sizes); }

// L1: 4 loops with an async handle each (peer_common.h).
void TargetedPool(const peer::Sizes& sizes) { peer::TargetedPost<AsyncLoop>(kMe, sizes); }

// L2: a burst of 10 µs jobs through uv_queue_work on libuv's thread pool (its default size).
void JobBurst(const peer::Sizes& sizes) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    peer::JobTally tally(sizes.jobs);
    loop.data = &tally;
    std::vector<uv_work_t> work(sizes.jobs);
    const int64_t first = NowNs();
    for (auto& w : work) {
        uv_queue_work(
            &loop, &w, [](uv_work_t* req) { static_cast<peer::JobTally*>(req->loop->data)->Run(); },
            [](uv_work_t*, int) {});
    }
    uv_run(&loop, UV_RUN_DEFAULT);  // ends after the last job's after-work callback
    uv_loop_close(&loop);
    peer::ReportJobs(kMe, "-", tally, first);
}

// D1: an echo server on one loop, as in libuv's echo-server example; the shared client drives it.
struct Server {
    uv_loop_t loop;
    uv_tcp_t listener;
    int conns = 0;
    int accepted = 0;
    int closed = 0;
    uint64_t echoed = 0;
};

struct WriteReq {
    uv_write_t req;
    uv_buf_t buf;
};

void OnAlloc(uv_handle_t*, size_t suggested, uv_buf_t* buf) {
    buf->base = new char[suggested];
    buf->len = suggested;
}

void OnClosed(uv_handle_t* handle) {
    auto* server = static_cast<Server*>(handle->loop->data);
    delete reinterpret_cast<uv_tcp_t*>(handle);
    if (++server->closed == server->conns)
        uv_close(reinterpret_cast<uv_handle_t*>(&server->listener), nullptr);
}

void OnWritten(uv_write_t* req, int) {
    auto* w = reinterpret_cast<WriteReq*>(req);
    delete[] w->buf.base;
    delete w;
}

void OnRead(uv_stream_t* client, ssize_t nread, const uv_buf_t* buf) {
    if (nread > 0) {
        static_cast<Server*>(client->loop->data)->echoed += static_cast<uint64_t>(nread);
        auto* w = new WriteReq;
        w->buf = uv_buf_init(buf->base, static_cast<unsigned>(nread));
        uv_write(&w->req, client, &w->buf, 1, OnWritten);
        return;
    }
    if (nread < 0) uv_close(reinterpret_cast<uv_handle_t*>(client), OnClosed);
    delete[] buf->base;
}

void OnConnection(uv_stream_t* listener, int status) {
    if (status < 0) return;
    auto* server = static_cast<Server*>(listener->loop->data);
    auto* client = new uv_tcp_t;
    uv_tcp_init(listener->loop, client);
    if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(client)) != 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(client), OnClosed);
        return;
    }
    ++server->accepted;
    uv_tcp_nodelay(client, 1);
    uv_read_start(reinterpret_cast<uv_stream_t*>(client), OnAlloc, OnRead);
}

void PingPong(const peer::Sizes& sizes) {
    for (const int conns : {1, 100}) {
        Server server;
        server.conns = conns;
        uv_loop_init(&server.loop);
        server.loop.data = &server;
        uv_tcp_init(&server.loop, &server.listener);
        sockaddr_in addr{};
        uv_ip4_addr("127.0.0.1", 0, &addr);
        uv_tcp_bind(&server.listener, reinterpret_cast<const sockaddr*>(&addr), 0);
        if (uv_listen(reinterpret_cast<uv_stream_t*>(&server.listener), 256, OnConnection) != 0)
            peer::Die("listen");
        int len = sizeof addr;
        uv_tcp_getsockname(&server.listener, reinterpret_cast<sockaddr*>(&addr), &len);
        peer::RunPingPongPoint(kMe, conns, sizes.pingSeconds, ntohs(addr.sin_port), server.echoed, [&] {
            uv_run(&server.loop, UV_RUN_DEFAULT);  // ends once every connection and the listener are closed
        });
        uv_loop_close(&server.loop);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return peer::PeerMain(argc, argv,
                          {{"P1", CrossThreadPost},
                           {"P2", LowRateLatency},
                           {"S1", SendRoundTrip},
                           {"T1", TimerLateness},
                           {"T2", TimerCost},
                           {"T3", PeriodicTimer},
                           {"W1", HandleWaits},
                           {"L1", TargetedPool},
                           {"L2", JobBurst},
                           {"D1", PingPong},
                           {"D2", WindowedCompletions}});
}
