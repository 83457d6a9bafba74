// Delivery, closing and release of completion records, and the posts of operations.
#include "operation/operation_delivery.h"

#include <mutex>
#include <utility>

#include "engine/message_engine.h"
#include "engine/thread_waiter.h"
#include "operation/io_area.h"
#include "operation/overlapped_record.h"
#include "operation/vesk_io_operation.h"
#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/results.h"

namespace mabrin {
namespace {

constexpr uint32_t kBoundAttachmentKey = 0xFFFFFFFFu;

void CopyOffset(const OVERLAPPED& from, OVERLAPPED& to) noexcept {
    to.Offset = from.Offset;
    to.OffsetHigh = from.OffsetHigh;
}

// Queues an upstream record in its turn (its reference goes with it).
void PassOn(COverlappedex* upstream) noexcept {
    if (upstream == nullptr) return;
    if (CBaseMessagePump* engine = upstream->Engine()) {
        engine->Post(upstream, false);
    } else {
        upstream->Release();
    }
}

// What a record hands the record upstream of it, by its bind flags; then the flags but bit 0 are cleared.
void HandUpstream(COverlappedex* record, COverlappedex* upstream, uint8_t bind) noexcept {
    if (upstream != nullptr && (bind & (kBindHandResult | kBindMarkAreaDone)) != 0) {
        uint32_t error;
        OVERLAPPED request;
        CInterfacePtr<IUnknown> object;
        {
            common::CMutexGuard guard(record->Lock());
            error = record->ErrorCodeLocked();
            request = record->Request();
            if ((bind & (kBindHandResult | kBindKeepObject)) == kBindHandResult && error == 0)
                object = record->ExchangeCompletedObjectLocked(nullptr);
        }
        CInterfacePtr<IUnknown> replaced;
        {
            common::CMutexGuard guard(upstream->Lock());
            if ((bind & kBindHandResult) != 0) upstream->SetErrorCodeLocked(error);
            if (object) replaced = upstream->ExchangeCompletedObjectLocked(std::move(object));
            if (error == 0 && record->Kind() == STEP_FILE) CopyOffset(request, upstream->Request());
            if ((bind & kBindMarkAreaDone) != 0 && error == 0) {
                if (OSBUFFER_IOPARAM* area = upstream->AreaLocked()) {
                    area->area.transferred += area->area.size;
                    area->MarkDone();
                }
            }
        }
    }
    if ((bind & kBindDropAttachment) != 0) {
        OSBUFFER_IOPARAM* area = record->AreaLocked();
        if (area != nullptr && area->area.buffer != nullptr)
            area->area.buffer->SetObject(kBoundAttachmentKey, nullptr);
    }
    if ((bind & ~kBindKeepSource) == 0) return;  // nothing to clear (every plain message)
    common::CMutexGuard guard(record->Lock());
    record->SetBindFlagsLocked(record->BindFlagsLocked() & kBindKeepSource);
}

// The notice of a cancelled process wait (kind 16): MSG_STATE(owner, handle, address of its object). Sink and
// object are taken with the close, under the record's lock: the wait's own thread may release the record's
// contents as soon as it sees the close, before the notice goes out.
struct ProcessWaitNotice {
    CInterfacePtr<IVeskMessageEvents> sink;
    CInterfacePtr<IUnknown> object;
    uint64_t handle = 0;

    void TakeLocked(COverlappedex* record) noexcept {
        if (record->Kind() != STEP_WAIT || record->SinkLocked() == nullptr) return;
        sink = record->SinkLocked();
        object = record->ObjectLocked();
        handle = record->Param2();
    }
    void Deliver(uint64_t owner) noexcept {
        if (!sink) return;
        sink->OnMessage(MSG_STATE, owner, handle, object.InOut());
        object = nullptr;
        sink = nullptr;
    }
};

// What a delivery reads of its record under one lock; the sink comes with a reference.
struct DeliveryState {
    uint8_t bind = 0;
    uint8_t flags = 0;
    CInterfacePtr<IVeskMessageEvents> sink;
    bool syncWaiter = false;

