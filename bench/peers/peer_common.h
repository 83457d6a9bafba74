#pragma once

// What every contender program of the side-by-side benchmarks shares: the command line, the clock, the row
// output of bench/README.md, percentiles and the count check. Plain C++ and Linux only, so that each peer
// program builds alone with one compiler call.

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// p50, p99 and max of lateness samples in ns, as rows in µs.
inline void EmitLateness(const std::string& scenario, const std::string& label, const std::string& contender,
                         const std::string& engine, std::vector<int64_t>& ns, const std::string& note = "-") {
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
          timerShots{smoke ? 20 : 2000, smoke ? 20 : 1000, smoke ? 3 : 100},
          armed(smoke ? 1000 : 10000),
          pingSeconds(smoke ? 0.1 : 2.0) {}
    uint64_t perProducer;   // P1: posts per producer
    uint64_t lowRatePosts;  // P2: posts at one per 100 µs
    uint64_t chain;         // P3: self-posts
    uint64_t roundTrips;    // S1
    int timerShots[3];      // T1 at 100 µs, 1.5 ms, 20 ms
    int armed;              // T2: timers armed at once
    double pingSeconds;     // D1: time per point
};

inline constexpr int kProducerCounts[] = {1, 2, 4, 8};
inline constexpr int64_t kLowRateGapNs = 100000;  // P2: one post per 100 µs
inline constexpr int kTimerUs[] = {100, 1500, 20000};
inline const char* const kTimerLabel[] = {"100us", "1.5ms", "20ms"};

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

// Starts the producers together at a latch, each calling post(i) for i < perProducer, and joins them; returns
// the time just before the release, no later than the first post.
template <class Post>
int64_t RunProducers(int producers, uint64_t perProducer, Post post) {
    std::latch start(producers + 1);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (uint64_t i = 0; i < perProducer; ++i) post(i);
        });
    }
    // Taken before this thread's arrival releases the latch, so no post can precede it.
    const int64_t first = NowNs();
    start.arrive_and_wait();
    for (auto& t : threads) t.join();
    return first;
}

// After the consumer has stopped: the count check and the row of one P1 point.
inline void ReportProducers(const char* contender, const std::string& engine, int producers,
                            uint64_t perProducer, const PostTally& tally, int64_t first,
                            const std::string& note = "-") {
    CheckCount("P1 deliveries", tally.count, tally.total);
    CheckCount("P1 sum", tally.sum, producers * (perProducer * (perProducer - 1) / 2));
    EmitRow("P1", std::to_string(producers) + (producers == 1 ? " producer" : " producers"), contender,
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
        const int64_t first = RunProducers(producers, sizes.perProducer,
                                           [&](uint64_t i) { loop.Post([&tally, i] { tally.Deliver(i); }); });
        loop.Stop();
        ReportProducers(contender, "-", producers, sizes.perProducer, tally, first);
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

inline int PeerMain(int argc, char** argv,
                    std::initializer_list<std::pair<const char*, void (*)(const Sizes&)>> table) {
    const Args args = ParseArgs(argc, argv);
    const Sizes sizes(args.smoke);
    return RunScenario<const Sizes>(args, table, sizes);
}

}  // namespace peer
