/*
 * Puts a frame thread's message pump behind an object the caller holds, or runs a frame loop on
 * the calling thread. NewFrameMessagePump gets the thread factory, creates the adapter, gives its
 * events face to the new thread and then binds the thread's pump interface, to which the pump
 * calls are forwarded. Messages travel the other way, from the thread through OnMessage to the
 * caller's sink. A state message can make the adapter let go of the thread, while its pump stays
 * bound.
 */
#include "tavrin/sdk/frame_pump_adapter.h"

#include "pal/handles.h"
#include "tavrin/codes.h"

namespace vesksdk {

namespace {

// An S_OK with an empty pointer becomes E_NOINTERFACE, so callers that see S_OK can use the
// factory without a null check.
HRESULT GetThreadFactory(InstancesManager* manager, CInterfacePtr<ITavrinThreadFactory>* factory) noexcept {
    if (manager == nullptr) return E_INVALIDARG;
    static constexpr char kName[] = "com.app.threadfactory";
    const HRESULT hr = manager->GetInstance({sizeof(kName) - 1, kName}, IID_ITavrinThreadFactory,
                                            reinterpret_cast<void**>(factory->put()));
    return hr == S_OK && !*factory ? E_NOINTERFACE : hr;
}

}  // namespace

CFrameMessagePump1::~CFrameMessagePump1() {
    m_thread = nullptr;
    m_pump = nullptr;
}

// Until Bind succeeds there is no pump: waiting then fails with E_ABORT, while PumpMessage and
// IsRunning answer S_FALSE.
HRESULT CFrameMessagePump1::WaitMessage(uint64_t item, uint64_t timeout) noexcept {
    return m_pump ? m_pump->WaitMessage(item, timeout) : E_ABORT;
}

HRESULT CFrameMessagePump1::PumpMessage(void* context) noexcept {
    return m_pump ? m_pump->PumpMessage(context) : S_FALSE;
}

HRESULT CFrameMessagePump1::IsRunning() noexcept { return m_pump ? m_pump->IsRunning() : S_FALSE; }

// A request returns the sink's own answer, or E_NOTIMPL without a sink. For a state message the
// sink's answer is dropped and S_OK returned.
HRESULT CFrameMessagePump1::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                      IUnknown** object) noexcept {
    if (message == MSG_REQUEST) {
        return m_events != nullptr ? m_events->OnMessage(message, lparam1, lparam2, object) : E_NOTIMPL;
    }
    if (message != MSG_STATE) return E_NOTIMPL;
    if (m_events != nullptr) m_events->OnMessage(message, lparam1, lparam2, object);
    // The thread holds our events face; dropping our reference to it breaks the cycle.
    if (lparam2 == 0 || !m_keepThread) m_thread = nullptr;
    return S_OK;
}

HRESULT CFrameMessagePump1::Bind(ITavrinThread* thread) noexcept {
    CInterfacePtr<IThreadMessagePump> pump;
    const HRESULT hr = thread->QueryInterface(IID_IThreadMessagePump, reinterpret_cast<void**>(pump.put()));
    if (hr != S_OK) return hr;
    m_pump = std::move(pump);
    m_thread = thread;
    return S_OK;
}

CFrameMessagePump1* NewFrameMessagePump(InstancesManager* manager, void* pParam1, uint32_t flags,
                                        IVeskMessageEvents* events) noexcept {
    CInterfacePtr<ITavrinThreadFactory> factory;
    if (GetThreadFactory(manager, &factory) != S_OK) return nullptr;
    CFrameMessagePump1* pump = nullptr;
    {
        IThreadMessagePump* face = nullptr;
        if (CreateObject<CFrameMessagePump1>(&face, events, pParam1 != nullptr && events == nullptr) !=
            S_OK) {
            return nullptr;
        }
        pump = static_cast<CFrameMessagePump1*>(face);
    }
    // The factory duplicates the pseudo handle of the calling thread.
    CInterfacePtr<ITavrinThread> thread;
    // The test of thread catches a success that brought no object, since Bind dereferences it.
    if (factory->CreateTavrinThread(GetCurrentThread(), pParam1, flags, pump->EventsFace(), thread.put()) !=
            S_OK ||
        !thread || pump->Bind(thread.get()) != S_OK) {
        pump->Release();
        return nullptr;
    }
    return pump;
}

HRESULT RunFrameThread(InstancesManager* manager, void* pParam1, uint32_t flags,
                       vesk_message_events_base* handler) noexcept {
    CInterfacePtr<ITavrinThreadFactory> factory;
    const HRESULT hr = GetThreadFactory(manager, &factory);
    if (hr != S_OK) return hr;
    // This sink can live on the stack because the call below returns only after the loop has
    // ended.
    CVeskMessageEvent2 events(1, handler, pParam1 != nullptr);
    // A null out-parameter makes the calling thread run the loop until it ends.
    return factory->CreateTavrinThread(nullptr, pParam1, flags, &events, nullptr);
}

}  // namespace vesksdk
