// The asio contender of the side-by-side benchmarks, in asio's ordinary form: one io_context with
// concurrency hint 1 run by one thread, default handler allocation.
//
// Measured calls: asio::post (P1, P2, P3, S1 with std::promise), steady_timer::expires_at / async_wait /
// cancel (T1, T2, T3), ip::tcp::socket::async_read_some and asio::async_write (D1),
// posix::stream_descriptor::async_wait on an eventfd (W1), asio::post to one of 4 io_contexts (L1) and to an
// asio::thread_pool (L2).
//
// Builds alone from bench/peers:  g++ -std=c++20 -O2 -DNDEBUG asio_peer.cpp -o asio_peer -pthread
// Run:  ./asio_peer P1 [--smoke]    (rows in the format of bench/README.md on stdout)

#include <sys/eventfd.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "malloc_interposer.h"
#include "peer_common.h"
#include "pingpong_client.h"

namespace {

using peer::NowNs;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC in libstdc++

const char* const kMe = "asio";

// One io_context run by one thread, kept alive by a work guard until Stop.
struct Loop {
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ctx);
    std::thread thread{[this] {
        peer::TightTimerSlack();
        ctx.run();
    }};
    template <class Fn>
    void Post(Fn fn) {
        asio::post(ctx, std::move(fn));
    }
    void Stop() {
        guard.reset();
        thread.join();
    }
};

