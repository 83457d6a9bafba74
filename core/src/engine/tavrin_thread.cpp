/*
 * Lets any thread run work on one frame thread. Post and PostVeskIoOperation queue and return;
 * Dispatch and SendVeskIoOperation run the work at once when already on that thread, and otherwise
 * go through Send, which blocks until the record is delivered or the wait is aborted. Messages
 * travel as COverlappedex records through the pump to its engine, while timers go to the pump
 * directly. The factory's map finds a frame thread by thread id, from Register until the
 * destructor erases it.
 */
#include "engine/tavrin_thread.h"

#include "engine/message_pump.h"
#include "engine/thread_factory.h"
#include "engine/thread_waiter.h"
#include "operation/io_bridge.h"
#include "operation/operation_delivery.h"
#include "operation/overlapped_record.h"
#include "pal/kernel.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/log_line.h"

namespace mabrin {
namespace {
constinit vesksdk::CModuleLogger g_logger("CTavrinThread");
}  // namespace

// Factory and pump are each kept twice: the interface pointer holds the reference, the raw pointer
// reaches methods of the concrete class.
CTavrinThread::CTavrinThread(CTavrinThreadFactory* factory, CVeskMessagePump* pump, bool ownThread) noexcept
    : m_factoryRef(static_cast<ITavrinThreadFactory*>(factory)),
      m_factory(factory),
      m_pumpRef(pump),
      m_pump(pump),
      m_ownThread(ownThread) {}

// The order matters: leave the map and abandon the pump under one lock, so that no registration
// slips in between, then wake the engine so a sleeping loop notices. The lock is released before
// the join, because the loop's first wait registers under that same lock and would otherwise
// deadlock with it.
CTavrinThread::~CTavrinThread() {
    {
        common::CMutexGuard global(GlobalLock());
        if (m_registered != 0) m_factory->Erase(m_registered, this);
        m_pump->Abandon();
    }
    CBaseMessagePump* engine = m_pump->Engine();
    engine->Wake();
    // Only a thread the factory made is waited for, and never by itself; a borrowed thread keeps its pump
    // through its own reference and sees E_ABORT at its next wait.
    if (m_ownThread && !engine->IsEngineThread() && engine->ThreadHandle() != nullptr) {
        WaitForSingleObject(engine->ThreadHandle(), INFINITE);
    }
}

HRESULT CTavrinThread::QueryInterface(REFIID riid, void** ppv) noexcept {
    // The pump is a separate object, so this interface is answered by it and not by the frame
    // thread's own table.
    if (ppv != nullptr && riid == IID_IThreadMessagePump) return m_pumpRef->QueryInterface(riid, ppv);
    return vesksdk::QueryInterfaceFromTable(this, InterfaceTable(), riid, ppv);
}

HRESULT CTavrinThread::Register(uint32_t threadId) noexcept {
    const HRESULT hr = m_factory->Insert(threadId, this);
    // Noted only on success, so the destructor erases nothing that was not inserted.
    if (hr == S_OK) m_registered = threadId;
    return hr;
}

HRESULT CTavrinThread::SetPriority(int32_t level) noexcept {
    VESK_LOG(g_logger, 3, "SetPriority: level=" << level);
    static constexpr int kLevels[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                                      THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                                      THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                      THREAD_PRIORITY_TIME_CRITICAL};
    // Levels run from -3 to 3 and index the table with an offset of 3: -3 gives idle, 0 gives
    // normal, 3 gives time critical. A level outside the range, or an engine without a thread
    // handle yet, is answered with S_FALSE and not with an error.
    if (level < -3 || level > 3) return S_FALSE;
    HANDLE thread = m_pump->Engine()->ThreadHandle();
    if (thread == nullptr) return S_FALSE;
    return SetThreadPriority(thread, kLevels[level + 3]) ? S_OK : S_FALSE;
}

HRESULT CTavrinThread::IsCurrentThread(uint32_t threadId) noexcept {
    VESK_LOG(g_logger, 3, "IsCurrentThread: threadId=" << threadId);
    // 0 stands for the calling thread, so IsCurrentThread(0) asks whether the caller is on this
    // engine's thread.
    if (threadId == 0) threadId = GetCurrentThreadId();
    return threadId == m_pump->Engine()->ThreadId() ? S_OK : S_FALSE;
}

COverlappedex* CTavrinThread::RecordOf(IVeskIoOperation* operation) noexcept {
    // The operation's request block leads back to its record; operations of other engines are refused.
    void* block = nullptr;
    if (operation->GetIoParams(0, &block) != S_OK || block == nullptr) return nullptr;
    return COverlappedex::FromOverlapped(static_cast<OVERLAPPED*>(block));
}

HRESULT CTavrinThread::Post(IVeskIoOperation* lpVeskIoOperation, IVeskMessageEvents* events, uint32_t message,
                            uint64_t lparam1, uint64_t lparam2, IUnknown* object) noexcept {
    VESK_LOG(g_logger, 3,
             "Post: lpVeskIoOperation=" << vesksdk::Ptr(lpVeskIoOperation)
                                        << ", events=" << vesksdk::Ptr(events) << ", message=" << message
                                        << ", lparam1=" << lparam1 << ", lparam2=" << lparam2
                                        << ", object=" << vesksdk::Ptr(object));
    CBaseMessagePump* engine = m_pump->Engine();
    // A timer needs no record: lparam1 is its id, the low 32 bits of lparam2 encode the timeout,
    // and the sink is passed along with the id. It is not cyclic. kRecordTimerId is refused as an
    // id here.
    if (message == MSG_TIMER) {
        if (events == nullptr || lparam1 == kRecordTimerId) return E_INVALIDARG;
        return m_pump->CreateTimer(lparam1, lparam2, static_cast<void*>(events),
                                   DecodeTimeout(static_cast<uint32_t>(lparam2)), false);
    }
    COverlappedex* source = nullptr;
    if (lpVeskIoOperation != nullptr) {
        source = RecordOf(lpVeskIoOperation);
        if (source == nullptr) return E_INVALIDARG;
        // Without a sink of its own, the post goes to the one the source operation reports to.
        if (events == nullptr) events = source->SinkLocked();
    }
    // Only the low byte selects the kind, so 0x105 counts as 5. It matters only when message is 0.
    const uint8_t kind = static_cast<uint8_t>(lparam1);
    COverlappedex* record = nullptr;
    if (message != 0) {
        if (events == nullptr) return E_INVALIDARG;
        record = COverlappedex::NewMessage(message, lparam1, lparam2, events, object);
    } else if (kind == STEP_EXECUTE) {
        void* param1 = m_pump->Param1();
        if (param1 == nullptr) return E_INVALIDARG;
        // Without a sink this is a query: lparam2 is the address that receives the pump's param1,
        // and nothing is queued. With a sink, the same pointer travels in an MSG_EXECUTE record
        // together with the owner face.
        if (events == nullptr) {
            if (lparam2 == 0) return E_INVALIDARG;
            *reinterpret_cast<void**>(static_cast<uintptr_t>(lparam2)) = param1;
            return S_OK;
        }
        record = COverlappedex::NewMessage(MSG_EXECUTE, reinterpret_cast<uintptr_t>(OwnerFace()),
                                           reinterpret_cast<uintptr_t>(param1), events, object);
    } else if (IsHandleWaitKind(kind)) {
        return PostHandleWait(source, events, kind, lparam2, object);
    } else {
        return PostStep(lpVeskIoOperation, source, events, kind, lparam2, object);
    }
    if (record == nullptr) return E_OUTOFMEMORY;
    record->SetEngine(engine);
    record->AddRef();  // ours until it is queued or dropped
    // The link is made before the record is queued, since delivery may begin as soon as it is. A
    // refused link drops the record unposted.
    if (source != nullptr && !COverlappedex::Link(source, record)) {
        record->Release();
        return ERROR_CANCELLED;
    }
    // false: the reference taken above goes along with the record, so no second one is added.
    return m_pump->PostToEngine(record, false);
}

// Waits in one of three ways: a plain thread sleeps, this frame thread runs a nested loop until
// the record itself comes up, and another frame thread runs its own loop until a linked extra
// record does. The result is read from the record afterwards, so the caller must hold a reference
// across the call.
HRESULT CTavrinThread::Send(COverlappedex* record) noexcept {
    CBaseMessagePump* engine = m_pump->Engine();
    CTavrinThread* caller = m_factory->FindCurrent();
    HRESULT hr = S_OK;
    if (caller == nullptr) {
        // A plain thread sleeps on its own waiter, which the delivery (or the drain at a stop) wakes.
        CThreadWaiter* waiter = CThreadWaiter::Arm();
        // Set before the post, because the record may be delivered before PostToEngine returns.
        record->SetWaiter(waiter);
        hr = m_pump->PostToEngine(record, true);
        if (hr == S_OK) {
            waiter->Wait();
        } else {
            // A failed post is stored in the record, so the return below reports it like a
            // delivery result.
            record->SetErrorCode(static_cast<uint32_t>(hr));
        }
        record->SetWaiter(nullptr);
        return static_cast<HRESULT>(record->ErrorCode());
    }
    CInterfacePtr<ITavrinThread> hold(caller, false);
    IThreadMessagePump* loop = caller->Pump();
    COverlappedex* awaited = record;
    COverlappedex* extra = nullptr;
    if (caller == this) {
        std::lock_guard guard(record->Lock());
        record->ChangeFlags2Locked(kRecCallerLoopWaits);
    } else {
        // Another frame thread: it keeps serving its own events until the extra record comes back.
        // It has no sink; a nonzero message keeps it from being taken for a step.
        extra = COverlappedex::NewMessage(MSG_EXECUTE, 0, 0, nullptr, nullptr);
        if (extra == nullptr) return E_OUTOFMEMORY;
        extra->SetEngine(caller->Pump()->Engine());
        // Marked as queued by hand, because the extra record is not posted here; it comes back
        // through its link to the awaited one. No lock is needed while no other thread can reach
        // it.
        extra->ChangeFlagsLocked(kRecQueued);
        extra->ChangeFlags2Locked(kRecCallerLoopWaits);
        extra->AddRef();
        if (!COverlappedex::Link(extra, record)) {
            extra->Release();
            return ERROR_CANCELLED;
        }
        awaited = extra;
    }
    (void)engine;
    // true: the queue gets a reference of its own, and the caller's stays valid for reading the
    // error code.
    hr = m_pump->PostToEngine(record, true);
    if (hr != S_OK) {
        record->SetErrorCode(static_cast<uint32_t>(hr));
        // Nothing will be delivered, so the link is taken back and the loop is not entered.
        if (extra != nullptr) extra->Unlink(1);
    } else {
        // S_FALSE from the wait means there is nothing to pump, so it waits again. The loop ends
        // when the wait reports E_ABORT or when PumpMessage, told which record is awaited, returns
        // something other than S_OK.
        for (;;) {
            const HRESULT wait = loop->WaitMessage(0, kWaitForever);
            if (wait == E_ABORT) break;
            if (wait != S_FALSE && loop->PumpMessage(awaited) != S_OK) break;
        }
    }
    if (extra != nullptr) extra->Release();
    {
        std::lock_guard guard(record->Lock());
        record->ChangeFlags2Locked(0, kRecCallerLoopWaits);
    }
    return static_cast<HRESULT>(record->ErrorCode());
}

HRESULT CTavrinThread::Dispatch(IVeskIoOperation* lpSrcVeskIoOperation, IVeskMessageEvents* events,
                                uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                IUnknown* object) noexcept {
    VESK_LOG(g_logger, 3,
             "Dispatch: lpSrcVeskIoOperation=" << vesksdk::Ptr(lpSrcVeskIoOperation) << ", events="
                                               << vesksdk::Ptr(events) << ", message=" << message
                                               << ", lparam1=" << lparam1 << ", lparam2=" << lparam2
                                               << ", object=" << vesksdk::Ptr(object));
    // Unlike Post, which takes 0 for steps and waits, this accepts messages from 5 upwards only.
    if (message <= 4) return E_INVALIDARG;
    COverlappedex* source = nullptr;
    if (lpSrcVeskIoOperation != nullptr) {
        source = RecordOf(lpSrcVeskIoOperation);
        if (source == nullptr) return E_INVALIDARG;
        if (events == nullptr) events = source->SinkLocked();
    }
    if (events == nullptr) return E_INVALIDARG;
    // On the frame thread itself the sink is called directly, ahead of anything still queued, and
    // its result is returned as it is.
    if (IsCurrentThread(0) == S_OK) return events->OnMessage(message, lparam1, lparam2, &object);
    COverlappedex* record = COverlappedex::NewMessage(message, lparam1, lparam2, events, object);
    if (record == nullptr) return E_OUTOFMEMORY;
    record->SetEngine(m_pump->Engine());
    CInterfacePtr<IUnknown> hold;
    // Keeps the record alive through Send, which reads the error code after the queue may have let
    // go.
    record->AddRef();
    if (source != nullptr && !COverlappedex::Link(source, record)) {
        record->Release();
        return ERROR_CANCELLED;
    }
    const HRESULT hr = Send(record);
    record->Release();
    return hr;
}

HRESULT CTavrinThread::SendVeskIoOperation(IVeskIoOperation* lpVeskIoOperation) noexcept {
    VESK_LOG(g_logger, 3, "SendVeskIoOperation: lpVeskIoOperation=" << vesksdk::Ptr(lpVeskIoOperation));
    COverlappedex* record = OperationRecordOn(m_pump->Engine(), lpVeskIoOperation);
    if (record == nullptr) return E_INVALIDARG;
    // Done before the choice below, so direct and queued delivery start from the same prepared
    // record.
    PrepareOperationPost(record);
    if (m_pump->Engine()->IsEngineThread()) return DeliverOperationNow(record);
    return Send(record);
}

HRESULT CTavrinThread::PostVeskIoOperation(IVeskIoOperation* lpVeskIoOperation) noexcept {
    VESK_LOG(g_logger, 3, "PostVeskIoOperation: lpVeskIoOperation=" << vesksdk::Ptr(lpVeskIoOperation));
    return PostOperation(m_pump->Engine(), lpVeskIoOperation);
}
HRESULT CTavrinThread::CreateVeskIoBridge(IVeskIoDevice* lpSrcVeskIoDevice, IUnknown* target,
                                          uint32_t bDuplex, IVeskIoBridge** ppObject) noexcept {
    return NewVeskIoBridge(this, lpSrcVeskIoDevice, target, bDuplex, ppObject);
}

HRESULT CTavrinThread::AssociateHandle(HANDLE handle, uint64_t reserved, uint64_t* out) noexcept {
    VESK_LOG(g_logger, 3,
             "AssociateHandle: handle=" << vesksdk::Ptr(handle) << ", reserved=" << reserved
                                        << ", out=" << vesksdk::Ptr(out));
    return m_pump->Engine()->Associate(handle, reserved, out);
}

}  // namespace mabrin
