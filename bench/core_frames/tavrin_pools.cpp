// The framework's thread pools beside asio's and libuv's: a fixed pool of 4 with posts targeted at thread k
// (IThreadPool::Post with lparam1 = k, L1) and the self-sizing pool "uniqueopspool" under a burst of short
// jobs (L2). The pools run their own engines, the same for --engine=port and --engine=apc.

#include "contender.h"
#include "pool/thread_pool.h"
#include "pool/thread_pool_instances.h"
#include "tavrin/sdk/out_param.h"

namespace contender {
namespace {

class PoolSink final
    : public vesksdk::CComObject<PoolSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
        if (message == kMessage && fn) fn(lparam1, lparam2);
        return S_OK;
    }
    std::function<void(uint64_t, uint64_t)> fn;
};

CInterfacePtr<PoolSink> NewPoolSink() {
    CInterfacePtr<PoolSink> sink;
    vesksdk::CreateObject<PoolSink>(sink.put());
    return sink;
}

void PoolPost(IThreadPool* pool, PoolSink* sink, uint64_t lparam1, uint64_t lparam2) {
    if (pool->Post(nullptr, sink, kMessage, lparam1, lparam2, nullptr) != S_OK)
        Fail("the pool refused a post");
}

}  // namespace

// L1: producer k posts to thread k + 1 of a fixed pool of 4; the target rides in the high half of lparam2.
void TargetedPool(Context& c) {
    CInterfacePtr<IThreadPool> pool;
    if (NewFixedThreadPool(peer::kPoolThreads, pool.put()) != S_OK) Fail("no fixed pool");
    auto sink = NewPoolSink();
    peer::TargetedTally tally(c.sizes.perProducer);
    sink->fn = [&](uint64_t, uint64_t v) { tally.Deliver(static_cast<int>(v >> 32), v & 0xFFFFFFFFu); };
    const int64_t first =
        peer::RunIndexedProducers(peer::kPoolThreads, c.sizes.perProducer, [&](int k, uint64_t i) {
            PoolPost(pool.get(), sink.get(), static_cast<uint64_t>(k) + 1,
                     (static_cast<uint64_t>(k) << 32) | i);
        });
    tally.Wait();
    pool = nullptr;  // its threads end
    peer::ReportTargeted(kMe, c.engineName, tally, first);
}

// L2: a burst of jobs of 10 µs posted to the self-sizing pool "uniqueopspool"; makespan and threads used.
void JobBurst(Context& c) {
    CInterfacePtr<IThreadPool> pool;
    if (MakePoolOnRequest(nullptr, "uniqueopspool", vesksdk::IidOf(pool), vesksdk::PutVoid(pool)) != S_OK)
        Fail("no self-sizing pool");
    auto sink = NewPoolSink();
    peer::JobTally tally(c.sizes.jobs);
    sink->fn = [&](uint64_t, uint64_t) { tally.Run(); };
    const int64_t first = NowNs();
    for (uint64_t i = 0; i < c.sizes.jobs; ++i) PoolPost(pool.get(), sink.get(), 0, i);
    tally.Wait();
    pool = nullptr;
    peer::ReportJobs(kMe, c.engineName, tally, first);
}

}  // namespace contender
