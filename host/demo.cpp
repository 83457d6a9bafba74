/*
 * Exercises a frame thread and checks what it delivers. RunDemo creates the thread with a
 * CDemoSink as its event target, posts two timers and a run of numbered messages, dispatches one
 * more, and then blocks in WaitAll. The sink counts on the frame thread in atomics and wakes the
 * waiter after each event. A wrong thread, a wrong order or a failed re-post sets a failure flag
 * that ends the wait early. The start and stop messages are checked last, after the thread is
 * released.
 */
#include "demo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "frame_thread.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"

namespace host {

namespace {

vesksdk::CModuleLogger g_logger("CDemoSink");

constexpr int kMessages = 1000;
constexpr int kChainedTimers = 5;
// One single timer plus the five rounds of the chain, so six timer events are expected.
constexpr int kTimers = 1 + kChainedTimers;
constexpr uint64_t kOneShotTimer = 1;
constexpr uint64_t kChainTimer = 2;
// The posted messages are numbered from 1, which leaves 0 free to mark the dispatched one.
constexpr uint64_t kDispatched = 0;

// Counts what the frame thread delivers and checks that it runs there.
class CDemoSink final
    : public vesksdk::CComObject<CDemoSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
        // Null until SetThread runs and again after it is cleared, so the start and stop messages
        // can arrive without the thread check.
        ITavrinThread* thread = m_thread.load(std::memory_order_acquire);
        if (thread != nullptr && thread->IsCurrentThread(0) != 0) Fail("an event ran off the frame thread");
        VESK_LOG(g_logger, 3,
                 "OnMessage: message=" << message << ", lparam1=" << lparam1 << ", lparam2=" << lparam2);
        if (message == MSG_TIMER) {
            OnTimer(thread, lparam1);
        } else if (message == MSG_EXECUTE && lparam1 == kDispatched) {
            m_dispatched = true;
        } else if (message == MSG_EXECUTE) {
            // The message count doubles as the expected number: after 41 messages the next must
            // carry 42. A gap fails here, and the count still goes up.
            if (lparam1 != static_cast<uint64_t>(m_messages) + 1) Fail("a message arrived out of order");
            ++m_messages;
        } else if (message == MSG_STATE) {
            ++m_states;
        }
        m_changed.notify_all();
        return 0;
    }

    void SetThread(ITavrinThread* thread) noexcept { m_thread.store(thread, std::memory_order_release); }

    // Waits until every timer and message arrived; false on the deadline.
    bool WaitAll(std::chrono::steady_clock::time_point deadline) {
        // A failure also ends the wait with true, so the caller must look at failed() afterwards.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_until(lock, deadline, [this] {
            return m_failed ||
                   (m_timers.load() == kTimers && m_messages.load() == kMessages && m_dispatched.load());
        });
    }

    int timers() const noexcept { return m_timers.load(); }
    int messages() const noexcept { return m_messages.load(); }
    int states() const noexcept { return m_states.load(); }
    bool failed() const noexcept { return m_failed.load(); }

private:
    void OnTimer(ITavrinThread* thread, uint64_t id) noexcept {
        ++m_timers;
        // The id is tested first, so the single timer does not advance the chain. RunDemo posts
        // the first round; rounds 1 to 4 post the next one and round 5 stops.
        if (id == kChainTimer && ++m_chained < kChainedTimers && thread != nullptr) {
            if (thread->Post(nullptr, this, MSG_TIMER, kChainTimer, 20, nullptr) != 0)
                Fail("re-posting a timer failed");
        }
    }
    void Fail(const char* what) noexcept {
        fprintf(stderr, "demo: %s\n", what);
        m_failed = true;
        m_changed.notify_all();
    }

    // Not counted: a reference held here would keep the thread alive after RunDemo lets go of its
    // own.
    std::atomic<ITavrinThread*> m_thread{nullptr};
    std::atomic<int> m_timers{0};
    std::atomic<int> m_chained{0};
    std::atomic<int> m_messages{0};
    std::atomic<int> m_states{0};
    std::atomic<bool> m_dispatched{false};
    std::atomic<bool> m_failed{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

}  // namespace

int RunDemo(InstancesManager* manager, const std::string& engine) {
    // Taken before the set-up, so creating the thread and posting use up part of the ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    CInterfacePtr<ITavrinThreadFactory> factory;
    if (vesksdk::GetInstanceInto(manager, "threadfactory", &factory) != 0) {
        fprintf(stderr, "demo %s: no thread factory\n", engine.c_str());
        return 3;
    }
    IVeskMessageEvents* made = nullptr;
    if (vesksdk::CreateObject<CDemoSink>(&made) != 0) return 3;
    CInterfacePtr<CDemoSink> sink(static_cast<CDemoSink*>(made), false);

    CInterfacePtr<ITavrinThread> thread;
    if (factory->CreateTavrinThread(nullptr, nullptr, EngineChoice(engine), made, thread.put()) != 0 ||
        !thread) {
        fprintf(stderr, "demo %s: no frame thread\n", engine.c_str());
        return 3;
    }
    // Set before anything is posted, so that each posted event is checked for its thread.
    sink->SetThread(thread.get());

    bool ok =
        thread->Post(nullptr, made, MSG_TIMER, kOneShotTimer, static_cast<uint64_t>(-1500), nullptr) == 0 &&
        thread->Post(nullptr, made, MSG_TIMER, kChainTimer, 20, nullptr) == 0;
    // Starts at 1 to match the sink, which expects its count plus one.
    for (int i = 1; ok && i <= kMessages; ++i) {
        ok = thread->Post(nullptr, made, MSG_EXECUTE, static_cast<uint64_t>(i), 0, nullptr) == 0;
    }
    // A message record is closed as part of its delivery.
    if (ok) ok = thread->Dispatch(nullptr, made, MSG_EXECUTE, kDispatched, 0, nullptr) == ERROR_CANCELLED;
    if (!ok) {
        fprintf(stderr, "demo %s: posting failed\n", engine.c_str());
        return 3;
    }
    if (!sink->WaitAll(deadline)) {
        fprintf(stderr, "demo %s: watchdog: timers %d/%d, messages %d/%d\n", engine.c_str(), sink->timers(),
                kTimers, sink->messages(), kMessages);
        return 4;
    }
    if (sink->failed()) return 3;
    // Cleared before the release, so that the stop message does not make the sink call into a
    // thread that is going away.
    sink->SetThread(nullptr);
    // The stop message has arrived when the last reference is gone.
    thread = nullptr;
    // Only meaningful after the release above: until then just the start message can be counted
    // on.
    if (sink->states() != 2) {
        fprintf(stderr, "demo %s: %d state messages, expected start and stop\n", engine.c_str(),
                sink->states());
        return 3;
    }
    printf("demo %s: timers %d/%d, messages %d/%d in order, ok\n", engine.c_str(), sink->timers(), kTimers,
           sink->messages(), kMessages);
    fflush(stdout);
    return 0;
}

}  // namespace host
