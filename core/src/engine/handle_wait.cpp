#include "engine/message_engine.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "operation/overlapped_record.h"
#include "pal/synch.h"
#include "tavrin/results.h"

namespace mabrin {

HRESULT CTavrinThread::PostHandleWait(COverlappedex* source, IVeskMessageEvents* events, uint8_t kind,
                                      uint64_t handle, IUnknown* object) noexcept {
    if (events == nullptr) return E_INVALIDARG;
    HANDLE waited = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
    // Only what the layer can wait on: a stale or made-up value never reaches the engine.
    if (!pal::IsWaitableHandle(waited)) return E_INVALIDARG;
    COverlappedex* record = COverlappedex::NewMessage(0, 0, handle, events, object);
    if (record == nullptr) return E_OUTOFMEMORY;
    CBaseMessagePump* engine = m_pump->Engine();
    record->SetKind(kind);
    record->Request().hEvent = waited;
    record->ChangeFlagsLocked(kRecRequestOutstanding | kRecQueued);
    record->SetEngine(engine);
    record->AddRef();  // ours until it is armed or queued
    if (source != nullptr && !COverlappedex::Link(source, record)) {
        record->Release();
        return ERROR_CANCELLED;
    }
    if (engine->IsEngineThread()) {
        // On the frame thread the wait is armed at once.
        record->Complete();
        record->Release();
        return S_OK;
    }
    m_pump->PostToEngine(record, false);
    return S_OK;
}

}  // namespace mabrin
