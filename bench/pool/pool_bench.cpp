// The memory pool against the C heap: the same workloads through IMemoryPool::OnMessage ("pool"), through
// the engine directly ("engine") and through malloc/free ("heap": glibc, or whatever LD_PRELOAD puts there).
// --heap-only registers the heap runs alone, for the preloaded peers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory/memory_pool.h"
#include "memory/pulvo.h"
#include "tavrin/codes.h"

namespace {

using common::mem::CPulvo;

// One round of these seven sizes is 99,676 bytes, which W6 repeats until it passes its burst size.
// They are also the sizes W1 and W4 register.
constexpr uint32_t kGoalSizes[] = {64, 96, 1500, 4096, 12000, 16384, 65536};
constexpr uint32_t kInitialSizes[] = {8, 24};
// Operations per timed batch. W1 reads the clock twice per batch rather than per pair, so the cost
// of the clock is spread over 256 pairs.
constexpr int kBatch = 256;

// The adaptor shape the workload templates compile against: Get, Put, Counted and kName. A null
// Counted means there are no statistics to read, and ServedMeter and W6 then leave their counters
// out.
struct Heap {
    static constexpr const char* kName = "heap";
    void* Get(uint32_t size) const noexcept { return std::malloc(size); }
    void Put(void* block) const noexcept { std::free(block); }
    const CPulvo* Counted() const noexcept { return nullptr; }
};

// Sends each request as a message, so its runs include the cost of the virtual interface that
// Direct skips.
struct Pool {
    static constexpr const char* kName = "pool";
    IMemoryPool* pool;
    void* Get(uint32_t size) const noexcept {
        void* block = nullptr;
        // Both arguments are addresses of locals carried as integers: the size is read through the
        // first and the block comes back through the second. If the call stores nothing, Get
        // returns null.
        pool->OnMessage(MSG_REQUEST, reinterpret_cast<uint64_t>(&size), reinterpret_cast<uint64_t>(&block),
                        nullptr);
        return block;
    }
    void Put(void* block) const noexcept {
        pool->OnMessage(MSG_STATE, 0, reinterpret_cast<uint64_t>(block), nullptr);
    }
    // The unchecked downcast holds only because the pools here come from NewPool, which creates
    // exactly this class.
    const CPulvo* Counted() const noexcept { return &static_cast<mabrin::CMemoryPool*>(pool)->Engine(); }
};

struct Direct {
    static constexpr const char* kName = "engine";
    CPulvo* engine;
    void* Get(uint32_t size) const noexcept {
        // The engine reports a usable size through this out parameter; the workloads don't need
        // it.
        uint32_t usable = 0;
        return engine->Acquire(size, &usable);
    }
    void Put(void* block) const noexcept { engine->Release(block); }
    const CPulvo* Counted() const noexcept { return engine; }
};

// The shared pool every thread of a workload uses, as frames share the process pool.
IMemoryPool* g_pool = nullptr;
// A separate engine from the one inside g_pool, so the shared "engine" and "pool" runs don't warm
// or count each other's blocks. W6 is the exception: it takes the engine of its own fresh pool.
CPulvo* g_engine = nullptr;

// The caller owns the returned reference and gives it back with Release.
IMemoryPool* NewPool() {
    IMemoryPool* pool = nullptr;
    vesksdk::CreateObject<mabrin::CMemoryPool>(&pool, nullptr, 0);
    return pool;
}

// Declared without a body, so an adaptor needs its own specialisation. The specialisations copy
// the global pointers when called, so main must set those before the benchmarks run.
template <class A>
A Shared();
template <>
Heap Shared<Heap>() {
    return {};
}
template <>
Pool Shared<Pool>() {
    return {g_pool};
}
template <>
Direct Shared<Direct>() {
    return {g_engine};
}

// Callers write into what they get; the write also keeps the pair from being optimised away.
inline void Touch(void* block) noexcept {
    *static_cast<volatile char*>(block) = 1;
    benchmark::DoNotOptimize(block);
}

// The steady clock never steps back, so the difference of two readings can't be negative.
int64_t NowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Served share of the engine's acquires between two readings.
struct ServedMeter {
    const CPulvo* engine;
    common::mem::PulvoStatistics start{};
    explicit ServedMeter(const CPulvo* e) : engine(e) {
        // The counters are cumulative for the engine's whole life, so a starting reading is kept
        // and subtracted later.
        if (engine != nullptr) start = engine->Statistics();
    }
    void Report(benchmark::State& state) const {
        if (engine == nullptr) return;
        const auto end = engine->Statistics();
        const uint64_t acquires = end.acquires - start.acquires;
        // With 1000 acquires since the start and 990 of them served, this gives 0.99. No acquires
        // gives 0 instead of a division by zero.
        state.counters["served"] =
            acquires == 0 ? 0.0
                          : static_cast<double>(end.served - start.served) / static_cast<double>(acquires);
    }
};

// Sorts the caller's batch times in place and reports the 99th percentile divided by kBatch. It is
// therefore a percentile of batch averages: one slow pair is diluted by the other 255.
void ReportP99(benchmark::State& state, std::vector<int64_t>& batches) {
    if (batches.empty()) return;
    std::sort(batches.begin(), batches.end());
    // For 200 batches the index is 198, the second slowest; for a single batch it is 0.
    const size_t at = std::min(batches.size() - 1, batches.size() * 99 / 100);
    state.counters["p99_ns"] = static_cast<double>(batches[at]) / kBatch;
}

// W1: alloc+release pairs of one size; the steady state serves from idle blocks. Also W4 with threads.
template <class A>
void PairsOfOneSize(benchmark::State& state, uint32_t size) {
    const A alloc = Shared<A>();
    ServedMeter served(alloc.Counted());
    std::vector<int64_t> batches;
    // Room for 65,536 samples is set aside before timing, so recording one never allocates from
    // the heap under test.
    batches.reserve(1 << 16);
    for (auto _ : state) {
        const int64_t start = NowNs();
        for (int i = 0; i < kBatch; ++i) {
            void* block = alloc.Get(size);
            Touch(block);
            alloc.Put(block);
        }
        // Once the reserved room is full, later batches still run but are not recorded, which
        // keeps push_back from reallocating inside the loop.
        if (batches.size() < batches.capacity()) batches.push_back(NowNs() - start);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["batch"] = kBatch;
    ReportP99(state, batches);
    // The library adds up counters of the same name across threads. The engine is shared, so one
    // thread reports for all; eight threads each reporting 0.99 would show 7.92.
    if (state.thread_index() == 0) served.Report(state);
}

// W2: 1000 allocations, then 1000 releases, newest first (LIFO) or oldest first (FIFO).
template <class A>
void ThousandThenRelease(benchmark::State& state, uint32_t size, bool lifo) {
    constexpr int kCount = 1000;
    const A alloc = Shared<A>();
    ServedMeter served(alloc.Counted());
    // Allocated once outside the loop and refilled each iteration, so its own storage is not part
    // of the measurement.
    std::vector<void*> blocks(kCount);
    for (auto _ : state) {
        for (void*& block : blocks) {
            block = alloc.Get(size);
            Touch(block);
        }
        if (lifo) {
            // Frees blocks[999] down to blocks[0], the reverse of the order they were acquired in.
            for (int i = kCount - 1; i >= 0; --i) alloc.Put(blocks[i]);
        } else {
            for (void* block : blocks) alloc.Put(block);
        }
    }
    state.SetItemsProcessed(state.iterations() * kCount);
    state.counters["batch"] = kCount;
    served.Report(state);
}

// W3: 10,000 live blocks of mixed sizes 8..65536 (log-uniform, fixed seed); each step replaces one.
template <class A>
void MixedLive(benchmark::State& state) {
    constexpr int kLive = 10000;
    constexpr int kScript = 1 << 16;
    const A alloc = Shared<A>();
    // The fixed seed and the script built before timing make every allocator replay the same sizes
    // and slots.
    std::mt19937 random(20260101);
    std::uniform_real_distribution<double> exponent(3.0, 16.0);
    std::vector<uint32_t> sizes(kScript);
    std::vector<uint32_t> slots(kScript);
    for (int i = 0; i < kScript; ++i) {
        // A uniform exponent makes each doubling equally likely: 3.0 gives 8 bytes, 10.5 gives
        // 1448, and values just under 16 give almost 65536.
        sizes[i] = static_cast<uint32_t>(std::exp2(exponent(random)));
        slots[i] = static_cast<uint32_t>(random() % kLive);
    }
    std::vector<void*> live(kLive);
    // Fills every slot first, so the timed loop can release whichever slot the script names, even
    // the same one twice in a row.
    for (int i = 0; i < kLive; ++i) {
        live[i] = alloc.Get(sizes[i]);
        Touch(live[i]);
    }
    // Taken after the fill, so the first 10,000 acquires don't count towards the served share.
    ServedMeter served(alloc.Counted());
    size_t step = 0;
    for (auto _ : state) {
        // The step carries over from one batch to the next and wraps at 65,536, so 256 batches
        // play the script once.
        for (int i = 0; i < kBatch; ++i, step = (step + 1) % kScript) {
            void*& slot = live[slots[step]];
            // The old block goes back before the new one is taken, so the number of live blocks
            // never exceeds 10,000.
            alloc.Put(slot);
            slot = alloc.Get(sizes[step]);
            Touch(slot);
        }
    }
    for (void* block : live) alloc.Put(block);
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["batch"] = kBatch;
    served.Report(state);
}

// W5: thread 0 allocates, thread 1 releases, through a single-producer single-consumer ring.
struct Ring {
    // Head and tail only grow; the slot is the count modulo 1024. Equal counts mean empty, a
    // difference of 1024 means full. A power of two keeps the slots in sequence even if the counts
    // overflow.
    static constexpr size_t kSize = 1024;
    void* slots[kSize];
    // Each counter has its own 64-byte line, so the producer's stores don't evict the line the
    // consumer writes, and the reverse.
    alignas(64) std::atomic<size_t> head{0};
    alignas(64) std::atomic<size_t> tail{0};
};
// Both threads run the same number of iterations, so each pushed block is popped and the ring is
// empty again before another allocator's run uses it.
Ring g_ring;

template <class A>
void AcrossThreads(benchmark::State& state, uint32_t size) {
    const A alloc = Shared<A>();
    const bool producer = state.thread_index() == 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (producer) {
                void* block = alloc.Get(size);
                Touch(block);
                const size_t head = g_ring.head.load(std::memory_order_relaxed);
                // Waits while the ring is full. The acquire pairs with the consumer's release of
                // tail, so a slot is overwritten only after its old pointer has been read.
                while (head - g_ring.tail.load(std::memory_order_acquire) == Ring::kSize)
                    std::this_thread::yield();
                g_ring.slots[head % Ring::kSize] = block;
                // Published after the slot is written; the consumer's acquire of head then
                // guarantees it sees the pointer and the block's contents.
                g_ring.head.store(head + 1, std::memory_order_release);
            } else {
                // Only the consumer writes tail, so it can read its own value relaxed.
                const size_t tail = g_ring.tail.load(std::memory_order_relaxed);
                while (g_ring.head.load(std::memory_order_acquire) == tail) std::this_thread::yield();
                void* block = g_ring.slots[tail % Ring::kSize];
                // The pointer is copied out first, because this store lets the producer reuse the
                // slot.
                g_ring.tail.store(tail + 1, std::memory_order_release);
                alloc.Put(block);
            }
        }
    }
    // Items are summed over the threads, so only the producer counts and each block is one item.
    state.SetItemsProcessed(producer ? state.iterations() * kBatch : 0);
    state.counters["batch"] = kBatch;
}

