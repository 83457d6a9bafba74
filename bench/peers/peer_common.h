#pragma once

// What every contender program of the side-by-side benchmarks shares: the command line, the clock, the row
// output of bench/README.md, percentiles and the count check. Plain C++ and Linux only, so that each peer
// program builds alone with one compiler call.

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alloc_counter.h"

namespace peer {

struct Args {
    std::string scenario;  // P1, P2, ...
    std::string engine;    // the framework's engine, "-" elsewhere
    bool smoke = false;    // tiny sizes: the program only proves it runs and counts right
};

inline Args ParseArgs(int argc, char** argv) {
    Args args;
    args.engine = "-";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            args.smoke = true;
        } else if (std::strncmp(argv[i], "--engine=", 9) == 0) {
            args.engine = argv[i] + 9;
        } else {
            args.scenario = argv[i];
        }
    }
    return args;
}

// CLOCK_MONOTONIC only: every side measures with the same clock.
inline int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void SleepUntilNs(int64_t when) {
    timespec ts{static_cast<time_t>(when / 1000000000), static_cast<long>(when % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// Every loop thread asks for 1 ns of timer slack, as the framework's engine threads do.
inline void TightTimerSlack() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

// One sample in the row format: scenario, point, contender, engine, unit, better, value, reference, target,
// note, tab-separated after the word "row".
inline void EmitRow(const std::string& scenario, const std::string& point, const std::string& contender,
                    const std::string& engine, const char* unit, const char* better, double value,
                    const std::string& note = "-", const char* reference = "-", const char* target = "-") {
    std::printf("row\t%s\t%s\t%s\t%s\t%s\t%s\t%.6g\t%s\t%s\t%s\n", scenario.c_str(), point.c_str(),
                contender.c_str(), engine.c_str(), unit, better, value, reference, target,
                note.empty() ? "-" : note.c_str());
    std::fflush(stdout);
}

// A wrong count ends the run: the harness reports the program and its message.
inline void CheckCount(const char* what, uint64_t got, uint64_t want) {
    if (got == want) return;
    std::fprintf(stderr, "count check failed: %s: got %llu, expected %llu\n", what,
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
    std::exit(1);
}

// Runs the scenario the command line names from a table of (id, function of the program's context).
template <class Context>
int RunScenario(const Args& args, std::initializer_list<std::pair<const char*, void (*)(Context&)>> table,
                Context& context) {
    for (const auto& [id, fn] : table) {
        if (args.scenario == id) {
            fn(context);
            return 0;
        }
    }
    std::fprintf(stderr, "unknown scenario '%s'\n", args.scenario.c_str());
    return 2;
}

// The q-quantile (0..1) of the samples, which it sorts.
inline double Quantile(std::vector<int64_t>& samples, double q) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    const size_t at =
        std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
    return static_cast<double>(samples[at]);
}

// p50, p99 and max of lateness samples in ns, as rows in µs. A timer later than the 1 s margin fails the run.
inline void EmitLateness(const std::string& scenario, const std::string& label, const std::string& contender,
                         const std::string& engine, std::vector<int64_t>& ns, const std::string& note = "-") {
    if (Quantile(ns, 1.0) > 1e9) {
        std::fprintf(stderr, "count check failed: %s %s: a timer %.0f us late, past the 1 s margin\n",
                     scenario.c_str(), label.c_str(), Quantile(ns, 1.0) / 1000.0);
        std::exit(1);
    }
    EmitRow(scenario, label + " p50", contender, engine, "us", "lower", Quantile(ns, 0.50) / 1000.0, note);
    EmitRow(scenario, label + " p99", contender, engine, "us", "lower", Quantile(ns, 0.99) / 1000.0, note);
    EmitRow(scenario, label + " max", contender, engine, "us", "lower", Quantile(ns, 1.0) / 1000.0, note);
}

struct Sizes;
// The main of a peer program: its scenario table run with the sizes the command line asks for.
int PeerMain(int argc, char** argv,
             std::initializer_list<std::pair<const char*, void (*)(const Sizes&)>> table);

// The sizes of the scenarios every contender shares, full or smoke.
struct Sizes {
    explicit Sizes(bool smoke)
        : perProducer(smoke ? 2000 : 100000),
          lowRatePosts(smoke ? 200 : 20000),
          chain(smoke ? 10000 : 200000),
          roundTrips(smoke ? 200 : 10000),
          timerShots{smoke ? 20 : 2000, smoke ? 20 : 1000, smoke ? 3 : 100, smoke ? 0 : 10},
          armed(smoke ? 1000 : 10000),
          pingSeconds(smoke ? 0.1 : 2.0),
          periodicFires(smoke ? 200 : 10000),
          signals(smoke ? 200 : 10000),
          jobs(smoke ? 500 : 10000) {}
    uint64_t perProducer;   // P1: posts per producer
    uint64_t lowRatePosts;  // P2: posts at one per 100 µs
    uint64_t chain;         // P3: self-posts
    uint64_t roundTrips;    // S1
    int timerShots[4];      // T1 at 100 µs, 1.5 ms, 20 ms, 1 s (0: the point is left out)
    int armed;              // T2: timers armed at once
    double pingSeconds;     // D1: time per point
    int periodicFires;      // T3: fires of the 1 ms periodic timer (10 s in full runs)
    uint64_t signals;       // W1: signals per point
    uint64_t jobs;          // L2: jobs of the burst
};

inline constexpr int kProducerCounts[] = {1, 2, 4, 8};
inline constexpr int64_t kLowRateGapNs = 100000;  // P2: one post per 100 µs
inline constexpr int kTimerPoints = 4;
inline constexpr int kTimerUs[kTimerPoints] = {100, 1500, 20000, 1000000};
inline const char* const kTimerLabel[kTimerPoints] = {"100us", "1.5ms", "20ms", "1s"};

inline double PerSecond(uint64_t count, int64_t ns) {
    return ns <= 0 ? 0.0 : static_cast<double>(count) * 1e9 / static_cast<double>(ns);
}

// P1: what the consumer counts on its own thread; the producers post values 0 .. perProducer-1 each.
struct PostTally {
    uint64_t total = 0;
    uint64_t count = 0, sum = 0;
    std::atomic<int64_t> last{0};  // the time of the last delivery
    // On the consumer's thread; true for the last delivery.
    bool Deliver(uint64_t value) {
        sum += value;
        if (++count != total) return false;
        last.store(NowNs(), std::memory_order_release);
        return true;
    }
};

// Starts the producers together at a latch, producer p calling post(p, i) for i < perProducer, and joins
// them; returns the time just before the release, no later than the first post.
template <class Post>
int64_t RunIndexedProducers(int producers, uint64_t perProducer, Post post) {
    std::latch start(producers + 1);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            start.arrive_and_wait();
            for (uint64_t i = 0; i < perProducer; ++i) post(p, i);
        });
    }
    // Taken before this thread's arrival releases the latch, so no post can precede it.
    const int64_t first = NowNs();
    start.arrive_and_wait();
    for (auto& t : threads) t.join();
    return first;
}

