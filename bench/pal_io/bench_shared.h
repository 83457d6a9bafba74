#pragma once

// What both halves of the I/O benchmark share; neither the layer's socket header nor the system's is included
// here, so each half keeps its own.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace bench {

inline constexpr size_t kPingBytes = 64;
inline constexpr size_t kChunk = 64 * 1024;
inline constexpr size_t kStreamBytes = size_t{64} << 20;  // one throughput iteration
inline constexpr int kPostsPerProducer = 20000;           // one post-rate iteration

inline uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Round-trip latency percentiles in microseconds, as counters.
inline void ReportLatency(benchmark::State& state, std::vector<uint64_t>& ns) {
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    state.counters["p50_us"] = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
    state.counters["p99_us"] =
        static_cast<double>(ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]) / 1000.0;
}

}  // namespace bench
