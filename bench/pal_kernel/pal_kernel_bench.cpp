// The kernel half of the platform layer beside the plain Linux calls it stands on: event ping-pong against an
// eventfd ping-pong, the APC rate with its eventfd writes, waitable-timer lateness against a bare timerfd,
// and the counter's cost per call.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "../common/gbench_rows.h"
#include "pal/kernel.h"

namespace {

// ---- ping-pong ----

void BM_EventPingPong(benchmark::State& state) {
    // Both events are auto-reset and start unsignaled, so a completed wait consumes the signal and
    // the next round needs a new one.
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        // The stop flag is checked after the wait, so the final signal releases the partner
        // without an answering pong.
        while (WaitForSingleObject(ping, INFINITE) == WAIT_OBJECT_0 &&
               !stop.load(std::memory_order_relaxed)) {
            SetEvent(pong);
        }
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    // The flag must be set before the last signal. In the other order the partner could wake, miss
    // the flag and wait on ping for good.
    stop = true;
    SetEvent(ping);
    partner.join();
    // kIsRate divides the iteration count by the elapsed time.
    state.counters["round_trips/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    CloseHandle(ping);
    CloseHandle(pong);
}

// Blocks until the counter is nonzero, then takes its value and resets it to zero. A failed read,
// such as one interrupted by a signal, is tried again.
void WaitEventfd(int fd) {
    uint64_t value = 0;
    while (read(fd, &value, sizeof value) != sizeof value) {
    }
}

// Adds one to the counter, which wakes a blocked reader; a failed write is repeated.
void PostEventfd(int fd) {
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) != sizeof one) {
    }
}

// Same exchange as the event version. The strict alternation keeps each counter at 0 or 1, so an
// eventfd here acts like an auto-reset event.
void BM_PlainEventfdPingPong(benchmark::State& state) {
    const int ping = eventfd(0, EFD_CLOEXEC);
    const int pong = eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            WaitEventfd(ping);
            if (stop.load(std::memory_order_relaxed)) break;
            PostEventfd(pong);
        }
    });
    for (auto _ : state) {
        PostEventfd(ping);
        WaitEventfd(pong);
    }
    // Flag first, then the wake, so the partner finds it set as it comes out of WaitEventfd and
    // skips the reply.
    stop = true;
    PostEventfd(ping);
    partner.join();
    state.counters["round_trips/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    close(ping);
    close(pong);
}

// ---- APC rate ----

struct ApcTarget {
    HANDLE thread = nullptr;
    // Nothing signals this event, so the waiter's infinite waits end through APCs.
    HANDLE never = nullptr;
    std::thread waiter;
    std::atomic<uint64_t> ran{0};
    // Counts returns from the alertable wait. One return can cover several callbacks, so this can
    // stay well below ran.
    std::atomic<uint64_t> sleeps{0};
    std::atomic<bool> stop{false};
};
// Shared by the APC functions, the benchmark body and the setup and teardown hooks; valid from
// StartTarget until StopTarget deletes it.
ApcTarget* g_target = nullptr;

// Runs on the waiter thread, inside its alertable wait.
void CountApc(ULONG_PTR) { g_target->ran.fetch_add(1, std::memory_order_relaxed); }
void StopApc(ULONG_PTR) { g_target->stop = true; }