// The same with post(i): producers that need not know who they are.
template <class Post>
int64_t RunProducers(int producers, uint64_t perProducer, Post post) {
    return RunIndexedProducers(producers, perProducer, [&](int, uint64_t i) { post(i); });
}

// After the consumer has stopped: the count check and the row of one P1 point.
inline void ReportProducers(const char* contender, const std::string& engine, int producers,
                            uint64_t perProducer, const PostTally& tally, int64_t first,
                            const std::string& note = "-", const std::string& call = "") {
    CheckCount("P1 deliveries", tally.count, tally.total);
    CheckCount("P1 sum", tally.sum, producers * (perProducer * (perProducer - 1) / 2));
    EmitRow("P1", std::to_string(producers) + (producers == 1 ? " producer" : " producers") + call, contender,
            engine, "msg/s", "higher", PerSecond(tally.total, tally.last.load() - first), note);
}

// P2: calls post(stamp) once every 100 µs, n times, the stamp taken just before the call.
template <class Post>
void PostAtLowRate(uint64_t n, Post post) {
    int64_t next = NowNs();
    for (uint64_t i = 0; i < n; ++i) {
        next += kLowRateGapNs;
        SleepUntilNs(next);
        post(NowNs());
    }
}

inline void ReportLowRate(const char* contender, const std::string& engine, std::vector<int64_t>& ns) {
    EmitRow("P2", "p50", contender, engine, "us", "lower", Quantile(ns, 0.50) / 1000.0);
    EmitRow("P2", "p99", contender, engine, "us", "lower", Quantile(ns, 0.99) / 1000.0);
}

