// Cross-thread posts into a frame thread on each engine, beside a plain mutex-and-condition-variable queue,
// and the lateness of a 1.5 ms timer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "../common/gbench_rows.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/thread_factory.h"
#include "engine/timer_manager.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace {

using namespace mabrin;

// Measures how fast posts from several threads reach one frame thread, how late a 1.5 ms timer
// fires, and what a plain locked queue manages under the same load. Each framework benchmark
// builds a fresh Frame, whose sink runs on the frame thread and publishes progress through atomics
// that the benchmark thread polls. An iteration ends only when its messages or its timer have been
// handled, so the figures cover delivery as well as posting. Results become state counters, which
// the row reporter turns into rows using the name table in main.
constexpr uint32_t kMessage = 7777;

class CountingSink final
    : public vesksdk::CComObject<CountingSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // For a timer, lparam2 is the due time in microseconds: due at 10000 and handled at 10060
    // records 60. The sample is stored before fired is released, so a waiter that sees fired knows
    // its sample is already in.
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown**) noexcept override {
        if (message == kMessage) count.fetch_add(1, std::memory_order_release);
        if (message == MSG_TIMER) {
            const uint64_t late = MonotonicMicroseconds() - lparam2;
            lateness.push_back(late);
            fired.store(true, std::memory_order_release);
        }
        return S_OK;
    }
    // Never reset, so waiters compare it with a running total of posts rather than with one batch.
    std::atomic<uint64_t> count{0};
    std::atomic<bool> fired{false};
    std::vector<uint64_t> lateness;  // written on the frame thread only, read after it stopped
};

// Members are destroyed in reverse order: the thread is released first, while the sink it delivers
// to and the factory are still held.
struct Frame {
    CInterfacePtr<ITavrinThreadFactory> factory;
    CInterfacePtr<CountingSink> sink;
    CInterfacePtr<ITavrinThread> thread;

    explicit Frame(uint32_t engine) {
        vesksdk::CreateObject<CTavrinThreadFactory>(factory.put(), nullptr);
        vesksdk::CreateObject<CountingSink>(sink.put());
        factory->CreateTavrinThread(nullptr, nullptr, engine, sink.get(), thread.put());
    }
    // The counters belong to the engine inside the thread, so read them before thread is released.
    EngineCounters& Counters() {
        return static_cast<CTavrinThread*>(thread.get())->Pump()->Engine()->Counters();
    }
};

void CrossThreadPost(benchmark::State& state, uint32_t engine) {
    Frame frame(engine);
    const int producers = static_cast<int>(state.range(0));
    constexpr uint64_t kBatch = 10000;
    uint64_t posted = 0;
    // Baseline taken before the loop, so waits during thread start-up up to this point stay out of
    // the ratio.
    const uint64_t waits = frame.Counters().waits.load();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                for (uint64_t i = 0; i < kBatch; ++i)
                    frame.thread->Post(nullptr, frame.sink.get(), kMessage, i, 0, nullptr);
            });
        }
        for (auto& t : threads) t.join();
        // The total is cumulative: with 4 producers the first iteration waits for 40000
        // deliveries, the second for 80000.
        posted += kBatch * producers;
        while (frame.sink->count.load(std::memory_order_acquire) < posted) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<int64_t>(posted));
    // 80 waits over 40000 posts gives 2.0; a low value means one wake served many posts.
    state.counters["waits_per_1k"] =
        posted == 0 ? 0.0 : 1000.0 * static_cast<double>(frame.Counters().waits.load() - waits) / posted;
}

// The floor to beat: a mutex-protected deque and a condition variable, one notify per post.
void PlainQueuePost(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    constexpr uint64_t kBatch = 10000;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<uint64_t> queue;
    std::atomic<uint64_t> done{0};
    bool stop = false;
    std::thread consumer([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return stop || !queue.empty(); });
            // Leaves only once the queue is drained, so a stop request never drops queued items.
            if (queue.empty() && stop) return;
            while (!queue.empty()) {
                queue.pop_front();
                done.fetch_add(1, std::memory_order_release);
            }
        }
    });
    uint64_t posted = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                for (uint64_t i = 0; i < kBatch; ++i) {
                    {
                        std::lock_guard lock(mutex);
                        queue.push_back(i);
                    }
                    // Notifying after the lock is released keeps the woken consumer from blocking
                    // at once on this producer's mutex.
                    cv.notify_one();
                }
            });
        }
        for (auto& t : threads) t.join();
        posted += kBatch * producers;
        while (done.load(std::memory_order_acquire) < posted) std::this_thread::yield();
    }
    {
        // Setting stop under the mutex keeps it from falling between the consumer's predicate
        // check and its sleep, where the notify would be lost and join would hang.
        std::lock_guard lock(mutex);
        stop = true;
    }
    cv.notify_one();
    consumer.join();
    state.SetItemsProcessed(static_cast<int64_t>(posted));
}

void TimerLateness(benchmark::State& state, uint32_t engine) {
    Frame frame(engine);
    constexpr uint32_t kTimeoutUs = 1500;
    for (auto _ : state) {
        // Relaxed is enough: the previous timer has already been seen to fire, and the next does
        // not exist yet.
        frame.sink->fired.store(false, std::memory_order_relaxed);
        const uint64_t due = MonotonicMicroseconds() + kTimeoutUs;
        // The value carries the due time, so the sink measures its own lateness.
        static_cast<CTavrinThread*>(frame.thread.get())
            ->Pump()
            ->CreateTimer(1, due, frame.sink.get(), kTimeoutUs, false);
        while (!frame.sink->fired.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    // Must stay ahead of the sort, since the frame thread appends to this vector.
    frame.thread = nullptr;  // stopped and joined: the samples are ours now
    auto& samples = frame.sink->lateness;
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        // With 1000 sorted samples these read indexes 500 and 990; size * 99 / 100 stays below
        // size, so a non-empty vector is never overrun.
        state.counters["late_p50_us"] = static_cast<double>(samples[samples.size() / 2]);
        state.counters["late_p99_us"] = static_cast<double>(samples[samples.size() * 99 / 100]);
        state.counters["late_max_us"] = static_cast<double>(samples.back());
    }
}

constexpr uint32_t kPort = ENGINE_COMPLETION_PORT;
constexpr uint32_t kApc = ENGINE_APC;

// Real time is used because the work is spread over producers and the consuming thread, which the
// benchmark thread's own CPU time would miss.
BENCHMARK_CAPTURE(CrossThreadPost, port, kPort)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(CrossThreadPost, apc, kApc)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(PlainQueuePost)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(TimerLateness, port, kPort)->UseRealTime();
BENCHMARK_CAPTURE(TimerLateness, apc, kApc)->UseRealTime();

}  // namespace

// Google Benchmark's console output with the rows of bench/README.md beside it.
int main(int argc, char** argv) {
    // The first column must equal the registered name, with the capture label after the slash. An
    // unlisted benchmark would be reported under its own name as "tavrin" with engine "-". The
    // reporter appends the argument to the point, as in "cross-thread post/4".
    bench::RowReporter rows("core_engines",
                            {{"CrossThreadPost/port", "cross-thread post", "tavrin", "port"},
                             {"CrossThreadPost/apc", "cross-thread post", "tavrin", "apc"},
                             {"PlainQueuePost", "cross-thread post", "plain", "-"},
                             {"TimerLateness/port", "1.5ms timer lateness", "tavrin", "port"},
                             {"TimerLateness/apc", "1.5ms timer lateness", "tavrin", "apc"}},
                            "plain");
    return bench::RunWithRows(argc, argv, rows);
}