uint64_t RssBytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        // The second field is the resident page count; the first is read only to get past it. A
        // failed open or parse yields 0.
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// W6: a 100 MB burst of the goal sizes and its release, on a fresh pool: resident memory and bytes held.
template <class A>
void BurstAndRelease(benchmark::State& state) {
    constexpr uint64_t kBurst = 100ull << 20;
    for (auto _ : state) {
        // A new pool per iteration starts without blocks kept from earlier workloads. The heap has
        // no such fresh start.
        IMemoryPool* pool = std::is_same_v<A, Heap> ? nullptr : NewPool();
        A alloc{};
        if constexpr (std::is_same_v<A, Pool>) alloc = Pool{pool};
        if constexpr (std::is_same_v<A, Direct>)
            alloc = Direct{&static_cast<mabrin::CMemoryPool*>(pool)->Engine()};
        const uint64_t before = RssBytes();
        std::vector<void*> blocks;
        uint64_t bytes = 0;
        // Stops at the first total that reaches 104,857,600 bytes: 1052 full rounds, 7364 blocks
        // and 104,859,152 bytes.
        for (size_t i = 0; bytes < kBurst; ++i) {
            const uint32_t size = kGoalSizes[i % std::size(kGoalSizes)];
            void* block = alloc.Get(size);
            // Writing the whole block makes its pages resident; untouched pages would not show in
            // the peak.
            std::memset(block, 1, size);
            blocks.push_back(block);
            bytes += size;
        }
        const uint64_t peak = RssBytes();
        for (void* block : blocks) alloc.Put(block);
        const uint64_t after = RssBytes();
        state.counters["rss_burst_mb"] = static_cast<double>(peak - before) / (1 << 20);
        // Resident memory can end below the starting value, and the unsigned subtraction would
        // then wrap to a huge number, so that case reports 0.
        state.counters["rss_after_mb"] = static_cast<double>(after > before ? after - before : 0) / (1 << 20);
        if (alloc.Counted() != nullptr) {
            state.counters["held_mb"] =
                static_cast<double>(alloc.Counted()->Statistics().bytesHeld) / (1 << 20);
        }
        // Last, because Counted points into the engine this pool owns.
        if (pool != nullptr) pool->Release();
    }
}