// P1 over a peer's loop: Loop runs its own thread, Post(fn) hands fn to that thread, Stop() ends the loop
// after everything posted has run.
template <class Loop>
void CrossThreadPost(const char* contender, const Sizes& sizes) {
    for (const int producers : kProducerCounts) {
        Loop loop;
        PostTally tally;  // loop thread only
        tally.total = sizes.perProducer * static_cast<uint64_t>(producers);
        const uint64_t allocs = AllocCount();
        const int64_t first = RunProducers(producers, sizes.perProducer,
                                           [&](uint64_t i) { loop.Post([&tally, i] { tally.Deliver(i); }); });
        loop.Stop();
        ReportProducers(contender, "-", producers, sizes.perProducer, tally, first,
                        AllocsPerMessage(allocs, tally.total));
    }
}

// P2 over a peer's loop: one post every 100 µs from this thread; post to handler latency.
template <class Loop>
void LowRateLatency(const char* contender, const Sizes& sizes) {
    Loop loop;
    std::vector<int64_t> ns;  // loop thread only until Stop
    ns.reserve(sizes.lowRatePosts);
    PostAtLowRate(sizes.lowRatePosts,
                  [&](int64_t stamp) { loop.Post([&ns, stamp] { ns.push_back(NowNs() - stamp); }); });
    loop.Stop();
    CheckCount("P2 deliveries", ns.size(), sizes.lowRatePosts);
    ReportLowRate(contender, "-", ns);
}

// T3: the fire times of a 1 ms periodic timer started at `start`: the drift over the run (last fire minus
// its ideal time) and the jitter of the intervals (their distance from 1 ms).
inline constexpr int64_t kPeriodNs = 1000000;
inline void ReportPeriodic(const char* contender, const std::string& engine, int64_t start,
                           const std::vector<int64_t>& fires, int want) {
    CheckCount("T3 fires", fires.size(), static_cast<uint64_t>(want));
    std::vector<int64_t> jitter;
    int64_t previous = start;
    for (const int64_t t : fires) {
        jitter.push_back(std::llabs(t - previous - kPeriodNs));
        previous = t;
    }
    const int64_t ideal = start + static_cast<int64_t>(fires.size()) * kPeriodNs;
    EmitRow("T3", "1ms periodic drift", contender, engine, "us", "lower",
            static_cast<double>(fires.back() - ideal) / 1000.0);
    EmitRow("T3", "1ms periodic jitter p50", contender, engine, "us", "lower",
            Quantile(jitter, 0.50) / 1000.0);
    EmitRow("T3", "1ms periodic jitter p99", contender, engine, "us", "lower",
            Quantile(jitter, 0.99) / 1000.0);
}

// W1: signal to handler latency. The signalling thread stamps, signals handle i % armed and waits for that
// delivery before the next signal; the loop thread calls Delivered from its handler.
inline constexpr int kWaitCounts[] = {1, 63};
struct SignalProbe {
    // Room for every sample before any thread may deliver.
    explicit SignalProbe(uint64_t n) { ns.reserve(n); }
    std::atomic<int64_t> stamp{0};
    std::atomic<uint64_t> delivered{0};
    std::vector<int64_t> ns;  // the loop thread's, read after the run
    void Delivered() {
        ns.push_back(NowNs() - stamp.load(std::memory_order_acquire));
        delivered.fetch_add(1, std::memory_order_release);
        delivered.notify_one();
    }
};

