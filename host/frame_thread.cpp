#include "frame_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/logger_client.h"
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
        return m_changed.wait_for(lock, limit, [this] { return m_started; });
    }

private:
    vesksdk::ObjectsLeakerEntry m_live{static_cast<IVeskMessageEvents*>(this), "CThreadStart"};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false;
};

}  // namespace

uint32_t EngineChoice(const std::string& engine) noexcept {
    if (engine == "port") return ENGINE_COMPLETION_PORT;
    if (engine == "apc") return ENGINE_APC;
    return ENGINE_FROM_SETTING;
}

CInterfacePtr<ITavrinThread> StartFrameThread(InstancesManager* manager, uint32_t engine) {
    CInterfacePtr<ITavrinThreadFactory> factory;
    CInterfacePtr<ITavrinThread> thread;
    IVeskMessageEvents* made = nullptr;
    if (manager->GetInstance(vesksdk::MakeStringPair("threadfactory"), IID_ITavrinThreadFactory,
                             reinterpret_cast<void**>(factory.put())) != 0 ||
        vesksdk::CreateObject<CThreadStart>(&made) != 0) {
        fprintf(stderr, "tavrin-host: no thread factory\n");
        return thread;
    }
    CInterfacePtr<CThreadStart> start(static_cast<CThreadStart*>(made), false);
    const HRESULT hr = factory->CreateTavrinThread(nullptr, nullptr, engine, made, thread.put());
    if (hr != 0 || !thread) {
        fprintf(stderr, "tavrin-host: no frame thread (%d)\n", static_cast<int>(hr));
        thread = nullptr;
    } else if (!start->WaitStarted(std::chrono::seconds(30))) {
        fprintf(stderr, "tavrin-host: a frame thread did not start\n");
        thread = nullptr;
    }
    return thread;
}

}  // namespace host
