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

void ReleaseIf(IUnknown* p) noexcept {
    if (p != nullptr) p->Release();
}

OSBUFFER_IOPARAM* AreaOf(COverlappedex* record) noexcept {
    return static_cast<OSBUFFER_IOPARAM*>(record->m_area);
}

void CopyOffset(const OVERLAPPED& from, OVERLAPPED& to) noexcept {
    to.Offset = from.Offset;
    to.OffsetHigh = from.OffsetHigh;
}

// Queues an upstream record in its turn (its reference goes with it).
void PassOn(COverlappedex* upstream) noexcept {
    if (upstream == nullptr) return;
    if (upstream->m_engine != nullptr) {
        upstream->m_engine->Post(upstream, false);
    } else {
        upstream->Release();
    }
}

// What a record hands the record upstream of it, by its bind flags; then the flags but bit 0 are cleared.
void HandUpstream(COverlappedex* record, COverlappedex* upstream, uint8_t bind) noexcept {
    if (upstream != nullptr && (bind & (kBindHandResult | kBindMarkAreaDone)) != 0) {
        uint32_t error;
        OVERLAPPED request;
        IUnknown* object = nullptr;
        {
            common::CMutexGuard guard(record->m_lock);
            error = record->m_errorCode;
            request = record->m_overlapped;
            if ((bind & (kBindHandResult | kBindKeepObject)) == kBindHandResult && error == 0)
                object = std::exchange(record->m_completedObject, nullptr);
        }
        IUnknown* replaced = nullptr;
        {
            common::CMutexGuard guard(upstream->m_lock);
            if ((bind & kBindHandResult) != 0) upstream->m_errorCode = error;
            if (object != nullptr) replaced = std::exchange(upstream->m_completedObject, object);
            if (error == 0 && record->m_kind == STEP_FILE) CopyOffset(request, upstream->m_overlapped);
            if ((bind & kBindMarkAreaDone) != 0 && error == 0) {
                if (OSBUFFER_IOPARAM* area = AreaOf(upstream)) {
                    area->area.transferred += area->area.size;
                    area->MarkDone();
                }
            }
        }
        ReleaseIf(replaced);
    }
    if ((bind & kBindDropAttachment) != 0) {
        OSBUFFER_IOPARAM* area = AreaOf(record);
        if (area != nullptr && area->area.buffer != nullptr)
            area->area.buffer->SetObject(kBoundAttachmentKey, nullptr);
    }
    if ((bind & ~kBindKeepSource) == 0) return;  // nothing to clear (every plain message)
    common::CMutexGuard guard(record->m_lock);
    record->m_bindFlags &= kBindKeepSource;
}

// The notice of a cancelled process wait (kind 16): MSG_STATE(owner, handle, address of its object). Sink and
// object are taken with the close, under the record's lock: the wait's own thread may release the record's
// contents as soon as it sees the close, before the notice goes out.
struct ProcessWaitNotice {
    IVeskMessageEvents* sink = nullptr;
    IUnknown* object = nullptr;
    uint64_t handle = 0;

    void Take(COverlappedex* record) noexcept {
        if (record->m_kind != STEP_WAIT || record->m_sink == nullptr) return;
        sink = record->m_sink;
        sink->AddRef();
        object = record->m_object;
        if (object != nullptr) object->AddRef();
        handle = record->m_lparam2;
    }
    void Deliver(uint64_t owner) noexcept {
        if (sink == nullptr) return;
        sink->OnMessage(MSG_STATE, owner, handle, &object);
        ReleaseIf(object);
        sink->Release();
    }
};

// What a delivery reads of its record under one lock; the sink comes with a reference.
struct DeliveryState {
    uint8_t bind = 0;
    uint8_t flags = 0;
    IVeskMessageEvents* sink = nullptr;
    bool syncWaiter = false;

