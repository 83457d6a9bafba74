/*
 * Carries a message or wait record from creation through completion and delivery to closing, and
 * links records in pairs so that the outcome of one reaches the other. Complete decides whether a
 * record is due, Deliver calls its sink, closes it and posts the upstream record to its engine,
 * and Close marks it cancelled and may pass the closing downstream. ReleaseContents then drops
 * what the record held. A record's own lock guards its flags and contents, while one global lock
 * guards the links of all records; where both are needed, the record's lock is taken first.
 */
#include "overlapped_record.h"

#include <new>

#include "io_area.h"
#include "message_engine.h"
#include "pal/synch.h"
#include "record_cache.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"

namespace mabrin {

// One lock serves all links because an edit changes fields in two or three records at once.
common::CMutex& GlobalLock() noexcept {
    static common::CMutex lock;
    return lock;
}

namespace {

template <class T>
T* Exchange(T*& slot, T* value) noexcept {
    T* old = slot;
    slot = value;
    return old;
}

void ReleaseIf(IUnknown* p) noexcept {
    if (p != nullptr) p->Release();
}

}  // namespace

void* COverlappedex::operator new(size_t size) { return TakeRecordBlock(size); }

// An exception from the block cache becomes null here, which NewMessage relies on for its failure
// check.
void* COverlappedex::operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return TakeRecordBlock(size);
    } catch (...) {
        return nullptr;
    }
}

void COverlappedex::operator delete(void* block) noexcept { GiveRecordBlock(block); }

COverlappedex::~COverlappedex() {
    // Neighbours hold plain pointers to this record, so they must be cleared before its memory
    // goes back. A record without links skips the global lock.
    if (m_upstream != nullptr || m_downstream != nullptr) Unlink(3);
    ReleaseContents();
    ReleaseIf(m_addressBuffer);
    if (m_area != nullptr) static_cast<OSBUFFER_IOPARAM*>(m_area)->Release();  // an operation's buffer area
}

// Takes its own references to sink and object, which ReleaseContents later gives up. Either may be
// null, and a null result means that no memory was available.
COverlappedex* COverlappedex::NewMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                         IVeskMessageEvents* sink, IUnknown* object) noexcept {
    auto* record = new (std::nothrow) COverlappedex();
    if (record == nullptr) return nullptr;
    record->m_message = message;
    record->m_lparam1 = lparam1;
    record->m_lparam2 = lparam2;
    record->m_sink = sink;
    record->m_object = object;
    if (sink != nullptr) sink->AddRef();
    if (object != nullptr) object->AddRef();
    return record;
}

// Steps back from the embedded request block to its record: with the member at offset 64, address
// 1064 gives 1000. The pointer must be the m_overlapped of a live record; null is not checked for.
COverlappedex* COverlappedex::FromOverlapped(OVERLAPPED* overlapped) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    constexpr size_t offset = offsetof(COverlappedex, m_overlapped);
#pragma GCC diagnostic pop
    return reinterpret_cast<COverlappedex*>(reinterpret_cast<char*>(overlapped) - offset);
}

uint8_t COverlappedex::Flags() noexcept {
    common::CMutexGuard guard(m_lock);
    return m_flags;
}

uint32_t COverlappedex::ErrorCode() noexcept {
    common::CMutexGuard guard(m_lock);
    return m_errorCode;
}

void COverlappedex::SetErrorCode(uint32_t code) noexcept {
    common::CMutexGuard guard(m_lock);
    m_errorCode = code;
}

void COverlappedex::SetWaiterEvent(HANDLE event) noexcept {
    common::CMutexGuard guard(m_lock);
    m_waiterEvent = event;
}

// Puts up directly above down, without taking references. With A above down, the chain A, down
// becomes A, up, down. It returns false and changes nothing if up is closed or already has a
// downstream, or if down has kRecCallerThreadSteps set.
bool COverlappedex::Link(COverlappedex* up, COverlappedex* down) noexcept {
    common::CMutexGuard guard(up->m_lock);
    if ((up->m_flags & kRecClosed) != 0) return false;
    common::CMutexGuard global(GlobalLock());
    if (up->m_downstream != nullptr || (down->m_flags2 & kRecCallerThreadSteps) != 0) return false;
    if (COverlappedex* previous = down->m_upstream) {
        // up goes between the old upstream and down.
        previous->m_downstream = up;
        up->m_upstream = previous;
    }
    up->m_downstream = down;
    down->m_upstream = up;
    return true;
}

