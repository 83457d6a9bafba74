// The framework's contender of the side-by-side benchmarks: frame threads made by the frame-thread factory,
// on the completion-port engine or the APC engine (--engine=port|apc), measured the way bench/peers measures
// asio and libuv.
//
// Measured calls: IThread::Post with a message (P1, P2, P3) and ITavrinThread::Dispatch, the cross-thread
// send (S1), and the wake-ups of an idle frame thread (T3). The engines' blocking waits per 1,000 posts go
// into the note of every P1 row.

#include <atomic>
#include <functional>
#include <thread>

#include "../peers/peer_common.h"
#include "message_engine.h"
#include "message_pump.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin_thread.h"
#include "thread_factory.h"

namespace {

using namespace mabrin;
using peer::NowNs;

constexpr uint32_t kMessage = 7777;
const char* const kMe = "tavrin";

// Hands every message of kMessage to the scenario's function; the frame thread's own MSG_STATE is ignored.
class FnSink final
    : public vesksdk::CComObject<FnSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
        if (message == kMessage && fn) fn(lparam1, lparam2);
        return S_OK;
    }
    std::function<void(uint64_t, uint64_t)> fn;  // set before the first post
};

// One frame thread on the chosen engine with a sink of its own.
struct Frame {
    CInterfacePtr<FnSink> sink;
    CInterfacePtr<ITavrinThread> thread;

    Frame(ITavrinThreadFactory* factory, uint32_t engine) {
        vesksdk::CreateObject<FnSink>(sink.put());
        if (factory->CreateTavrinThread(nullptr, nullptr, engine, sink.get(), thread.put()) != S_OK) {
            std::fprintf(stderr, "CreateTavrinThread failed\n");
            std::exit(1);
        }
    }
    EngineCounters& Counters() {
        return static_cast<CTavrinThread*>(thread.get())->Pump()->Engine()->Counters();
    }
    void Post(uint64_t lparam1, uint64_t lparam2) {
        if (thread->Post(nullptr, sink.get(), kMessage, lparam1, lparam2, nullptr) != S_OK) {
            std::fprintf(stderr, "count check failed: Post refused a message\n");
            std::exit(1);
        }
    }
};

// Waits for the frame thread's side to finish a scenario.
struct Done {
    std::atomic<bool> flag{false};
    void Set() {
        flag.store(true, std::memory_order_release);
        flag.notify_all();
    }
    void Wait() { flag.wait(false, std::memory_order_acquire); }
};

struct Context {
    CInterfacePtr<ITavrinThreadFactory> factory;
    uint32_t engine;
    std::string engineName;
    peer::Sizes sizes;
};

// P1: N producers post to one frame thread; first post to last delivery.
void CrossThreadPost(Context& c) {
    for (const int producers : peer::kProducerCounts) {
        Frame frame(c.factory.get(), c.engine);
        peer::PostTally tally;  // frame thread only
        tally.total = c.sizes.perProducer * static_cast<uint64_t>(producers);
        Done done;
        frame.sink->fn = [&](uint64_t i, uint64_t) {
            if (tally.Deliver(i)) done.Set();
        };
        const uint64_t waits = frame.Counters().waits.load();
        const int64_t first =
            peer::RunProducers(producers, c.sizes.perProducer, [&](uint64_t i) { frame.Post(i, 0); });
        done.Wait();
        const double waitsPer1k = 1000.0 * static_cast<double>(frame.Counters().waits.load() - waits) /
                                  static_cast<double>(tally.total);
        frame.thread = nullptr;  // stopped and joined
        char note[64];
        std::snprintf(note, sizeof note, "waits/1k posts %.1f", waitsPer1k);
        peer::ReportProducers(kMe, c.engineName, producers, c.sizes.perProducer, tally, first, note);
    }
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
    frame.thread = nullptr;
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
    const int64_t begin = NowNs();
    frame.Post(0, 0);
    done.Wait();
    frame.thread = nullptr;
    peer::CheckCount("P3 deliveries", count, c.sizes.chain);
    peer::EmitRow("P3", "chain", kMe, c.engineName, "posts/s", "higher", peer::PerSecond(count, end - begin));
}

// S1: ITavrinThread::Dispatch from a plain thread, then from another frame thread's sink. A delivered message
// record answers 1223: it is closed as part of its delivery.
uint64_t RoundTrips(Frame& target, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        if (target.thread->Dispatch(nullptr, target.sink.get(), kMessage, i, 0, nullptr) != ERROR_CANCELLED) {
            std::fprintf(stderr, "count check failed: Dispatch did not deliver\n");
            std::exit(1);
        }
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
    caller.thread = nullptr;
    target.thread = nullptr;
    peer::CheckCount("S1 round trips from a frame thread", served.load(), c.sizes.roundTrips);
    peer::EmitRow("S1", "from loop thread", kMe, c.engineName, "trips/s", "higher",
                  peer::PerSecond(c.sizes.roundTrips, ns));
}

// T3, idle part: a frame thread with nothing to do must not wake. The engine counts every wait that may
// block; the first began before the window, so each further one is a wake-up.
void IdleWakeups(Context& c) {
    Frame frame(c.factory.get(), c.engine);
    Done started;
    frame.sink->fn = [&](uint64_t, uint64_t) { started.Set(); };
    frame.Post(0, 0);
    started.Wait();
    const int64_t seconds = 2;
    peer::SleepUntilNs(NowNs() + 100000000);  // the delivery's loop turn is over
    const uint64_t before = frame.Counters().waits.load();
    peer::SleepUntilNs(NowNs() + seconds * 1000000000);
    const uint64_t wakeups = frame.Counters().waits.load() - before;
    frame.thread = nullptr;
    if (wakeups > 2) {
        std::fprintf(stderr, "count check failed: T3 idle frame thread woke %llu times in %lld s\n",
                     static_cast<unsigned long long>(wakeups), static_cast<long long>(seconds));
        std::exit(1);
    }
    peer::EmitRow("T3", "idle wake-ups/s, no timer", kMe, c.engineName, "wakes/s", "lower",
                  static_cast<double>(wakeups) / static_cast<double>(seconds));
}

}  // namespace

int main(int argc, char** argv) {
    const peer::Args args = peer::ParseArgs(argc, argv);
    Context c{{}, 0, args.engine, peer::Sizes(args.smoke)};
    if (args.engine == "port") {
        c.engine = static_cast<uint32_t>(-2);
    } else if (args.engine == "apc") {
        c.engine = static_cast<uint32_t>(-1);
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
                                       {"T3", IdleWakeups}},
                                      c);
}