template <class Signal>
void RunSignals(SignalProbe& probe, uint64_t n, int armed, Signal signal) {
    for (uint64_t i = 0; i < n; ++i) {
        probe.stamp.store(NowNs(), std::memory_order_release);
        signal(static_cast<int>(i % static_cast<uint64_t>(armed)));
        for (uint64_t d; (d = probe.delivered.load(std::memory_order_acquire)) <= i;)
            probe.delivered.wait(d, std::memory_order_acquire);
    }
}

inline void ReportSignals(const char* contender, const std::string& engine, int armed, SignalProbe& probe,
                          uint64_t n) {
    CheckCount("W1 deliveries", probe.ns.size(), n);
    const std::string label = std::to_string(armed) + (armed == 1 ? " wait armed" : " waits armed");
    EmitRow("W1", label + " p50", contender, engine, "us", "lower", Quantile(probe.ns, 0.50) / 1000.0);
    EmitRow("W1", label + " p99", contender, engine, "us", "lower", Quantile(probe.ns, 0.99) / 1000.0);
}

// L1: producer k posts to pool thread k; each target counts on its own line what it was given and checks
// that one thread, and only one, serves it.
inline constexpr int kPoolThreads = 4;
struct TargetedTally {
    struct alignas(64) Target {
        std::atomic<uint64_t> count{0}, sum{0}, strays{0};
        std::atomic<pid_t> owner{0};
    };
    explicit TargetedTally(uint64_t expectedPerTarget) : perTarget(expectedPerTarget) {}
    // On the thread that serves target k.
    void Deliver(int k, uint64_t value) {
        Target& t = targets[k];
        pid_t expected = 0;
        const pid_t me = gettid();
        if (!t.owner.compare_exchange_strong(expected, me) && expected != me) t.strays.fetch_add(1);
        t.sum.fetch_add(value, std::memory_order_relaxed);
        if (t.count.fetch_add(1, std::memory_order_acq_rel) + 1 != perTarget) return;
        if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 != kPoolThreads) return;
        last.store(NowNs(), std::memory_order_release);
        last.notify_all();
    }
    void Wait() {
        while (last.load(std::memory_order_acquire) == 0) last.wait(0, std::memory_order_acquire);
    }
    uint64_t perTarget;
    Target targets[kPoolThreads];
    std::atomic<int> finished{0};
    std::atomic<int64_t> last{0};
};

inline void ReportTargeted(const char* contender, const std::string& engine, const TargetedTally& tally,
                           int64_t first, const std::string& note = "-") {
    for (int k = 0; k < kPoolThreads; ++k) {
        const auto& t = tally.targets[k];
        CheckCount("L1 deliveries of a target", t.count.load(), tally.perTarget);
        CheckCount("L1 sum of a target", t.sum.load(), tally.perTarget * (tally.perTarget - 1) / 2);
        CheckCount("L1 deliveries on another thread than their target's", t.strays.load(), 0);
        for (int j = 0; j < k; ++j)
            CheckCount("L1 targets served by one thread", t.owner.load() == tally.targets[j].owner.load(), 0);
    }
    EmitRow("L1", "4 threads", contender, engine, "msg/s", "higher",
            PerSecond(tally.perTarget * kPoolThreads, tally.last.load() - first), note);
}

// L2: a burst of jobs of 10 µs each; the makespan runs from the first post to the end of the last job.
inline constexpr int64_t kJobNs = 10000;
struct JobTally {
    explicit JobTally(uint64_t jobCount) : total(jobCount) {}
    // On a worker: the job itself, counted, and the worker counted once.
    void Run() {
        thread_local const JobTally* seen = nullptr;
        if (seen != this) {
            seen = this;
            threads.fetch_add(1, std::memory_order_relaxed);
        }
        const int64_t until = NowNs() + kJobNs;
        while (NowNs() < until) {
        }
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == total) {
            last.store(NowNs(), std::memory_order_release);
            last.notify_all();
        }
    }
    void Wait() {
        while (last.load(std::memory_order_acquire) == 0) last.wait(0, std::memory_order_acquire);
    }
    uint64_t total;
    std::atomic<uint64_t> done{0};
    std::atomic<int> threads{0};
    std::atomic<int64_t> last{0};
};

