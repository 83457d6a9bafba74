// The framework's contender of the side-by-side benchmarks: frame threads made by the frame-thread factory,
// on the completion-port engine or the APC engine (--engine=port|apc), measured the way bench/peers measures
// asio and libuv.
//
// Measured calls: IThread::Post with a message (P1, P2, P3) and ITavrinThread::Dispatch, the cross-thread
// send (S1) here; timers, handle waits and pools in the files named for them. The wake tokens written per
// 1,000 posts and the port engine's batch sizes go into the note of every P1 row.

#include <array>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "../peers/malloc_interposer.h"
#include "../peers/pingpong_client.h"
#include "contender.h"
#include "pal/ioport.h"
#include "pal/synch.h"

namespace contender {
namespace {

// Wake tokens written so far: eventfd writes that woke a sleeping port waiter or APC target (one frame
// thread runs at a time, so the process's count is its own).
uint64_t WakeWrites() { return pal::GetIoCounters().portWakeWrites + pal::ApcWakeWrites(); }

// The port engine's batches (dequeue calls and takes from its post list) since `before` by records per batch,
// as shares of all batches in buckets 1, 2-3, 4-7, 8-15 and 16; empty on the APC engine, which counts none.
using BatchSizes = std::array<uint64_t, EngineCounters::kBatchSizes>;
BatchSizes ReadBatchSizes(const EngineCounters& counters) {
    BatchSizes sizes{};
    for (size_t i = 0; i < sizes.size(); ++i) sizes[i] = counters.batchSizes[i].load();
    return sizes;
}

std::string BatchHistogram(const BatchSizes& before, const BatchSizes& after) {
    constexpr size_t kBucketEnds[] = {1, 3, 7, 15, 16};  // last batch size of each bucket
    uint64_t buckets[std::size(kBucketEnds)] = {}, total = 0;
    size_t bucket = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        if (i + 1 > kBucketEnds[bucket]) ++bucket;
        buckets[bucket] += after[i] - before[i];
        total += after[i] - before[i];
    }
    if (total == 0) return {};
    std::string text = "batches";
    size_t first = 1;
    for (size_t b = 0; b < std::size(kBucketEnds); first = kBucketEnds[b++] + 1) {
        char part[48];
        const double share = 100.0 * static_cast<double>(buckets[b]) / static_cast<double>(total);
        if (first == kBucketEnds[b]) {
            std::snprintf(part, sizeof part, " %zu:%.0f%%", first, share);
        } else {
            std::snprintf(part, sizeof part, " %zu-%zu:%.0f%%", first, kBucketEnds[b], share);
        }
        text += part;
    }
    return text;
}

// P1: N producers post to one frame thread; first post to last delivery. Through the thread's Post, or
// through the frame's PostMessage (those rows carry ", PostMessage").
void CrossThreadPostBy(Context& c, bool throughFrame) {
    for (const int producers : peer::kProducerCounts) {
        Frame frame(c.factory.get(), c.engine, throughFrame);
        peer::PostTally tally;  // frame thread only
        tally.total = c.sizes.perProducer * static_cast<uint64_t>(producers);
        Done done;
        frame.sink->fn = [&](uint64_t i, uint64_t) {
            if (tally.Deliver(i)) done.Set();
        };
        EngineCounters& counters = frame.Counters();
        const uint64_t wakes = WakeWrites();
        const uint64_t dequeues = counters.dequeues.load(), batches = counters.batches.load();
        const BatchSizes sizes = ReadBatchSizes(counters);
        const uint64_t allocs = peer::AllocCount();
        const int64_t first = peer::RunProducers(producers, c.sizes.perProducer, [&](uint64_t i) {
            if (throughFrame)
                frame.PostMessage(i, 0);
            else
                frame.Post(i, 0);
        });
        done.Wait();
        // The engine goes with the frame thread: its counters are read first.
        const double messages = static_cast<double>(tally.total);
        char text[96];
        int at = std::snprintf(text, sizeof text, "wakes/1k posts %.1f",
                               1000.0 * static_cast<double>(WakeWrites() - wakes) / messages);
        if (const uint64_t b = counters.batches.load() - batches; b > 0)  // the port engine's mean batch
            at += std::snprintf(
                text + at, sizeof text - static_cast<size_t>(at), ", batch mean %.1f",
                static_cast<double>(counters.dequeues.load() - dequeues) / static_cast<double>(b));
        std::string note = text;
        if (const std::string h = BatchHistogram(sizes, ReadBatchSizes(counters)); !h.empty())
            note += ", " + h;
        if (const std::string a = peer::AllocsPerMessage(allocs, tally.total); !a.empty()) note += ", " + a;
        frame.Stop();
        peer::ReportProducers(kMe, c.engineName, producers, c.sizes.perProducer, tally, first, note,
                              throughFrame ? ", PostMessage" : "");
    }
}

void CrossThreadPost(Context& c) {
    CrossThreadPostBy(c, false);
    CrossThreadPostBy(c, true);
}

// P2: one post every 100 µs from a plain thread; post to OnMessage latency.
void LowRateLatency(Context& c) {
    Frame frame(c.factory.get(), c.engine);
    std::vector<int64_t> ns;  // frame thread only until it stops
    ns.reserve(c.sizes.lowRatePosts);
    Done done;
    frame.sink->fn = [&](uint64_t, uint64_t stamp) {
        ns.push_back(NowNs() - static_cast<int64_t>(stamp));
        if (ns.size() == c.sizes.lowRatePosts) done.Set();
    };
    peer::PostAtLowRate(c.sizes.lowRatePosts,
                        [&](int64_t stamp) { frame.Post(0, static_cast<uint64_t>(stamp)); });
    done.Wait();
    frame.Stop();
    peer::CheckCount("P2 deliveries", ns.size(), c.sizes.lowRatePosts);
    peer::ReportLowRate(kMe, c.engineName, ns);
}

// P3: the sink posts the next message to its own frame thread.
void SelfPostChain(Context& c) {
    Frame frame(c.factory.get(), c.engine);
    uint64_t count = 0;
    int64_t end = 0;
    Done done;
    frame.sink->fn = [&](uint64_t, uint64_t) {
        if (++count < c.sizes.chain) {
            frame.Post(count, 0);
        } else {
            end = NowNs();
            done.Set();
        }
    };
    const uint64_t allocs = peer::AllocCount();
    const int64_t begin = NowNs();
    frame.Post(0, 0);
    done.Wait();
    const std::string note = peer::AllocsPerMessage(allocs, count);
    frame.Stop();
    peer::CheckCount("P3 deliveries", count, c.sizes.chain);
    peer::EmitRow("P3", "chain", kMe, c.engineName, "posts/s", "higher", peer::PerSecond(count, end - begin),
                  note);
}

// S1: ITavrinThread::Dispatch from a plain thread, then from another frame thread's sink. A delivered message
// record answers 1223: it is closed as part of its delivery.
uint64_t RoundTrips(Frame& target, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        if (target.thread->Dispatch(nullptr, target.sink.get(), kMessage, i, 0, nullptr) != ERROR_CANCELLED)
            Fail("Dispatch did not deliver");
    }
    return n;
}