void StartTarget(const benchmark::State&) {
    g_target = new ApcTarget;
    g_target->never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> ready{false};
    g_target->waiter = std::thread([&ready] {
        // GetCurrentThread gives a pseudo handle that means whichever thread uses it, so the
        // waiter itself must turn it into a real handle that others can queue to.
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_target->thread, 0,
                        FALSE, 0);
        // Publishes the handle. StartTarget spins on this flag, so no APC is queued before the
        // handle exists and the local flag outlives its last use by the waiter.
        ready = true;
        while (!g_target->stop.load()) {
            WaitForSingleObjectEx(g_target->never, INFINITE, TRUE);
            g_target->sleeps.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (!ready.load()) std::this_thread::yield();
}

// Stops the waiter with an APC, which both ends its wait and sets the flag its loop checks. The
// join must come before the handles are closed and the target is deleted.
void StopTarget(const benchmark::State&) {
    QueueUserAPC(StopApc, g_target->thread, 0);
    g_target->waiter.join();
    CloseHandle(g_target->thread);
    CloseHandle(g_target->never);
    delete g_target;
    g_target = nullptr;
}

// Every benchmark thread queues to the same waiter. The starting values are read before the loop,
// where the library holds the threads until all are ready, so they precede the first APC of the
// run.
void BM_QueueUserApc(benchmark::State& state) {
    const uint64_t writesBefore = pal::ApcWakeWrites();
    const uint64_t sleepsBefore = g_target->sleeps.load();
    const uint64_t ranBefore = g_target->ran.load();
    for (auto _ : state) QueueUserAPC(CountApc, g_target->thread, 0);
    if (state.thread_index() == 0) {
        // Set on one thread because the library adds up user counters across threads; the value
        // already covers them all.
        state.counters["apcs/s"] = benchmark::Counter(
            static_cast<double>(state.iterations() * static_cast<uint64_t>(state.threads())),
            benchmark::Counter::kIsRate);
    }
    // Counted per thread and summed: let the waiter catch up, then report the whole run from thread 0.
    const uint64_t expected = ranBefore + state.iterations() * static_cast<uint64_t>(state.threads());
    // With 4 threads of 1000 iterations each, thread 0 waits until ran has grown by 4000, so the
    // ratios below describe a fully drained queue.
    if (state.thread_index() == 0) {
        while (g_target->ran.load() < expected) std::this_thread::yield();
        const double apcs = static_cast<double>(g_target->ran.load() - ranBefore);
        state.counters["writes/apc"] = static_cast<double>(pal::ApcWakeWrites() - writesBefore) / apcs;
        state.counters["sleeps/apc"] = static_cast<double>(g_target->sleeps.load() - sleepsBefore) / apcs;
        // The floor of 1 avoids dividing by zero when the waiter has run callbacks but not yet
        // returned from its wait.
        state.counters["writes/sleep"] =
            static_cast<double>(pal::ApcWakeWrites() - writesBefore) /
            std::max(1.0, static_cast<double>(g_target->sleeps.load() - sleepsBefore));
    }
}

// ---- timer lateness ----

struct Lateness {
    std::vector<double> micros;
    void Report(benchmark::State& state) {
        if (micros.empty()) return;
        std::sort(micros.begin(), micros.end());
        // Picks a sample by truncated rank in the sorted list: with 11 samples, 0.5 gives index 5
        // and 0.99 gives 9.9, hence index 9.
        auto at = [&](double q) {
            return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))];
        };
        state.counters["late_p50_us"] = at(0.5);
        state.counters["late_p99_us"] = at(0.99);
        state.counters["late_max_us"] = micros.back();
    }
};

// Returns the raw counter value as microseconds, which holds only if the counter ticks at 1 MHz.
// Both lateness benchmarks use this clock.
int64_t NowMicros() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

std::atomic<int64_t> g_firedAt{0};
// Runs as an APC on the thread that set the timer, while it waits alertably, and stamps the time
// before the wait returns.
void OnTimer(void*, DWORD, DWORD) { g_firedAt = NowMicros(); }

void BM_WaitableTimerLateness(benchmark::State& state) {
    const int64_t dueMicros = state.range(0);
    HANDLE timer = CreateWaitableTimer(nullptr, TRUE, nullptr);
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Lateness lateness;
    for (auto _ : state) {
        LARGE_INTEGER due{};
        // A negative due time is relative and counted in 100 ns units, so 1500 microseconds
        // becomes -15000.
        due.QuadPart = -dueMicros * 10;
        const int64_t start = NowMicros();
        SetWaitableTimer(timer, &due, 0, OnTimer, nullptr, FALSE);
        // WAIT_IO_COMPLETION says the callback has run, so g_firedAt is fresh. The timeout leaves
        // a second beyond the due time, 1020 ms for 20000 microseconds, and a timeout just waits
        // again.
        while (WaitForSingleObjectEx(never, 1000 + static_cast<DWORD>(dueMicros / 1000), TRUE) !=
               WAIT_IO_COMPLETION) {
        }
        // A timer due after 1500 that fires 1560 after start gives 60 microseconds. The cost of
        // arming it is included.
        lateness.micros.push_back(static_cast<double>(g_firedAt.load() - start - dueMicros));
    }
    lateness.Report(state);
    CloseHandle(timer);
    CloseHandle(never);
}