inline void ReportJobs(const char* contender, const std::string& engine, JobTally& tally, int64_t first) {
    CheckCount("L2 jobs", tally.done.load(), tally.total);
    EmitRow("L2", "burst makespan", contender, engine, "ms", "lower",
            static_cast<double>(tally.last.load() - first) / 1e6,
            "threads " + std::to_string(tally.threads.load()));
}

// D2: one plain thread completes work items cross-thread to a loop with at most kInFlight outstanding (each
// item goes again once its completion ran); completions/s from the first post to the last completion.
inline constexpr size_t kInFlight = 64;
struct CompletionWindow {
    explicit CompletionWindow(uint64_t itemCount) : total(itemCount) {
        for (auto& f : free) f.store(true, std::memory_order_relaxed);
    }
    // On the loop thread: item i completed.
    void Complete(size_t i) {
        free[i].store(true, std::memory_order_release);
        if (++count != total) return;
        last.store(NowNs(), std::memory_order_release);
        last.notify_all();
    }
    // Calls post(i) for free items until total were posted; returns the time before the first.
    template <class Post>
    int64_t Run(Post post) {
        const int64_t first = NowNs();
        for (uint64_t sent = 0; sent < total;) {
            bool any = false;
            for (size_t i = 0; i < kInFlight && sent < total; ++i) {
                if (!free[i].exchange(false, std::memory_order_acq_rel)) continue;
                post(i);
                ++sent;
                any = true;
            }
            if (!any) std::this_thread::yield();
        }
        while (last.load(std::memory_order_acquire) == 0) last.wait(0, std::memory_order_acquire);
        return first;
    }
    void Report(const char* contender, const std::string& engine, int64_t first) const {
        CheckCount("D2 completions", count, total);
        EmitRow("D2", "1 thread, 64 in flight", contender, engine, "completions/s", "higher",
                PerSecond(total, last.load() - first));
    }
    uint64_t total;
    uint64_t count = 0;  // loop thread only until the run ends
    std::atomic<bool> free[kInFlight];
    std::atomic<int64_t> last{0};
};

// D2 over a peer's loop: the completion is a posted handler.
template <class Loop>
void WindowedCompletions(const char* contender, const Sizes& sizes) {
    Loop loop;
    CompletionWindow window(sizes.perProducer);
    const int64_t first = window.Run([&](size_t i) { loop.Post([&window, i] { window.Complete(i); }); });
    loop.Stop();
    window.Report(contender, "-", first);
}

// L1 over 4 of a peer's loops: producer k posts to loop k.
template <class Loop>
void TargetedPost(const char* contender, const Sizes& sizes) {
    std::vector<std::unique_ptr<Loop>> loops;
    for (int k = 0; k < kPoolThreads; ++k) loops.push_back(std::make_unique<Loop>());
    TargetedTally tally(sizes.perProducer);
    const int64_t first = RunIndexedProducers(kPoolThreads, sizes.perProducer, [&](int k, uint64_t i) {
        loops[static_cast<size_t>(k)]->Post([&tally, k, i] { tally.Deliver(k, i); });
    });
    tally.Wait();
    for (auto& loop : loops) loop->Stop();
    ReportTargeted(contender, "-", tally, first);
}

inline int PeerMain(int argc, char** argv,
                    std::initializer_list<std::pair<const char*, void (*)(const Sizes&)>> table) {
    const Args args = ParseArgs(argc, argv);
    const Sizes sizes(args.smoke);
    return RunScenario<const Sizes>(args, table, sizes);
}

}  // namespace peer