Clock::time_point At(int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

// P1 and P2 (peer_common.h) post through Loop::Post.
void CrossThreadPost(const peer::Sizes& sizes) { peer::CrossThreadPost<Loop>(kMe, sizes); }
void LowRateLatency(const peer::Sizes& sizes) { peer::LowRateLatency<Loop>(kMe, sizes); }

// P3: a handler that posts the next one, on the loop thread itself.
void SelfPostChain(const peer::Sizes& sizes) {
    asio::io_context ctx(1);
    uint64_t count = 0;
    int64_t end = 0;
    std::function<void()> step = [&] {
        if (++count < sizes.chain) {
            asio::post(ctx, step);
        } else {
            end = NowNs();
        }
    };
    peer::TightTimerSlack();
    const uint64_t allocs = peer::AllocCount();
    const int64_t begin = NowNs();
    asio::post(ctx, step);
    ctx.run();
    peer::CheckCount("P3 deliveries", count, sizes.chain);
    peer::EmitRow("P3", "chain", kMe, "-", "posts/s", "higher", peer::PerSecond(count, end - begin),
                  peer::AllocsPerMessage(allocs, count));
}

// S1: post a handler and wait for it with a std::promise, from a plain thread and from another loop's
// handler.
uint64_t RoundTrips(asio::io_context& target, uint64_t n) {
    uint64_t served = 0;  // target thread only; read after the last future
    for (uint64_t i = 0; i < n; ++i) {
        std::promise<void> done;
        asio::post(target, [&] {
            ++served;
            done.set_value();
        });
        done.get_future().wait();
    }
    return served;
}

void SendRoundTrip(const peer::Sizes& sizes) {
    Loop target;
    int64_t begin = NowNs();
    peer::CheckCount("S1 round trips", RoundTrips(target.ctx, sizes.roundTrips), sizes.roundTrips);
    peer::EmitRow("S1", "from plain thread", kMe, "-", "trips/s", "higher",
                  peer::PerSecond(sizes.roundTrips, NowNs() - begin));
    Loop caller;
    std::promise<std::pair<uint64_t, int64_t>> result;
    asio::post(caller.ctx, [&] {
        const int64_t start = NowNs();
        const uint64_t served = RoundTrips(target.ctx, sizes.roundTrips);
        result.set_value({served, NowNs() - start});
    });
    const auto [served, ns] = result.get_future().get();
    caller.Stop();
    target.Stop();
    peer::CheckCount("S1 round trips from a loop", served, sizes.roundTrips);
    peer::EmitRow("S1", "from loop thread", kMe, "-", "trips/s", "higher", peer::PerSecond(served, ns));
}

// T1: one steady_timer re-armed at each expiry; lateness = delivery minus due, both CLOCK_MONOTONIC.
void TimerLateness(const peer::Sizes& sizes) {
    peer::TightTimerSlack();
    for (int d = 0; d < peer::kTimerPoints; ++d) {
        if (sizes.timerShots[d] == 0) continue;
        asio::io_context ctx(1);
        asio::steady_timer timer(ctx);
        std::vector<int64_t> late;
        int64_t due = 0;
        std::function<void()> arm = [&] {
            due = NowNs() + peer::kTimerUs[d] * int64_t{1000};
            timer.expires_at(At(due));
            timer.async_wait([&](const asio::error_code& ec) {
                if (ec) return;
                late.push_back(NowNs() - due);
                if (late.size() < static_cast<size_t>(sizes.timerShots[d])) arm();
            });
        };
        arm();
        ctx.run();
        peer::CheckCount("T1 fired", late.size(), static_cast<uint64_t>(sizes.timerShots[d]));
        peer::EmitLateness("T1", peer::kTimerLabel[d], kMe, "-", late);
    }
}

// T2: with N timers armed far ahead, ns per re-arm and per cancel (each including the run of the aborted
// handler that asio queues), and per fire of N overdue timers.
void TimerCost(const peer::Sizes& sizes) {
    peer::TightTimerSlack();
    asio::io_context ctx(1);
    const size_t n = static_cast<size_t>(sizes.armed);
    std::vector<asio::steady_timer> timers;
    timers.reserve(n);
    uint64_t aborted = 0, fired = 0;
    auto handler = [&](const asio::error_code& ec) { ++(ec ? aborted : fired); };
    const auto far = std::chrono::hours(1);
    for (size_t i = 0; i < n; ++i) {
        timers.emplace_back(ctx);
        timers[i].expires_after(far + std::chrono::microseconds(i));
        timers[i].async_wait(handler);
    }
    int64_t t0 = NowNs();
    for (size_t i = 0; i < n; ++i) {
        timers[i].expires_after(far + std::chrono::microseconds(n - i));
        timers[i].async_wait(handler);
    }
    ctx.poll();
    const int64_t rearm = NowNs() - t0;
    t0 = NowNs();
    for (auto& t : timers) t.cancel();
    ctx.restart();
    ctx.poll();
    const int64_t cancel = NowNs() - t0;
    peer::CheckCount("T2 aborted", aborted, 2 * n);
    const int64_t base = NowNs();
    for (size_t i = 0; i < n; ++i) {
        timers[i].expires_at(At(base + static_cast<int64_t>(1000000 * i / n)));  // due within 1 ms
        timers[i].async_wait(handler);
    }
    peer::SleepUntilNs(base + 2000000);
    t0 = NowNs();
    ctx.restart();
    ctx.run();
    const int64_t fire = NowNs() - t0;
    peer::CheckCount("T2 fired", fired, n);
    const double per = static_cast<double>(n);
    peer::EmitRow("T2", "re-arm", kMe, "-", "ns", "lower", static_cast<double>(rearm) / per);
    peer::EmitRow("T2", "cancel", kMe, "-", "ns", "lower", static_cast<double>(cancel) / per);
    peer::EmitRow("T2", "fire", kMe, "-", "ns", "lower", static_cast<double>(fire) / per);
}

// T3: a steady_timer re-armed at its previous expiry + 1 ms, the usual drift-free periodic form.
void PeriodicTimer(const peer::Sizes& sizes) {
    peer::TightTimerSlack();
    asio::io_context ctx(1);
    asio::steady_timer timer(ctx);
    std::vector<int64_t> fires;
    fires.reserve(static_cast<size_t>(sizes.periodicFires));
    std::function<void(const asio::error_code&)> tick = [&](const asio::error_code& ec) {
        if (ec) return;
        fires.push_back(NowNs());
        if (fires.size() == static_cast<size_t>(sizes.periodicFires)) return;
        timer.expires_at(timer.expiry() + std::chrono::milliseconds(1));
        timer.async_wait(tick);
    };
    const int64_t start = NowNs();
    timer.expires_at(At(start + peer::kPeriodNs));
    timer.async_wait(tick);
    ctx.run();
    peer::ReportPeriodic(kMe, "-", start, fires, sizes.periodicFires);
}

// W1: eventfds wrapped in posix::stream_descriptor, each waited on with async_wait(wait_read); the handler
// reads the counter and waits again.
void HandleWaits(const peer::Sizes& sizes) {
    for (const int armed : peer::kWaitCounts) {
        Loop loop;
        peer::SignalProbe probe(sizes.signals);
        std::vector<std::unique_ptr<asio::posix::stream_descriptor>> fds;
        std::function<void(asio::posix::stream_descriptor&)> wait = [&](asio::posix::stream_descriptor& d) {
            d.async_wait(asio::posix::stream_descriptor::wait_read, [&](const asio::error_code& ec) {
                if (ec) return;
                uint64_t value;
                if (read(d.native_handle(), &value, sizeof value) != sizeof value) return;
                probe.Delivered();
                wait(d);
            });
        };
        for (int i = 0; i < armed; ++i)
            fds.push_back(
                std::make_unique<asio::posix::stream_descriptor>(loop.ctx, eventfd(0, EFD_CLOEXEC)));
        std::promise<void> armedAll;
        asio::post(loop.ctx, [&] {
            for (auto& d : fds) wait(*d);
            armedAll.set_value();
        });
        armedAll.get_future().wait();
        peer::RunSignals(probe, sizes.signals, armed, [&](int i) {
            const uint64_t one = 1;
            if (write(fds[static_cast<size_t>(i)]->native_handle(), &one, sizeof one) != sizeof one)
                peer::Die("write");
        });
        asio::post(loop.ctx, [&] {
            for (auto& d : fds) d->close();  // the waits end with operation_aborted
        });
        loop.Stop();
        peer::ReportSignals(kMe, "-", armed, probe, sizes.signals);
    }
}

// D2: the completion of a work item posted to the loop with asio::post (peer_common.h).
void WindowedCompletions(const peer::Sizes& sizes) { peer::WindowedCompletions<Loop>(kMe, sizes); }

// L1: 4 io_contexts run by one thread each (peer_common.h).
void TargetedPool(const peer::Sizes& sizes) { peer::TargetedPost<Loop>(kMe, sizes); }

// L2: a burst of 10 µs jobs posted to an asio::thread_pool of its default size.
void JobBurst(const peer::Sizes& sizes) {
    asio::thread_pool pool;
    peer::JobTally tally(sizes.jobs);
    const int64_t first = NowNs();
    for (uint64_t i = 0; i < sizes.jobs; ++i) asio::post(pool, [&tally] { tally.Run(); });
    tally.Wait();
    pool.join();
    peer::ReportJobs(kMe, "-", tally, first);
}

// D1: an echo server on one io_context thread; the shared client drives it.
struct Session : std::enable_shared_from_this<Session> {
    explicit Session(asio::ip::tcp::socket s, uint64_t& echoed) : socket(std::move(s)), bytes(echoed) {}
    void Read() {
        socket.async_read_some(asio::buffer(buf), [self = shared_from_this()](asio::error_code ec, size_t n) {
            if (ec) return;  // the client's end: the session goes with its last handler
            self->bytes += n;
            asio::async_write(self->socket, asio::buffer(self->buf, n), [self](asio::error_code wec, size_t) {
                if (!wec) self->Read();
            });
        });
    }
    asio::ip::tcp::socket socket;
    uint64_t& bytes;
    std::array<char, 1024> buf;
};

void PingPong(const peer::Sizes& sizes) {
    for (const int conns : {1, 100}) {
        asio::io_context ctx(1);
        asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
        const uint16_t port = acceptor.local_endpoint().port();
        uint64_t echoed = 0;
        int accepted = 0;
        std::function<void()> accept = [&] {
            acceptor.async_accept([&](asio::error_code ec, asio::ip::tcp::socket s) {
                if (ec) return;
                s.set_option(asio::ip::tcp::no_delay(true));
                std::make_shared<Session>(std::move(s), echoed)->Read();
                if (++accepted < conns) accept();
            });
        };
        accept();
        peer::RunPingPongPoint(kMe, conns, sizes.pingSeconds, port, echoed, [&] {
            ctx.run();  // returns when every session has seen the client's end
        });
    }
}

}  // namespace

int main(int argc, char** argv) {
    return peer::PeerMain(argc, argv,
                          {{"P1", CrossThreadPost},
                           {"P2", LowRateLatency},
                           {"P3", SelfPostChain},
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
