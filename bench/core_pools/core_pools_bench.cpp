// Entry points of the pool measurements: posts, handle waits and timers through the core's thread pools.
// Each runs once here (smoke in CI); the side-by-side runs against other libraries build on them.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "../common/gbench_rows.h"
#include "engine/iocp_engine.h"
#include "operation/overlapped_record.h"
#include "operation/vesk_io_operation.h"
#include "pal/kernel.h"
#include "pool/thread_pool.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace {

using namespace mabrin;

constexpr uint32_t kMessage = 7777;

class CountingSink final
    : public vesksdk::CComObject<CountingSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override {
        count.fetch_add(1, std::memory_order_release);
        return answer;
    }
    void WaitFor(uint64_t n) const {
        while (count.load(std::memory_order_acquire) < n) std::this_thread::yield();
    }
    std::atomic<uint64_t> count{0};
    std::atomic<HRESULT> answer{S_OK};
};

CInterfacePtr<IThreadPool> MakePool(int kind) {
    CInterfacePtr<IThreadPool> pool;
    if (kind == 0) NewFixedThreadPool(2, pool.put());
    if (kind == 1) NewAutoxThreadPool(2, 0, pool.put());
    return pool;
}

// Messages posted from one thread and delivered by the pool's threads.
void PoolPost(benchmark::State& state) {
    auto pool = MakePool(static_cast<int>(state.range(0)));
    CInterfacePtr<CountingSink> sink;
    vesksdk::CreateObject<CountingSink>(sink.put());
    constexpr uint64_t kBatch = 1000;
    uint64_t posted = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < kBatch; ++i) pool->Post(nullptr, sink.get(), kMessage, 0, i, nullptr);
        posted += kBatch;
        sink->WaitFor(posted);
    }
    state.SetItemsProcessed(static_cast<int64_t>(posted));
    state.SetLabel(state.range(0) == 0 ? "fixed(2)" : "autox(idle 2)");
}
BENCHMARK(PoolPost)->Arg(0)->Arg(1)->UseRealTime();

// A handle wait of the event pool re-armed after every delivery: signal to delivery, one at a time.
void EventPoolWait(benchmark::State& state) {
    CInterfacePtr<IThreadPool> pool;
    NewEventThreadPool(pool.put());
    CIocp owner;
    CInterfacePtr<CountingSink> sink;
    vesksdk::CreateObject<CountingSink>(sink.put());
    CInterfacePtr<IVeskIoOperation> op;
    NewVeskIoOperation(&owner, sink.get(), 0, nullptr, op.put());
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    pool->Post(op.get(), nullptr, MSG_IOSTART, STEP_WAIT, reinterpret_cast<uintptr_t>(event), nullptr);
    uint64_t signalled = 0;
    for (auto _ : state) {
        SetEvent(event);
        sink->WaitFor(++signalled);
    }
    state.SetItemsProcessed(static_cast<int64_t>(signalled));
    sink->answer = S_FALSE;
    SetEvent(event);
    sink->WaitFor(signalled + 1);
    pool = nullptr;
    COverlappedex* record = RecordOfOperation(op.get());  // lets the operation and its record part
    record->Close();
    record->ReleaseContents();
    CloseHandle(event);
}
BENCHMARK(EventPoolWait)->UseRealTime();

// Timers of zero length posted in a batch to one pool thread, each delivered once.
void PoolTimers(benchmark::State& state) {
    CInterfacePtr<IThreadPool> pool;
    NewFixedThreadPool(1, pool.put());
    CInterfacePtr<CountingSink> sink;
    vesksdk::CreateObject<CountingSink>(sink.put());
    sink->answer = S_FALSE;  // one-shot
    constexpr uint64_t kBatch = 1000;
    uint64_t fired = 0;
    for (auto _ : state) {
        for (uint64_t id = 0; id < kBatch; ++id) pool->Post(nullptr, sink.get(), MSG_TIMER, id, 0, nullptr);
        fired += kBatch;
        sink->WaitFor(fired);
    }
    state.SetItemsProcessed(static_cast<int64_t>(fired));
}
BENCHMARK(PoolTimers)->UseRealTime();

}  // namespace

// Google Benchmark's console output with the rows of bench/README.md beside it.
int main(int argc, char** argv) {
    bench::RowReporter rows("core_pools",
                            {{"PoolPost", "pool post", "tavrin", "-"},
                             {"EventPoolWait", "event pool wait", "tavrin", "-"},
                             {"PoolTimers", "pool timers", "tavrin", "-"}},
                            "-");
    return bench::RunWithRows(argc, argv, rows);
}
