// The framework's handle waits: kind-17 waits of a frame thread (IThread::Post with message 0) beside asio's
// and libuv's waits on an eventfd (W1), and the event pool "uniqueevtpool" with 1,000 waits (W2).

#include <random>
#include <unordered_map>
#include <vector>

#include "contender.h"
#include "pal/kernel.h"
#include "pool/thread_pool_instances.h"
#include "tavrin/sdk/out_param.h"

namespace contender {
namespace {

struct Events {
    explicit Events(size_t n) {
        for (size_t i = 0; i < n; ++i) handles.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    }
    ~Events() {
        for (HANDLE h : handles) CloseHandle(h);
    }
    uint64_t Value(size_t i) const { return reinterpret_cast<uintptr_t>(handles[i]); }
    std::vector<HANDLE> handles;
};

// Counts W2's deliveries on the pool's threads; a handle is signalled again only once its wait answered.
class PoolSink final
    : public vesksdk::CComObject<PoolSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown**) noexcept override {
        if (message != MSG_STATE) return S_OK;
        // Read before the count: the last delivery of the run must not see the end it lets begin.
        const bool end = ending.load(std::memory_order_acquire);
        const auto at = index->find(lparam2);
        if (at != index->end()) (*outstanding)[at->second].store(false, std::memory_order_release);
        if (delivered.fetch_add(1, std::memory_order_acq_rel) + 1 == want) {
            last.store(NowNs(), std::memory_order_release);
            last.notify_all();
        }
        return end ? S_FALSE : S_OK;
    }
    void WaitFor(uint64_t n) {
        want = n;
        for (uint64_t d; (d = delivered.load(std::memory_order_acquire)) < n;) std::this_thread::yield();
    }
    const std::unordered_map<uint64_t, size_t>* index = nullptr;
    std::vector<std::atomic<bool>>* outstanding = nullptr;
    std::atomic<uint64_t> want{0}, delivered{0};
    std::atomic<int64_t> last{0};
    std::atomic<bool> ending{false};
};

}  // namespace

// W1: one plain thread signals auto-reset events armed as handle waits of one frame thread, one at a time;
// signal to MSG_STATE latency with 1 and with 63 waits armed (the APC engine's table holds 63).
void HandleWaits(Context& c) {
    for (const int armed : peer::kWaitCounts) {
        Events events(static_cast<size_t>(armed));
        Frame f(c.factory.get(), c.engine);
        peer::SignalProbe probe(c.sizes.signals);
        f.sink->state = [&](uint64_t) {
            probe.Delivered();
            return S_OK;  // waits again
        };
        for (int i = 0; i < armed; ++i) {
            if (f.thread->Post(nullptr, f.sink.get(), MSG_IOSTART, STEP_WAIT_QUIET,
                               events.Value(static_cast<size_t>(i)), nullptr) != S_OK)
                Fail("a handle wait was refused");
        }
        f.Run([] {});  // every wait is armed
        peer::RunSignals(probe, c.sizes.signals, armed,
                         [&](int i) { SetEvent(events.handles[static_cast<size_t>(i)]); });
        f.Stop();
        peer::ReportSignals(kMe, c.engineName, armed, probe, c.sizes.signals);
    }
}

// W2: 1,000 waits on the event pool, one operation each; handles signalled at random, each again only after
// its delivery; deliveries/s from the first signal to the last delivery.
void EventPool(Context& c) {
    constexpr size_t kHandles = 1000;
    const uint64_t n = c.sizes.signals * 10;
    Frame f(c.factory.get(), c.engine, true);
    Events events(kHandles);
    std::unordered_map<uint64_t, size_t> index;
    std::vector<std::atomic<bool>> outstanding(kHandles);
    for (size_t i = 0; i < kHandles; ++i) index[events.Value(i)] = i;
    CInterfacePtr<PoolSink> sink;
    vesksdk::CreateObject<PoolSink>(sink.put());
    sink->index = &index;
    sink->outstanding = &outstanding;
    CInterfacePtr<IThreadPool> pool;
    if (MakePoolOnRequest(nullptr, "uniqueevtpool", vesksdk::IidOf(pool), vesksdk::PutVoid(pool)) != S_OK)
        Fail("no event pool");
    std::vector<CInterfacePtr<IVeskIoOperation>> ops(kHandles);
    for (size_t i = 0; i < kHandles; ++i) {
        if (f.frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, ops[i].put()) != S_OK ||
            pool->Post(ops[i].get(), sink.get(), MSG_IOSTART, STEP_WAIT, events.Value(i), nullptr) != S_OK)
            Fail("an event-pool wait was refused");
    }
    std::minstd_rand random(12345);
    sink->want = n;
    const int64_t first = NowNs();
    for (uint64_t sent = 0; sent < n;) {
        const size_t i = random() % kHandles;
        if (outstanding[i].exchange(true, std::memory_order_acq_rel)) continue;
        SetEvent(events.handles[i]);
        ++sent;
    }
    while (sink->last.load(std::memory_order_acquire) == 0) sink->last.wait(0, std::memory_order_acquire);
    const int64_t last = sink->last.load();
    peer::CheckCount("W2 deliveries", sink->delivered.load(), n);
    // Every wait ends at its next signal; then the pool and the operations go.
    sink->ending.store(true, std::memory_order_release);
    for (HANDLE h : events.handles) SetEvent(h);
    sink->WaitFor(n + kHandles);
    pool = nullptr;
    ops.clear();
    f.Stop();
    peer::EmitRow("W2", "1000 handles", kMe, c.engineName, "deliveries/s", "higher",
                  peer::PerSecond(n, last - first));
}

}  // namespace contender
