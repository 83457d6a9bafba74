// The framework's timers beside asio's and libuv's: ITavrin::CreateTimer (a negative time-out counts
// microseconds) and DeleteTimer on a frame, delivered as MSG_TIMER to the frame's sink (T1, T2, T3), and the
// wake-ups of an idle frame thread (T3).

#include <vector>

#include "contender.h"

namespace contender {
namespace {

uint32_t Microseconds(int64_t us) { return static_cast<uint32_t>(-static_cast<int32_t>(us)); }

void CreateTimer(Frame& f, uint64_t id, uint32_t timeout, uint32_t cyclic = 0) {
    if (f.frame->CreateTimer(id, 0, timeout, cyclic) != S_OK) Fail("CreateTimer refused a timer");
}

// Counts the engine's waits that may block over a window: the first began before it, so each further one is a
// wake-up.
double WakeupsPerSecond(Frame& f, int64_t seconds) {
    peer::SleepUntilNs(NowNs() + 100000000);  // the last delivery's loop turn is over
    const uint64_t before = f.Counters().waits.load();
    peer::SleepUntilNs(NowNs() + seconds * 1000000000);
    return static_cast<double>(f.Counters().waits.load() - before) / static_cast<double>(seconds);
}

}  // namespace

// T1: one timer re-armed from its own MSG_TIMER; lateness = delivery minus due, both CLOCK_MONOTONIC.
void TimerLateness(Context& c) {
    for (int d = 0; d < peer::kTimerPoints; ++d) {
        if (c.sizes.timerShots[d] == 0) continue;
        Frame f(c.factory.get(), c.engine, true);
        const size_t want = static_cast<size_t>(c.sizes.timerShots[d]);
        std::vector<int64_t> late;  // frame thread only until it stops
        late.reserve(want);
        int64_t due = 0;
        Done done;
        auto arm = [&] {
            due = NowNs() + peer::kTimerUs[d] * int64_t{1000};
            CreateTimer(f, 1, Microseconds(peer::kTimerUs[d]));
        };
        f.sink->timer = [&](uint64_t, uint64_t) {
            late.push_back(NowNs() - due);
            if (late.size() < want) {
                arm();
            } else {
                done.Set();
            }
        };
        f.Run(arm);
        done.Wait();
        f.Stop();
        peer::CheckCount("T1 fired", late.size(), want);
        peer::EmitLateness("T1", peer::kTimerLabel[d], kMe, c.engineName, late);
    }
}

// T2: with N timers armed an hour ahead, ns per re-arm (CreateTimer of an id in use replaces it) and per
// DeleteTimer, both on the frame thread; then ns per fire of N timers that are all overdue.
void TimerCost(Context& c) {
    Frame f(c.factory.get(), c.engine, true);
    const uint64_t n = static_cast<uint64_t>(c.sizes.armed);
    const uint32_t hourMs = 3600 * 1000;
    int64_t rearm = 0, cancel = 0;
    f.Run([&] {
        for (uint64_t i = 0; i < n; ++i) CreateTimer(f, i, hourMs + static_cast<uint32_t>(i));
        int64_t t0 = NowNs();
        for (uint64_t i = 0; i < n; ++i) CreateTimer(f, i, hourMs + static_cast<uint32_t>(n - i));
        rearm = NowNs() - t0;
        t0 = NowNs();
        for (uint64_t i = 0; i < n; ++i) f.frame->DeleteTimer(i);
        cancel = NowNs() - t0;
    });
    uint64_t fired = 0;  // frame thread only until it stops
    int64_t start = 0, end = 0;
    Done done;
    f.sink->timer = [&](uint64_t, uint64_t) {
        if (++fired != n) return;
        end = NowNs();
        done.Set();
    };
    f.Run([&] {
        const int64_t base = NowNs();
        for (uint64_t i = 0; i < n; ++i) CreateTimer(f, i, Microseconds(static_cast<int64_t>(1000 * i / n)));
        peer::SleepUntilNs(base + 2000000);  // every one overdue before the loop looks
        start = NowNs();
    });
    done.Wait();
    f.Stop();
    peer::CheckCount("T2 fired", fired, n);
    const double per = static_cast<double>(n);
    peer::EmitRow("T2", "re-arm", kMe, c.engineName, "ns", "lower", static_cast<double>(rearm) / per);
    peer::EmitRow("T2", "cancel", kMe, c.engineName, "ns", "lower", static_cast<double>(cancel) / per);
    peer::EmitRow("T2", "fire", kMe, c.engineName, "ns", "lower", static_cast<double>(end - start) / per);
}

// T3: a periodic 1 ms timer (bcycle); then the wake-ups of an idle frame thread without a timer (a smoke run
// fails above two in 2 s) and with a periodic 1 s timer.
void PeriodicTimer(Context& c) {
    {
        Frame f(c.factory.get(), c.engine, true);
        const int want = c.sizes.periodicFires;
        std::vector<int64_t> fires;  // frame thread only until it stops
        fires.reserve(static_cast<size_t>(want));
        int64_t start = 0;
        Done done;
        f.sink->timer = [&](uint64_t, uint64_t) {
            if (fires.size() == static_cast<size_t>(want)) return;
            fires.push_back(NowNs());
            if (fires.size() == static_cast<size_t>(want)) {
                f.frame->DeleteTimer(1);
                done.Set();
            }
        };
        f.Run([&] {
            start = NowNs();
            CreateTimer(f, 1, 1, 1);
        });
        done.Wait();
        f.Stop();
        peer::ReportPeriodic(kMe, c.engineName, start, fires, want);
    }
    const int64_t seconds = 2;
    Frame idle(c.factory.get(), c.engine, true);
    idle.Run([] {});
    const double quiet = WakeupsPerSecond(idle, seconds);
    if (quiet * static_cast<double>(seconds) > 2) {
        std::fprintf(stderr, "count check failed: T3 idle frame thread woke %.0f times in %lld s\n",
                     quiet * static_cast<double>(seconds), static_cast<long long>(seconds));
        std::exit(1);
    }
    peer::EmitRow("T3", "idle wake-ups/s, no timer", kMe, c.engineName, "wakes/s", "lower", quiet);
    idle.Run([&] { CreateTimer(idle, 2, 1000, 1); });
    peer::EmitRow("T3", "idle wake-ups/s, 1 s timer", kMe, c.engineName, "wakes/s", "lower",
                  WakeupsPerSecond(idle, seconds));
}

}  // namespace contender