void SendRoundTrip(Context& c) {
    Frame target(c.factory.get(), c.engine);
    std::atomic<uint64_t> served{0};  // counted on the target thread, read here after the Dispatch calls
    target.sink->fn = [&](uint64_t, uint64_t) { served.fetch_add(1, std::memory_order_relaxed); };
    int64_t begin = NowNs();
    RoundTrips(target, c.sizes.roundTrips);
    peer::CheckCount("S1 round trips", served.load(), c.sizes.roundTrips);
    peer::EmitRow("S1", "from plain thread", kMe, c.engineName, "trips/s", "higher",
                  peer::PerSecond(c.sizes.roundTrips, NowNs() - begin));
    served.store(0);
    Frame caller(c.factory.get(), c.engine);
    int64_t ns = 0;
    Done done;
    caller.sink->fn = [&](uint64_t, uint64_t) {
        const int64_t start = NowNs();
        RoundTrips(target, c.sizes.roundTrips);
        ns = NowNs() - start;
        done.Set();
    };
    caller.Post(0, 0);
    done.Wait();
    caller.Stop();
    target.Stop();
    peer::CheckCount("S1 round trips from a frame thread", served.load(), c.sizes.roundTrips);
    peer::EmitRow("S1", "from loop thread", kMe, c.engineName, "trips/s", "higher",
                  peer::PerSecond(c.sizes.roundTrips, ns));
}

// D2: a plain thread completes operations of a frame with ITavrinThread::PostVeskIoOperation, 64 in flight;
// each is posted again once its MSG_IOCOMPLETE reached the frame's sink.
void OperationCompletions(Context& c) {
    Frame f(c.factory.get(), c.engine, true);
    std::vector<CInterfacePtr<IVeskIoOperation>> ops(peer::kInFlight);
    std::unordered_map<IUnknown*, size_t> index;
    for (size_t i = 0; i < ops.size(); ++i) {
        if (f.frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, ops[i].put()) != S_OK ||
            ops[i]->SetOpParams(MSG_IOCOMPLETE, nullptr, 0) != S_OK)
            Fail("no operation");
        index[ops[i].get()] = i;
    }
    peer::CompletionWindow window(c.sizes.perProducer);
    f.sink->io = [&](IUnknown* op, uint64_t) {
        const auto at = index.find(op);
        if (at != index.end()) window.Complete(at->second);
    };
    const int64_t first = window.Run([&](size_t i) {
        if (f.thread->PostVeskIoOperation(ops[i].get()) != S_OK) Fail("PostVeskIoOperation refused");
    });
    ops.clear();
    f.Stop();
    window.Report(kMe, c.engineName, first);
}

}  // namespace

void RunPingPong(Context& c, int conns, uint16_t port, const uint64_t& echoed,
                 const std::function<void()>& serve) {
    peer::RunPingPongPoint(kMe, conns, c.sizes.pingSeconds, port, echoed, serve, c.engineName);
}

}  // namespace contender

int main(int argc, char** argv) {
    using namespace contender;
    const peer::Args args = peer::ParseArgs(argc, argv);
    Context c{{}, 0, args.engine, peer::Sizes(args.smoke)};
    if (args.engine == "port") {
        c.engine = ENGINE_COMPLETION_PORT;
    } else if (args.engine == "apc") {
        c.engine = ENGINE_APC;
    } else {
        std::fprintf(stderr, "--engine=port or --engine=apc\n");
        return 2;
    }
    vesksdk::CreateObject<CTavrinThreadFactory>(c.factory.put(), nullptr);
    return peer::RunScenario<Context>(args,
                                      {{"P1", CrossThreadPost},
                                       {"P2", LowRateLatency},
                                       {"P3", SelfPostChain},
                                       {"S1", SendRoundTrip},
                                       {"D1", PingPong},
                                       {"D2", OperationCompletions},
                                       {"T1", TimerLateness},
                                       {"T2", TimerCost},
                                       {"T3", PeriodicTimer},
                                       {"W1", HandleWaits},
                                       {"W2", EventPool},
                                       {"L1", TargetedPool},
                                       {"L2", JobBurst}},
                                      c);
}
