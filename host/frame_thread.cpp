/*
 * Starts frame threads and runs single requests on them, turning both asynchronous steps into
 * calls that block until they took effect. Each uses a small sink object with a flag, a mutex and
 * a condition variable: the frame thread sets the flag in OnMessage and the caller waits up to 30
 * seconds for it. StartFrameThread waits for the thread's MSG_STATE, RunOnThread for a posted
 * MSG_EXECUTE when Dispatch did not return S_OK.
 */
#include "frame_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"

namespace host {

namespace {

// A host thread's own sink: it sees the thread's start message.
class CThreadStart final
    : public vesksdk::CComObject<CThreadStart, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown**) noexcept override {
        if (message != MSG_STATE) return E_NOTIMPL;
        {
            std::scoped_lock lock(m_mutex);
            m_started = true;
        }
        m_changed.notify_all();
        return S_OK;
    }
    bool WaitStarted(std::chrono::seconds limit) {
        std::unique_lock lock(m_mutex);
        // The flag is tested before sleeping, so a start message that arrived before this call is
        // not missed; false means the limit passed.
        return m_changed.wait_for(lock, limit, [this] { return m_started; });
    }

private:
    vesksdk::ObjectsLeakerEntry m_live{static_cast<IVeskMessageEvents*>(this), "CThreadStart"};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false;
};

// Forwards one request to its sink and tells the waiting thread when it ran.
class CRunOnce final
    : public vesksdk::CComObject<CRunOnce, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    explicit CRunOnce(IVeskMessageEvents* sink) noexcept : m_sink(sink) {}
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        // The flag is set only after the sink returned, so a caller that sees it may rely on the
        // sink's work being finished. The sink's result goes back to the thread; RunOnThread does
        // not report it.
        const HRESULT hr = m_sink->OnMessage(message, lparam1, lparam2, object);
        {
            std::scoped_lock lock(m_mutex);
            m_ran = true;
        }
        m_changed.notify_all();
        return hr;
    }
    bool WaitRan(std::chrono::seconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_ran; });
    }

private:
    vesksdk::ObjectsLeakerEntry m_live{static_cast<IVeskMessageEvents*>(this), "CRunOnce"};
    CInterfacePtr<IVeskMessageEvents> m_sink;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ran = false;
};

}  // namespace

bool RunOnThread(ITavrinThread* thread, IVeskMessageEvents* sink, uint64_t lparam1, uint64_t lparam2) {
    const HRESULT dispatched = thread->Dispatch(nullptr, sink, MSG_EXECUTE, lparam1, lparam2, nullptr);
    if (dispatched == S_OK) return true;
    IVeskMessageEvents* made = nullptr;
    if (vesksdk::CreateObject<CRunOnce>(&made, sink) != S_OK) {
        fprintf(stderr, "tavrin-host: a request to a frame thread was refused (%d)\n",
                static_cast<int>(dispatched));
        return false;
    }
    // made was created as a CRunOnce, so the downcast holds; it is needed because WaitRan is no
    // part of the interface.
    CInterfacePtr<CRunOnce> once(static_cast<CRunOnce*>(made), false);
    // Posting does not wait, so the wait happens here; called from the thread's own loop it would
    // block the very loop that has to run the request. The || skips the wait when nothing was
    // posted.
    const HRESULT posted = thread->Post(nullptr, made, MSG_EXECUTE, lparam1, lparam2, nullptr);
    if (posted != S_OK || !once->WaitRan(std::chrono::seconds(30))) {
        fprintf(stderr, "tavrin-host: a request to a frame thread was refused (Dispatch %d, Post %d)\n",
                static_cast<int>(dispatched), static_cast<int>(posted));
        return false;
    }
    return true;
}

uint32_t EngineChoice(const std::string& engine) noexcept {
    if (engine == "port") return ENGINE_COMPLETION_PORT;
    if (engine == "apc") return ENGINE_APC;
    return ENGINE_FROM_SETTING;
}

CInterfacePtr<ITavrinThread> StartFrameThread(InstancesManager* manager, uint32_t engine) {
    CInterfacePtr<ITavrinThreadFactory> factory;
    CInterfacePtr<ITavrinThread> thread;
    IVeskMessageEvents* made = nullptr;
    if (vesksdk::GetInstanceInto(manager, "threadfactory", &factory) != 0 ||
        vesksdk::CreateObject<CThreadStart>(&made) != 0) {
        fprintf(stderr, "tavrin-host: no thread factory\n");
        return thread;
    }
    CInterfacePtr<CThreadStart> start(static_cast<CThreadStart*>(made), false);
    const HRESULT hr = factory->CreateTavrinThread(nullptr, nullptr, engine, made, thread.put());
    if (hr != 0 || !thread) {
        fprintf(stderr, "tavrin-host: no frame thread (%d)\n", static_cast<int>(hr));
        // Cleared even if a pointer came with the failure, so callers need to test only for null.
        thread = nullptr;
    } else if (!start->WaitStarted(std::chrono::seconds(30))) {
        fprintf(stderr, "tavrin-host: a frame thread did not start\n");
        thread = nullptr;
    }
    return thread;
}

}  // namespace host