void BM_PlainTimerfdLateness(benchmark::State& state) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // as the layer sets for its threads
    const int64_t dueMicros = state.range(0);
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    Lateness lateness;
    for (auto _ : state) {
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(dueMicros / 1000000);
        // The remainder below one second goes in as nanoseconds, so tv_nsec stays under its limit:
        // 20000 microseconds become 0 s and 20000000 ns.
        spec.it_value.tv_nsec = static_cast<long>(dueMicros % 1000000) * 1000;
        const int64_t start = NowMicros();
        timerfd_settime(fd, 0, &spec, nullptr);
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, -1) != 1) {
        }
        // Taken as soon as poll returns, so draining the descriptor is not counted as lateness.
        const int64_t fired = NowMicros();
        uint64_t ticks = 0;
        benchmark::DoNotOptimize(read(fd, &ticks, sizeof ticks));
        lateness.micros.push_back(static_cast<double>(fired - start - dueMicros));
    }
    lateness.Report(state);
    close(fd);
}

// ---- counter ----

void BM_QueryPerformanceCounter(benchmark::State& state) {
    LARGE_INTEGER now{};
    for (auto _ : state) {
        QueryPerformanceCounter(&now);
        // Makes the compiler treat the result as used, so the call stays in the measured loop.
        benchmark::DoNotOptimize(now);
    }
}

// Baseline for the counter: one direct read of the monotonic clock per iteration.
void BM_PlainClockGettime(benchmark::State& state) {
    timespec ts{};
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}

}  // namespace

BENCHMARK(BM_EventPingPong)->UseRealTime();
BENCHMARK(BM_PlainEventfdPingPong)->UseRealTime();
// The hooks bracket a whole run, so its 1 or 4 threads share one waiter and its creation is not
// timed.
BENCHMARK(BM_QueueUserApc)->Setup(StartTarget)->Teardown(StopTarget)->Threads(1)->Threads(4)->UseRealTime();
// Arguments are due times in microseconds, identical for both timer benchmarks so that their rows
// can be compared.
BENCHMARK(BM_WaitableTimerLateness)->Arg(100)->Arg(1500)->Arg(20000)->UseRealTime();
BENCHMARK(BM_PlainTimerfdLateness)->Arg(100)->Arg(1500)->Arg(20000)->UseRealTime();
BENCHMARK(BM_QueryPerformanceCounter);
BENCHMARK(BM_PlainClockGettime);

int main(int argc, char** argv) {
    benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
    // Records the processor count the layer reports beside the one from the standard library, as
    // context for reading the figures.
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    benchmark::AddCustomContext("cpus_in_affinity", std::to_string(info.dwNumberOfProcessors));
    // Row names must match the benchmark function names. BM_QueueUserApc has no plain counterpart
    // in this table.
    bench::RowReporter rows("pal_kernel",
                            {{"BM_EventPingPong", "event ping-pong", "tavrin", "-"},
                             {"BM_PlainEventfdPingPong", "event ping-pong", "plain", "-"},
                             {"BM_QueueUserApc", "QueueUserAPC", "tavrin", "-"},
                             {"BM_WaitableTimerLateness", "timer lateness", "tavrin", "-"},
                             {"BM_PlainTimerfdLateness", "timer lateness", "plain", "-"},
                             {"BM_QueryPerformanceCounter", "clock", "tavrin", "-"},
                             {"BM_PlainClockGettime", "clock", "plain", "-"}},
                            "plain");
    return bench::RunWithRows(argc, argv, rows);
}