// Bit 1 of which cuts the downstream link and bit 2 the upstream one, so 3 cuts both. Both ends
// are cleared together, so neither record keeps a one-sided link.
void COverlappedex::Unlink(uint32_t which) noexcept {
    common::CMutexGuard global(GlobalLock());
    if ((which & 1) != 0 && m_downstream != nullptr) {
        m_downstream->m_upstream = nullptr;
        m_downstream = nullptr;
    }
    if ((which & 2) != 0 && m_upstream != nullptr) {
        m_upstream->m_downstream = nullptr;
        m_upstream = nullptr;
    }
}

COverlappedex* COverlappedex::Take(uint32_t which, bool unlink) noexcept {
    common::CMutexGuard global(GlobalLock());
    COverlappedex* other = which == 1 ? m_downstream : m_upstream;
    if (other == nullptr) return nullptr;
    // The reference is added while the global lock still holds the link in place; the caller must
    // release it or hand it on.
    other->AddRef();
    if (unlink) {
        if (which == 1) {
            other->m_upstream = nullptr;
            m_downstream = nullptr;
        } else {
            other->m_downstream = nullptr;
            m_upstream = nullptr;
        }
    }
    return other;
}

// Returns true when the record should be delivered now. A handle wait gives false on its first
// pass, which arms it, and true on the next, when kRecCompleted is already set.
bool COverlappedex::Complete() noexcept {
    common::CMutexGuard guard(m_lock);
    if ((m_flags & kRecClosed) != 0) {
        const bool awaited = (m_flags2 & kRecCallerLoopWaits) != 0;
        // The lock is given up so that the final releases run outside it, then retaken because the
        // guard will leave it once more.
        m_lock.Leave();
        ReleaseContents();
        m_lock.Enter();
        return awaited;
    }
    if (IsHandleWaitKind(m_kind)) {
        if ((m_flags & kRecCompleted) != 0) return true;
        // The step of a handle wait arms it; the engine hands the record out again when it is signalled.
        if (m_message == 0) m_message = MSG_STATE;
        m_flags |= kRecCompleted;
        if (m_engine != nullptr) m_engine->Arm(0, this, m_overlapped.hEvent);
        return false;
    }
    // A message record has no request: it is complete as soon as it is handed out.
    m_flags = static_cast<uint8_t>((m_flags | kRecCompleted) & ~kRecQueued);
    return true;
}

void COverlappedex::DeliverHandleWait() noexcept {
    IUnknown* pair[2] = {nullptr, nullptr};
    bool closed;
    {
        // Handle-wait deliveries run under the record's own lock.
        common::CMutexGuard guard(m_lock);
        closed = (m_flags & kRecClosed) != 0;
        if (!closed) {
            pair[0] = m_object;
            // A missing sink counts as E_NOTIMPL, so the wait ends instead of being armed again.
            const HRESULT answer =
                m_sink != nullptr ? m_sink->OnMessage(m_message, m_lparam1, m_lparam2, pair) : E_NOTIMPL;
            // A wait the engine could not keep (its error is set) is not armed again.
            if (answer == S_OK && m_errorCode == 0 && m_engine != nullptr) {
                m_engine->Arm(1, this, m_overlapped.hEvent);
            } else {
                m_flags |= kRecClosed;
                m_flags &= static_cast<uint8_t>(~kRecRequestOutstanding);
                closed = true;
            }
        }
    }
    // An object the sink put in the second slot is executed outside the lock. This must come
    // before ReleaseContents, which clears m_sink.
    if (pair[1] != nullptr) {
        IVeskMessageEvents* sink = m_sink;
        if (sink != nullptr) sink->OnMessage(MSG_EXECUTE, 0, 0, &pair[1]);
        pair[1]->Release();
    }
    if (closed) ReleaseContents();
}