    void Read(COverlappedex* record) noexcept {
        common::CMutexGuard guard(record->Lock());
        bind = record->BindFlagsLocked();
        flags = record->FlagsLocked();
        sink = record->SinkLocked();
        syncWaiter = (record->Flags2Locked() & kRecSyncWaiter) != 0;
    }
};

}  // namespace

void COverlappedex::Deliver() noexcept {
    if (IsHandleWaitKind(m_kind)) {
        DeliverHandleWait();
        return;
    }
    if (m_kind == STEP_EXECUTE && Alone() && (m_flags & (kRecClosed | kRecOwnRecord)) == 0 &&
        m_bindFlags == 0 && (m_flags2 & kRecSyncWaiter) == 0 && m_waiter == nullptr && m_frame == nullptr) {
        DeliverAlone();
        return;
    }
    DeliveryState state;
    state.Read(this);
    const uint8_t bind = state.bind;
    const bool own = (state.flags & kRecOwnRecord) != 0;
    // An operation's own record leaves its upstream linked: posting that record drops the link.
    COverlappedex* upstream = (bind & kBindKeepSource) == 0 ? Take(2, !own, true) : nullptr;
    HandUpstream(this, upstream, bind);
    if (upstream != nullptr || (bind & ~kBindKeepSource) != 0) {
        // The hand-over changed the record: what is delivered is read again.
        state.sink = nullptr;
        state.Read(this);
    }
    const uint8_t flags = state.flags;
    CInterfacePtr<IVeskMessageEvents> sink = std::move(state.sink);
    const bool syncWaiter = state.syncWaiter;
    if ((flags & kRecClosed) != 0 || syncWaiter) {
        sink = nullptr;
        if ((flags & kRecClosed) == 0) {
            // A synchronous waiter takes the result itself.
            common::CMutexGuard guard(m_lock);
            if (m_waiter != nullptr) m_waiter->Signal();
        } else {
            ReleaseContents();
            // Whoever waits upstream learns of the close.
            if (upstream != nullptr) upstream->SetErrorCode(ERROR_CANCELLED);
        }
        PassOn(upstream);
        return;
    }
    const HRESULT answer =
        sink ? sink->OnMessage(m_message, m_lparam1, m_lparam2, m_object ? m_object.InOut() : nullptr) : S_OK;
    sink = nullptr;

    if (own) {
        if ((flags & kRecOneShot) != 0 || answer == E_NOTIMPL) {
            // Closed before the upstream record moves on, so a waiting sender reads the final code.
            CloseRecord(this, false);
            PassOn(upstream);
            ReleaseContents();
            return;
        }
        bool closed;
        {
            common::CMutexGuard guard(m_lock);
            m_flags &= static_cast<uint8_t>(~kRecCompleted);
            closed = (m_flags & kRecClosed) != 0;
            if (!closed && m_waiter != nullptr) m_waiter->Signal();
        }
        if (closed) ReleaseContents();
        PassOn(upstream);
        return;
    }
    if (upstream != nullptr && (upstream->Flags() & kRecOneShot) != 0) {
        // A one-shot operation ends with its step: the record above it moves on instead.
        COverlappedex* above = upstream->Take(2, true, true);
        CloseRecord(upstream, false);
        upstream->Release();
        upstream = above;
    }
    CloseRecord(this, false);
    PassOn(upstream);
    ReleaseContents();
}

void CloseRecord(COverlappedex* record, bool listed) noexcept { record->Close(listed); }

void COverlappedex::Close(bool listed) noexcept {
    // Letting the operation go may drop the last reference to this record.
    AddRef();
    bool listReference = false;
    std::unique_lock<common::CMutex> hold(m_lock);
    if (!listed && m_frame != nullptr) {
        // The frame unlists the record outside the record's lock; an unlisted record closes in one hold.
        CRecordList* frame = m_frame;
        {
            const CInterfacePtr<IUnknown> face(frame->FrameObject());
            hold.unlock();
            listReference = frame->Unlist(this);
        }
        if (!listReference) {
            Release();
            return;
        }
        hold.lock();
    }
    COverlappedex* downstream = nullptr;
    CInterfacePtr<IUnknown> device;
    CInterfacePtr<IUnknown> operation;
    bool cancel = false;
    ProcessWaitNotice notice;
    if ((m_flags & kRecClosed) == 0) {
        m_errorCode = ERROR_CANCELLED;
        m_flags |= kRecClosed;
        m_frame = nullptr;
        if ((m_flags & kRecRequestOutstanding) != 0 && m_engine != nullptr) {
            cancel = true;
            device = m_device;
            notice.TakeLocked(this);
        }
        DropRecordTimer(this);
        if ((m_flags & (kRecCompleted | kRecQueued)) == 0) {
            downstream = Take(1, true);
            Unlink(2);
            if ((m_flags & kRecOwnRecord) != 0) operation = std::move(m_object);
        }
    }
    hold.unlock();
    if (cancel) {
        m_engine->CancelRequest(device.get(), this);
        device = nullptr;
        notice.Deliver(m_engine->OwnerValue());
    }
    if (downstream != nullptr) {
        CloseRecord(downstream, false);
        downstream->Release();
    }
    operation = nullptr;
    if (listReference) Release();
    Release();
}

namespace {

// What a record lets go of once it is done, taken out of it in one piece.
struct RecordContents {
    CInterfacePtr<IUnknown> device;
    CInterfacePtr<IUnknown> completed;
    CInterfacePtr<IVeskMessageEvents> sink;
    CInterfacePtr<IUnknown> object;
    // The thread waiting for the record, woken once the rest is let go (it stays set on the record
    // meanwhile).
    CThreadWaiter* waiter = nullptr;
    uint32_t generation = 0;

