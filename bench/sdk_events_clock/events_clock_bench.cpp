// The event adapter against a direct virtual call, and the microsecond clock against a raw clock_gettime.
#include <benchmark/benchmark.h>
#include <time.h>

#include "../common/gbench_rows.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/clock.h"
#include "tavrin/sdk/message_events.h"

namespace {

class Handler : public vesksdk::vesk_message_events_impl {
public:
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t, IUnknown**) noexcept override {
        benchmark::DoNotOptimize(sum += message + lparam1);
        return S_OK;
    }
    uint64_t sum = 0;
};

Handler& Shared() {
    static Handler* handler = new Handler;  // shared by the threads of one run
    return *handler;
}

void BM_DirectVirtualCall(benchmark::State& state) {
    Handler handler;
    vesksdk::vesk_message_events_base* base = &handler;
    benchmark::DoNotOptimize(base);
    for (auto _ : state) benchmark::DoNotOptimize(base->OnMessage(MSG_STATE, 1, 0, nullptr));
}
BENCHMARK(BM_DirectVirtualCall);

// Uncontended with one thread, contended with two delivering to one handler.
void BM_Event1OnMessage(benchmark::State& state) {
    IVeskMessageEvents* events = Shared().GetMessageEvents();
    for (auto _ : state) benchmark::DoNotOptimize(events->OnMessage(MSG_STATE, 1, 0, nullptr));
}
BENCHMARK(BM_Event1OnMessage)->Threads(1)->Threads(2)->UseRealTime();

void BM_GetMicroseconds(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vesksdk::GetMicroseconds());
}
BENCHMARK(BM_GetMicroseconds);

void BM_RawClockGettime(benchmark::State& state) {
    for (auto _ : state) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_RawClockGettime);

}  // namespace

// Google Benchmark's console output with the rows of bench/README.md beside it.
int main(int argc, char** argv) {
    bench::RowReporter rows("sdk_events_clock",
                            {{"BM_DirectVirtualCall", "OnMessage", "plain", "-"},
                             {"BM_Event1OnMessage", "OnMessage", "tavrin", "-"},
                             {"BM_GetMicroseconds", "clock", "tavrin", "-"},
                             {"BM_RawClockGettime", "clock", "plain", "-"}},
                            "plain");
    return bench::RunWithRows(argc, argv, rows);
}