void COverlappedex::Deliver() noexcept {
    if (IsHandleWaitKind(m_kind)) {
        DeliverHandleWait();
        return;
    }
    COverlappedex* upstream = nullptr;
    if ((m_bindFlags & 1) == 0) upstream = Take(2, (m_flags & kRecOwnRecord) == 0);
    m_bindFlags &= 1;

    m_lock.Enter();
    const bool closed = (m_flags & kRecClosed) != 0;
    const bool syncWaiter = (m_flags2 & kRecSyncWaiter) != 0;
    IVeskMessageEvents* sink = m_sink;
    // This extra reference keeps the sink alive through the call even if another thread empties
    // the record meanwhile.
    if (sink != nullptr) sink->AddRef();
    m_lock.Leave();

    if (closed) {
        ReleaseContents();
    } else if (syncWaiter) {
        m_lock.Enter();
        HANDLE event = m_waiterEvent;
        m_lock.Leave();
        // A synchronous waiter is only woken: the sink is not called, and the record stays open
        // with its contents.
        if (event != nullptr) SetEvent(event);
    } else {
        if (sink != nullptr)
            sink->OnMessage(m_message, m_lparam1, m_lparam2, m_object != nullptr ? &m_object : nullptr);
    }
    if (sink != nullptr) sink->Release();

    // Closed before the upstream record moves on: a waiting sender reads this record's final code.
    const bool finish = !closed && !syncWaiter;
    if (finish) Close();
    if (upstream != nullptr) {
        if (closed) upstream->SetErrorCode(ERROR_CANCELLED);
        if (upstream->m_engine != nullptr) {
            // The reference from Take goes along with the post; without an engine it is released
            // here.
            upstream->m_engine->Post(upstream, false);
        } else {
            upstream->Release();
        }
    }
    if (finish) ReleaseContents();
}

void COverlappedex::Close() noexcept {
    COverlappedex* downstream = nullptr;
    bool cancel = false;
    IUnknown* device = nullptr;
    {
        common::CMutexGuard guard(m_lock);
        // A second Close does nothing, so cancelling and passing on happen once.
        if ((m_flags & kRecClosed) != 0) return;
        m_errorCode = ERROR_CANCELLED;
        m_flags |= kRecClosed;
        m_frame = nullptr;
        if ((m_flags & kRecRequestOutstanding) != 0 && m_engine != nullptr) {
            cancel = true;
            device = m_device;
            // The device is held because the cancel runs after the lock is left, when
            // ReleaseContents could already have dropped it.
            if (device != nullptr) device->AddRef();
        }
        if ((m_flags & kRecTimerArmed) != 0 && m_engine != nullptr) {
            m_flags &= static_cast<uint8_t>(~kRecTimerArmed);
            common::CMutexGuard engineLock(m_engine->Lock());
            m_engine->Timers().Delete(kRecordTimerId, this);
            // A record with message 0 that was queued only for its timer no longer counts as
            // queued, so the test below can pass and the downstream record is closed too.
            if (m_message == 0) m_flags &= static_cast<uint8_t>(~kRecQueued);
        }
        // A record already completed or queued keeps its links, since Deliver or Drain still has
        // to notify the upstream one.
        if ((m_flags & (kRecCompleted | kRecQueued)) == 0) downstream = Take(1, true);
        if (m_upstream != nullptr && (m_flags & (kRecCompleted | kRecQueued)) == 0) Unlink(2);
    }
    if (cancel) {
        m_engine->CancelRequest(device, this);
        if (device != nullptr) device->Release();
    }
    if (downstream != nullptr) {
        // Runs without this record's lock, so closing a long chain never holds two record locks at
        // once.
        downstream->Close();
        downstream->Release();
    }
}

// Empties the fields under the lock and releases outside it, as a final Release may run foreign
// code. Repeated calls find null and do nothing. A waiter's event is signalled so that its thread
// does not sleep on.
void COverlappedex::ReleaseContents() noexcept {
    m_lock.Enter();
    IUnknown* device = Exchange(m_device, static_cast<IUnknown*>(nullptr));
    IUnknown* completed = Exchange(m_completedObject, static_cast<IUnknown*>(nullptr));
    IVeskMessageEvents* sink = Exchange(m_sink, static_cast<IVeskMessageEvents*>(nullptr));
    IUnknown* object = Exchange(m_object, static_cast<IUnknown*>(nullptr));
    HANDLE event = Exchange(m_waiterEvent, static_cast<HANDLE>(nullptr));
    m_lock.Leave();
    ReleaseIf(completed);
    if (event != nullptr) SetEvent(event);
    ReleaseIf(sink);
    ReleaseIf(object);
    ReleaseIf(device);
}

void COverlappedex::Drain() noexcept {
    Close();
    // Null if Close has just cut the link, which it does for a record neither completed nor
    // queued; no upstream record is then posted.
    COverlappedex* upstream = Take(2, true);
    ReleaseContents();
    if (upstream == nullptr) return;
    // The extra record of a cross-thread send: its caller's loop learns of the stop.
    upstream->SetErrorCode(ERROR_CANCELLED);
    if (upstream->m_engine != nullptr) {
        upstream->m_engine->Post(upstream, false);
    } else {
        upstream->Release();
    }
}

}  // namespace mabrin
static_assert(sizeof(mabrin::COverlappedex) <= 256, "a record must fit a cached block");