    static RecordContents TakeFromLocked(COverlappedex* record) noexcept {
        CThreadWaiter* waiter = record->WaiterLocked();
        return {record->ExchangeDeviceLocked(nullptr),
                record->ExchangeCompletedObjectLocked(nullptr),
                record->ExchangeSinkLocked(nullptr),
                record->ExchangeObjectLocked(nullptr),
                waiter,
                waiter != nullptr ? waiter->Generation() : 0};
    }

    // In this order: the completed object, sink, object, device.
    void Release() noexcept {
        if (completed) {
            // An accepted connection nobody claimed is closed, not left open.
            if (CInterfaceQIPtr<IVeskIoObject> io(completed.get()); io) io->Close(0);
            completed = nullptr;
        }
        sink = nullptr;
        object = nullptr;
        device = nullptr;
    }
};

}  // namespace

void COverlappedex::ReleaseContents() noexcept {
    RecordContents contents;
    {
        common::CMutexGuard guard(m_lock);
        contents = RecordContents::TakeFromLocked(this);
    }
    contents.Release();
    if (contents.waiter == nullptr) return;
    // Woken under the lock, so it cannot have left; unless another wake let it go on already (its next wait
    // has another generation).
    common::CMutexGuard guard(m_lock);
    if (m_waiter == contents.waiter && contents.waiter->Generation() == contents.generation) {
        m_waiter = nullptr;
        contents.waiter->Signal();
    }
}

void COverlappedex::DeliverAlone() noexcept {
    if (m_sink) m_sink->OnMessage(m_message, m_lparam1, m_lparam2, m_object ? m_object.InOut() : nullptr);
    // Closed as part of its delivery, as every message record.
    m_errorCode = ERROR_CANCELLED;
    m_flags |= kRecClosed;
    RecordContents::TakeFromLocked(this).Release();
}

void DropRecordTimer(COverlappedex* record) noexcept {
    CBaseMessagePump* engine = record->Engine();
    if ((record->FlagsLocked() & kRecTimerArmed) == 0 || engine == nullptr) return;
    // A step's retry holds its record: it still fires, finds the record closed and lets it go.
    if (record->Kind() != STEP_EXECUTE && !IsHandleWaitKind(record->Kind())) return;
    record->ChangeFlagsLocked(0, kRecTimerArmed);
    {
        common::CMutexGuard engineLock(engine->Lock());
        engine->Timers().Delete(kRecordTimerId, record);
    }
    if (record->Message() == 0) record->ChangeFlagsLocked(0, kRecQueued);
}

void SetBindFlags(COverlappedex* record, uint8_t flags) noexcept {
    common::CMutexGuard guard(record->Lock());
    record->SetBindFlagsLocked(flags);
}

COverlappedex* OperationRecordOn(CBaseMessagePump* engine, IVeskIoOperation* operation) noexcept {
    COverlappedex* record = RecordOfOperation(operation);
    if (record == nullptr || record->Engine() != engine) return nullptr;
    return record;
}

void PrepareOperationPost(COverlappedex* record) noexcept {
    record->Unlink(1);
    common::CMutexGuard guard(record->Lock());
    DropRecordTimer(record);
}

HRESULT PostOperation(CBaseMessagePump* engine, IVeskIoOperation* operation) noexcept {
    COverlappedex* record = OperationRecordOn(engine, operation);
    if (record == nullptr) return E_INVALIDARG;
    PrepareOperationPost(record);
    return engine->Post(record, true);
}

HRESULT DeliverOperationNow(COverlappedex* record) noexcept {
    record->AddRef();
    {
        // Delivered as the engine would hand it out: completed, so a concurrent close leaves it whole.
        common::CMutexGuard guard(record->Lock());
        record->ChangeFlagsLocked(kRecCompleted, kRecQueued);
    }
    record->Deliver();
    const HRESULT result = static_cast<HRESULT>(record->ErrorCode());
    record->Release();
    return result;
}

}  // namespace mabrin
