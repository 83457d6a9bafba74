/*
 * Starts a frame thread and waits until it reports its state, or runs one request on an existing
 * thread within a time limit. Both calls wrap the caller's sink in a small object that forwards
 * messages, records the outcome under a mutex and signals a condition variable on which the
 * calling thread waits. The wrappers are reference counted, because the other thread may still
 * hold one after a wait has timed out.
 */
#include "tavrin/sdk/frame_thread_start.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/out_param.h"

namespace vesksdk {

namespace {

// The new thread's sink: notes the start or the stop and hands every message on to the caller's sink.
class CStartWatch final : public CComObject<CStartWatch, CMultiThreadModelObject, IVeskMessageEvents> {
public:
    explicit CStartWatch(IVeskMessageEvents* events) noexcept : m_events(events) {}

    // The caller's sink runs first and outside the lock, so it has already seen the start when
    // StartFrameThread returns. Its answer to a state message is dropped in favour of S_OK;
    // without a sink, other messages get E_NOTIMPL.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        const HRESULT hr = m_events ? m_events->OnMessage(message, lparam1, lparam2, object)
                                    : (message == MSG_STATE ? S_OK : E_NOTIMPL);
        if (message == MSG_STATE) {
            {
                std::scoped_lock lock(m_mutex);
                // Only the first state counts: a start followed at once by a stop (lparam2 1, then
                // 0) stays kStarted, even if Wait looks later.
                if (m_state == State::kWaiting) m_state = lparam2 != 0 ? State::kStarted : State::kStopped;
            }
            m_changed.notify_all();
            return S_OK;
        }
        return hr;
    }

    // 0 once started, E_ABORT when stopped first, ERROR_TIMEOUT when neither came in time.
    HRESULT Wait(uint32_t timeoutMs) {
        std::unique_lock lock(m_mutex);
        // The predicate is tested before sleeping and after each wake-up, so a state that came
        // before the wait is not missed.
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this] { return m_state != State::kWaiting; })) {
            return ERROR_TIMEOUT;
        }
        return m_state == State::kStarted ? S_OK : E_ABORT;
    }

private:
    enum class State { kWaiting, kStarted, kStopped };

    CInterfacePtr<IVeskMessageEvents> m_events;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::kWaiting;
};

// Forwards one request to its sink and tells the waiting thread when it ran.
class CRunOnce final : public CComObject<CRunOnce, CMultiThreadModelObject, IVeskMessageEvents> {
public:
    explicit CRunOnce(IVeskMessageEvents* sink) noexcept : m_sink(sink) {}

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        // The flag is set after the sink returns, so WaitRan reports a finished call, not a begun
        // one. The sink's result goes back to the thread and does not reach RunOnThread's caller.
        const HRESULT hr = m_sink->OnMessage(message, lparam1, lparam2, object);
        {
            std::scoped_lock lock(m_mutex);
            m_ran = true;
        }
        m_changed.notify_all();
        return hr;
    }

    bool WaitRan(uint32_t timeoutMs) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_ran; });
    }

private:
    CInterfacePtr<IVeskMessageEvents> m_sink;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ran = false;
};

}  // namespace

HRESULT RunOnThread(ITavrinThread* thread, IVeskMessageEvents* sink, uint64_t lparam1, uint64_t lparam2,
                    uint32_t timeoutMs) noexcept {
    if (thread == nullptr || sink == nullptr) return E_POINTER;
    IVeskMessageEvents* made = nullptr;
    if (const HRESULT hr = CreateObject<CRunOnce>(&made, sink); hr != S_OK) return hr;
    CInterfacePtr<CRunOnce> once(static_cast<CRunOnce*>(made), false);
    // Whether the request ran is what counts: a delivered message record answers as closed, not with 0.
    thread->Dispatch(nullptr, made, MSG_EXECUTE, lparam1, lparam2, nullptr);
    try {
        // A zero wait only reads the flag: a request that Dispatch has already run must not be
        // posted a second time.
        if (once->WaitRan(0)) return S_OK;
        if (const HRESULT hr = thread->Post(nullptr, made, MSG_EXECUTE, lparam1, lparam2, nullptr);
            hr != S_OK) {
            return hr;
        }
        // After ERROR_TIMEOUT the posted request may still run, so the sink must be ready for a
        // late call.
        return once->WaitRan(timeoutMs) ? S_OK : ERROR_TIMEOUT;
    } catch (...) {
        return E_UNEXPECTED;  // a failed wait on the condition
    }
}

HRESULT StartFrameThread(InstancesManager* manager, uint32_t engine, IVeskMessageEvents* events,
                         ITavrinThread** ppThread, uint32_t timeoutMs) noexcept {
    if (ppThread == nullptr) return E_POINTER;
    *ppThread = nullptr;
    if (manager == nullptr) return E_POINTER;
    CInterfacePtr<ITavrinThreadFactory> factory;
    if (const HRESULT hr = GetInstanceInto(manager, "threadfactory", &factory); hr != S_OK || !factory) {
        return hr != S_OK ? hr : E_NOINTERFACE;
    }
    IVeskMessageEvents* made = nullptr;
    if (const HRESULT hr = CreateObject<CStartWatch>(&made, events); hr != S_OK) return hr;
    CInterfacePtr<CStartWatch> watch(static_cast<CStartWatch*>(made), false);

    CInterfacePtr<ITavrinThread> thread;
    if (const HRESULT hr = factory->CreateTavrinThread(nullptr, nullptr, engine, made, thread.put());
        hr != S_OK) {
        return hr;
    }
    if (!thread) return E_UNEXPECTED;
    HRESULT hr = S_OK;
    try {
        hr = watch->Wait(timeoutMs);
    } catch (...) {
        hr = E_UNEXPECTED;  // a failed wait on the condition
    }
    // The caller's pointer is still null here, and the local one releases the thread on return.
    if (hr != S_OK) return hr;
    *ppThread = thread.Detach();
    return S_OK;
}

}  // namespace vesksdk
