#pragma once

// What the framework contender's scenario files share: a frame thread with a sink that hands messages to the
// scenario's functions, and the command line's context.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "../peers/peer_common.h"
#include "engine/message_engine.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/thread_factory.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace contender {

using namespace mabrin;
using peer::NowNs;

inline constexpr uint32_t kMessage = 7777;
inline const char* const kMe = "tavrin";

// Hands kMessage to fn, MSG_TIMER to timer, the MSG_STATE of a handle wait to state and MSG_IOCOMPLETE to
// io; the frame thread's own MSG_STATE is ignored. Each function is set before the first message it serves.
class FnSink final
    : public vesksdk::CComObject<FnSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        if (message == kMessage && fn) fn(lparam1, lparam2);
        if (message == MSG_IOCOMPLETE && io && object != nullptr) io(*object, lparam2);
        if (message == MSG_TIMER && timer) timer(lparam1, lparam2);
        if (message == MSG_STATE && lparam1 == 0 && state) return state(lparam2);
        return S_OK;
    }
    std::function<void(uint64_t, uint64_t)> fn;
    std::function<void(uint64_t, uint64_t)> timer;
    std::function<HRESULT(uint64_t)> state;       // its answer: 0 waits again
    std::function<void(IUnknown*, uint64_t)> io;  // the completed operation and its action code
};

[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "count check failed: %s\n", what);
    std::exit(1);
}

// One frame thread on the chosen engine with a sink of its own; a frame on it when timers are wanted.
struct Frame {
    CInterfacePtr<FnSink> sink;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrin> frame;

    Frame(ITavrinThreadFactory* factory, uint32_t engine, bool withFrame = false) {
        vesksdk::CreateObject<FnSink>(sink.put());
        if (factory->CreateTavrinThread(nullptr, nullptr, engine, sink.get(), thread.put()) != S_OK)
            Fail("CreateTavrinThread failed");
        if (withFrame && thread->CreateTavrin(sink.get(), 0, frame.put()) != S_OK)
            Fail("CreateTavrin failed");
    }
    ~Frame() { Stop(); }
    EngineCounters& Counters() {
        return static_cast<CTavrinThread*>(thread.get())->Pump()->Engine()->Counters();
    }
    void Post(uint64_t lparam1, uint64_t lparam2) {
        if (thread->Post(nullptr, sink.get(), kMessage, lparam1, lparam2, nullptr) != S_OK)
            Fail("Post refused a message");
    }
    // Through the frame (needs withFrame): its sink gets the message on the frame thread.
    void PostMessage(uint64_t lparam1, uint64_t lparam2) {
        if (frame->PostMessage(kMessage, lparam1, lparam2, nullptr) != S_OK)
            Fail("PostMessage refused a message");
    }
    // Runs job on the frame thread (a cross-thread send) and returns once it ran.
    void Run(std::function<void()> job) {
        sink->fn = [&](uint64_t, uint64_t) { job(); };
        if (thread->Dispatch(nullptr, sink.get(), kMessage, 0, 0, nullptr) != ERROR_CANCELLED)
            Fail("Dispatch did not deliver");
        sink->fn = nullptr;
    }
    // Closes the frame's operations and records, stops and joins the frame thread; the sink's functions may
    // go after this.
    void Stop() {
        if (frame) frame->Shutdown();
        frame = nullptr;
        thread = nullptr;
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

// D1's client side, over Linux sockets (tavrin_contender.cpp): serve runs the framework's echo server on a
// thread of its own while the shared ping-pong client drives port from this one.
void RunPingPong(Context& c, int conns, uint16_t port, const uint64_t& echoed,
                 const std::function<void()>& serve);

// The scenario files' entry points.
void TimerLateness(Context& c);
void TimerCost(Context& c);
void PeriodicTimer(Context& c);
void HandleWaits(Context& c);
void EventPool(Context& c);
void TargetedPool(Context& c);
void JobBurst(Context& c);
void PingPong(Context& c);

}  // namespace contender