template <class A>
void RegisterAll() {
    const std::string name = A::kName;
    // Benchmarks run in registration order, so W6 reads resident memory before this allocator's
    // other workloads run.
    benchmark::RegisterBenchmark(("W6/" + name).c_str(), BurstAndRelease<A>)->Iterations(1);
    for (uint32_t size : kInitialSizes) {
        benchmark::RegisterBenchmark(("W1/" + name + "/" + std::to_string(size)).c_str(), PairsOfOneSize<A>,
                                     size);
    }
    for (uint32_t size : kGoalSizes) {
        benchmark::RegisterBenchmark(("W1/" + name + "/" + std::to_string(size)).c_str(), PairsOfOneSize<A>,
                                     size);
    }
    for (uint32_t size : {64u, 1500u, 16384u}) {
        for (bool lifo : {true, false}) {
            benchmark::RegisterBenchmark(
                ("W2/" + name + "/" + (lifo ? "lifo/" : "fifo/") + std::to_string(size)).c_str(),
                ThousandThenRelease<A>, size, lifo);
        }
    }
    benchmark::RegisterBenchmark(("W3/" + name).c_str(), MixedLive<A>);
    for (uint32_t size : kGoalSizes) {
        // The W1 function again, now with several threads on one shared allocator. Real time is
        // used so that rates follow elapsed time.
        benchmark::RegisterBenchmark(("W4/" + name + "/" + std::to_string(size)).c_str(), PairsOfOneSize<A>,
                                     size)
            ->Threads(1)
            ->Threads(2)
            ->Threads(4)
            ->Threads(8)
            ->UseRealTime();
    }
    // Exactly two threads are required: a lone producer would fill the ring and wait forever.
    for (uint32_t size : {64u, 1500u, 16384u}) {
        benchmark::RegisterBenchmark(("W5/" + name + "/" + std::to_string(size)).c_str(), AcrossThreads<A>,
                                     size)
            ->Threads(2)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool heapOnly = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // Taken out of the arguments here, since the library would report it as unrecognised and
        // main would exit with 1.
        if (std::strcmp(argv[i], "--heap-only") == 0) {
            heapOnly = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    g_pool = NewPool();
    g_engine = new CPulvo(CPulvo::kCoreByteLimit);
    RegisterAll<Heap>();
    if (!heapOnly) {
        RegisterAll<Pool>();
        RegisterAll<Direct>();
    }
    // Removes the flags it knows and lowers count, so whatever remains is an error for the next
    // check.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Their statistics go to standard output; the runner reads the JSON file.
    delete g_engine;
    g_pool->Release();
    return 0;
}