    void Read(COverlappedex* record) noexcept {
        common::CMutexGuard guard(record->m_lock);
        bind = record->m_bindFlags;
        flags = record->m_flags;
        sink = record->m_sink;
        if (sink != nullptr) sink->AddRef();
        syncWaiter = (record->m_flags2 & kRecSyncWaiter) != 0;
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
        ReleaseIf(state.sink);
        state.Read(this);
    }
    const uint8_t flags = state.flags;
    IVeskMessageEvents* sink = state.sink;
    const bool syncWaiter = state.syncWaiter;
    if ((flags & kRecClosed) != 0 || syncWaiter) {
        ReleaseIf(sink);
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
    const HRESULT answer = sink != nullptr ? sink->OnMessage(m_message, m_lparam1, m_lparam2,
                                                             m_object != nullptr ? &m_object : nullptr)
                                           : S_OK;
    ReleaseIf(sink);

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
        IUnknown* face = frame->FrameObject();
        face->AddRef();
        hold.unlock();
        listReference = frame->Unlist(this);
        face->Release();
        if (!listReference) {
            Release();
            return;
        }
        hold.lock();
    }
    COverlappedex* downstream = nullptr;
    IUnknown* device = nullptr;
    IUnknown* operation = nullptr;
    bool cancel = false;
    ProcessWaitNotice notice;
    if ((m_flags & kRecClosed) == 0) {
        m_errorCode = ERROR_CANCELLED;
        m_flags |= kRecClosed;
        m_frame = nullptr;
        if ((m_flags & kRecRequestOutstanding) != 0 && m_engine != nullptr) {
            cancel = true;
            device = m_device;
            if (device != nullptr) device->AddRef();
            notice.Take(this);
        }
        DropRecordTimer(this);
        if ((m_flags & (kRecCompleted | kRecQueued)) == 0) {
            downstream = Take(1, true);
            Unlink(2);
            if ((m_flags & kRecOwnRecord) != 0) operation = std::exchange(m_object, nullptr);
        }
    }
    hold.unlock();
    if (cancel) {
        m_engine->CancelRequest(device, this);
        ReleaseIf(device);
        notice.Deliver(m_engine->OwnerValue());
    }
    if (downstream != nullptr) {
        CloseRecord(downstream, false);
        downstream->Release();
    }
    ReleaseIf(operation);
    if (listReference) Release();
    Release();
}

namespace {

// What a record lets go of once it is done, taken out of it in one piece.
struct RecordContents {
    IUnknown* device;
    IUnknown* completed;
    IVeskMessageEvents* sink;
    IUnknown* object;
    // The thread waiting for the record, woken once the rest is let go (it stays set on the record
    // meanwhile).
    CThreadWaiter* waiter;
    uint32_t generation;

    static RecordContents TakeFrom(COverlappedex* record) noexcept {
        CThreadWaiter* waiter = record->m_waiter;
        return {std::exchange(record->m_device, nullptr),
                std::exchange(record->m_completedObject, nullptr),
                std::exchange(record->m_sink, nullptr),
                std::exchange(record->m_object, nullptr),
                waiter,
                waiter != nullptr ? waiter->Generation() : 0};
    }

    void Release() noexcept {
        if (completed != nullptr) {
            // An accepted connection nobody claimed is closed, not left open.
            IVeskIoObject* io = nullptr;
            if (completed->QueryInterface(IID_IVeskIoObject, reinterpret_cast<void**>(&io)) == S_OK) {
                io->Close(0);
                io->Release();
            }
            completed->Release();
        }
        ReleaseIf(sink);
        ReleaseIf(object);
        ReleaseIf(device);
    }
};

}  // namespace

void COverlappedex::ReleaseContents() noexcept {
    m_lock.Enter();
    RecordContents contents = RecordContents::TakeFrom(this);
    m_lock.Leave();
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
    if (m_sink != nullptr)
        m_sink->OnMessage(m_message, m_lparam1, m_lparam2, m_object != nullptr ? &m_object : nullptr);
    // Closed as part of its delivery, as every message record.
    m_errorCode = ERROR_CANCELLED;
    m_flags |= kRecClosed;
    RecordContents::TakeFrom(this).Release();
}

void DropRecordTimer(COverlappedex* record) noexcept {
    if ((record->m_flags & kRecTimerArmed) == 0 || record->m_engine == nullptr) return;
    // A step's retry holds its record: it still fires, finds the record closed and lets it go.
    if (record->m_kind != STEP_EXECUTE && !IsHandleWaitKind(record->m_kind)) return;
    record->m_flags &= static_cast<uint8_t>(~kRecTimerArmed);
    {
        common::CMutexGuard engineLock(record->m_engine->Lock());
        record->m_engine->Timers().Delete(kRecordTimerId, record);
    }
    if (record->m_message == 0) record->m_flags &= static_cast<uint8_t>(~kRecQueued);
}

void SetBindFlags(COverlappedex* record, uint8_t flags) noexcept {
    common::CMutexGuard guard(record->m_lock);
    record->m_bindFlags = flags;
}

COverlappedex* OperationRecordOn(CBaseMessagePump* engine, IVeskIoOperation* operation) noexcept {
    COverlappedex* record = RecordOfOperation(operation);
    if (record == nullptr || record->m_engine != engine) return nullptr;
    return record;
}

void PrepareOperationPost(COverlappedex* record) noexcept {
    record->Unlink(1);
    common::CMutexGuard guard(record->m_lock);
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
        common::CMutexGuard guard(record->m_lock);
        record->m_flags = static_cast<uint8_t>((record->m_flags | kRecCompleted) & ~kRecQueued);
    }
    record->Deliver();
    const HRESULT result = static_cast<HRESULT>(record->ErrorCode());
    record->Release();
    return result;
}

}  // namespace mabrin
