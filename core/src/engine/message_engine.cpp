/*
 * Carries finished I/O records from whichever thread reports them to the engine's own thread,
 * where they wait to be delivered. A record enters through Post or HandBack and is listed by
 * Queue. The engine's thread then passes it to Handle, which runs its completion step and either
 * puts it on the ready list for TakeReady or releases it. One reference travels with the record
 * along this path, and whoever ends the path drops it. Stopping first shuts the way in, then waits
 * for posts already under way, and only then empties what is queued.
 */
#include "engine/message_engine.h"

#include "operation/operation_delivery.h"
#include "operation/overlapped_record.h"
#include "pal/handles.h"
#include "pal/ioport.h"
#include "pal/kernel.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/log_line.h"

namespace mabrin {
namespace {
// The stopped-pump line belongs to the pump that owns the engine.
constinit vesksdk::CModuleLogger g_pumpLogger("CVeskMessagePump");
}  // namespace

// The derived engine is already destroyed at this point, so its FlushQueued can't be called and
// only the ready list is emptied.
CBaseMessagePump::~CBaseMessagePump() {
    // Whatever is still listed here was never handed out: it goes the way of a stop.
    while (COverlappedex* record = TakeReady()) {
        record->Drain();
        record->Release();
    }
}

bool CBaseMessagePump::IsEngineThread() const noexcept {
    // An id of 0 means no thread is known yet, so every caller counts as foreign and takes the
    // cross-thread path.
    const uint32_t id = ThreadId();
    return id != 0 && id == GetCurrentThreadId();
}

void CBaseMessagePump::SetThread(uint32_t id, HANDLE handle) noexcept {
    // The handle is written before the id's release store, so a thread that reads the new id also
    // sees the handle.
    m_threadHandle = handle;
    m_threadId.store(id, std::memory_order_release);
}

void CBaseMessagePump::SetOwner(IUnknown* owner) noexcept {
    // A frame thread's slot already holds it from creation, and operations may be reading it meanwhile.
    if (owner != nullptr && m_ownerSlot != owner) {
        m_ownerSlot = owner;
        m_ownerValue = reinterpret_cast<uintptr_t>(owner);
    }
    // A null owner clears only the flag. Slot and value stay, because the pump still reports
    // OwnerValue in its stop message after this call.
    m_hasOwner.store(owner != nullptr, std::memory_order_release);
    m_starting.store(false, std::memory_order_release);
}

void CBaseMessagePump::SetStartingOwner(IUnknown* owner, OwnerKeeper keeper) noexcept {
    m_ownerSlot = owner;
    m_ownerValue = reinterpret_cast<uintptr_t>(owner);
    m_ownerKeeper = keeper;
    m_starting.store(true, std::memory_order_release);
}

void CBaseMessagePump::ForgetOwner() noexcept {
    common::CMutexGuard guard(m_lock);
    // This is never reset, so KeepOwner refuses from here on even if m_hasOwner is still set.
    m_ownerGone = true;
    m_starting.store(false, std::memory_order_release);
}

IUnknown* CBaseMessagePump::KeepOwner() noexcept {
    // Under the engine lock, which a dying owner takes before its memory goes.
    common::CMutexGuard guard(m_lock);
    IUnknown* owner = m_ownerSlot;
    if (m_ownerGone || owner == nullptr || !OwnerReachable()) return nullptr;
    // A keeper can refuse an owner whose count has already reached 0, where a plain AddRef would
    // revive a dying object.
    if (m_ownerKeeper != nullptr) return m_ownerKeeper(owner) ? owner : nullptr;
    owner->AddRef();
    return owner;
}

bool CBaseMessagePump::BeginPost() noexcept {
    // Count first, then look at m_closed. With sequentially consistent order, either this post
    // sees the close and backs out, or the closing thread sees the count and waits. The other
    // order would let a post slip in after that wait.
    m_postsInside.fetch_add(1, std::memory_order_seq_cst);
    if (m_closed.load(std::memory_order_seq_cst)) {
        m_postsInside.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

void CBaseMessagePump::EndPost() noexcept { m_postsInside.fetch_sub(1, std::memory_order_seq_cst); }

// Uses up exactly one reference whatever the outcome: the caller's own when addRef is false, else
// one added here. After a failure the caller must not touch a record it holds no other reference
// to.
HRESULT CBaseMessagePump::Post(COverlappedex* record, bool addRef) noexcept {
    if (Stopped()) {
        VESK_LOG(g_pumpLogger, 5,
                 "[" << vesksdk::Ptr(m_logName) << "] post iodata: " << vesksdk::Ptr(record)
                     << " while thread[" << vesksdk::Ptr(m_threadHandle) << "." << ThreadId() << "] exit");
        if (!addRef) record->Release();
        return ERROR_CANCELLED;
    }
    if (addRef) record->AddRef();
    record->Unlink(1);
    if (record->Alone()) {
        record->ChangeFlagsLocked(kRecQueued, kRecCompleted);
    } else {
        common::CMutexGuard guard(record->Lock());
        // A bind time-out guards the wait for the destination only: once the source moves on it must not fire
        // (on this record later, possibly cached or bound anew).
        DropRecordTimer(record);
        // The flags change before Queue, since the engine's thread may take the record the moment
        // it is listed.
        record->ChangeFlagsLocked(kRecQueued, kRecCompleted);
    }
    const HRESULT hr = Queue(record);
    // Compare with S_OK, not SUCCEEDED: ERROR_CANCELLED is the positive value 1223, which that
    // macro accepts.
    if (hr != S_OK) {
        {
            common::CMutexGuard guard(record->Lock());
            record->ChangeFlagsLocked(0, kRecQueued);
        }
        VESK_LOG(
            *m_logger, 5,
            "[" << vesksdk::Ptr(this) << "] post iodata: " << vesksdk::Ptr(record) << ", lErrorCode: " << hr);
        record->Release();
        return hr;
    }
    return S_OK;
}

// On any answer but S_OK the reference stays with the caller, which has to release it.
HRESULT CBaseMessagePump::Queue(COverlappedex* record) noexcept {
    const CPostList::Result result =
        IsEngineThread() ? m_posts.Append(&record->PostEntry()) : m_posts.Push(&record->PostEntry());
    switch (result) {
        case CPostList::Result::kQueued:
            return S_OK;
        case CPostList::Result::kWake:
            m_counters.wakes.fetch_add(1, std::memory_order_relaxed);
            WakeForPosts();
            return S_OK;
        case CPostList::Result::kClosed:
            return ERROR_CANCELLED;
        case CPostList::Result::kListed:
            break;
    }
    return PostRecord(record);  // posted twice before its first turn: the OS queue takes the second
}

size_t CBaseMessagePump::HandPosts(size_t most, const PostLink* stop, bool* stopSeen) noexcept {
    size_t handed = 0;
    while (handed < most) {
        PostLink* link = m_posts.Pop();
        if (link == nullptr) break;
        // The stop link is taken off but not counted. With most = 16 and three posts ahead of it,
        // the result is 3 with *stopSeen true, and later posts stay listed.
        if (link == stop) {
            *stopSeen = true;
            break;
        }
        Handle(COverlappedex::FromPostLink(link));
        ++handed;
    }
    return handed;
}

void CBaseMessagePump::DrainPosts() noexcept {
    m_posts.Close();
    while (PostLink* link = m_posts.Pop()) {
        // The stop link is a member of the engine, not part of a record, so converting it with
        // FromPostLink would yield a bad pointer.
        if (link == &m_stopLink) continue;
        COverlappedex* record = COverlappedex::FromPostLink(link);
        record->Drain();
        record->Release();
    }
}

COverlappedex* CBaseMessagePump::TakeReady() noexcept {
    if (m_readyCount == 0) return nullptr;
    COverlappedex* record = m_ready[m_readyNext];
    m_readyNext = (m_readyNext + 1) % kReadySize;
    --m_readyCount;
    // The oldest overflow entry refills the ring at once, so the ring is full whenever the
    // overflow holds anything. Taking slot 15 of a full ring moves m_readyNext to 0 and the count
    // to 15, and the refill lands in (0 + 15) % 16 = 15, the slot just freed.
    if (!m_overflow.empty()) {
        m_ready[(m_readyNext + m_readyCount) % kReadySize] = m_overflow.front();
        m_overflow.pop_front();
        ++m_readyCount;
    }
    return record;
}

void CBaseMessagePump::PushReady(COverlappedex* record) noexcept {
    // A record may not enter the ring while others wait in the overflow, or it would overtake
    // them.
    if (m_readyCount < kReadySize && m_overflow.empty()) {
        m_ready[(m_readyNext + m_readyCount) % kReadySize] = record;
        ++m_readyCount;
        return;
    }
    try {
        m_overflow.push_back(record);
    } catch (...) {
        // Out of memory: the record cannot wait its turn, so it is closed and dropped, never leaked.
        record->Drain();
        record->Release();
    }
}

void CBaseMessagePump::Handle(COverlappedex* record) noexcept {
    m_counters.dequeues.fetch_add(1, std::memory_order_relaxed);
    if (record->Complete()) {
        PushReady(record);
    } else {
        record->Release();
    }
}

void CBaseMessagePump::HandBack(OVERLAPPED* overlapped) noexcept {
    COverlappedex* record = COverlappedex::FromOverlapped(overlapped);
    CBaseMessagePump* engine = record->Engine();
    // Off the engine's thread the record goes to the engine, which alone touches its ready list.
    if (engine->IsEngineThread()) {
        engine->Handle(record);
    } else if (engine->Queue(record) != S_OK) {
        record->Drain();
        record->Release();
    }
}

void CBaseMessagePump::ContextRoutine(void* context, IO_STATUS_BLOCK*, ULONG) noexcept {
    HandBack(static_cast<OVERLAPPED*>(context));
}

void CBaseMessagePump::CancelDeviceRequest(IUnknown* device, COverlappedex* record,
                                           CancelIoCall cancelEx) noexcept {
    uint64_t handle = record->Param2();
    // For STEP_ROUTINE_BOTH, lparam2 is the handle itself. For other kinds its lowest bit picks
    // the side whose handle the device is asked for, and without an answer nothing is cancelled.
    if (record->Kind() != STEP_ROUTINE_BOTH) {
        CInterfaceQIPtr<IVeskIoDevice> io(device);
        if (!io || io->GetHandle(static_cast<uint32_t>(record->Param2() & 1), &handle) != S_OK) return;
    }
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
    if (cancelEx != nullptr) {
        cancelEx(h, &record->Request());
    } else {
        // CancelIo reaches only requests issued by the calling thread, but all of those on the
        // handle, not just this record's.
        CancelIo(h);
    }
}

void CBaseMessagePump::Dispose() noexcept {
    MarkStopped();
    m_closed.store(true, std::memory_order_seq_cst);
    while (m_postsInside.load(std::memory_order_seq_cst) != 0) Sleep(0);
    m_posts.Close();  // no engine thread runs now: what it holds is drained with the engine
    // This may delete the engine, so no member may be touched after it.
    Unhold();
}

void CBaseMessagePump::DrainAll() noexcept {
    m_closed.store(true, std::memory_order_seq_cst);
    while (m_postsInside.load(std::memory_order_seq_cst) != 0) Sleep(0);
    // Flushing waits until no post is inside, otherwise a late one could land in the OS queue
    // after it was emptied. Flushed records reach the ready list, so that list is drained last.
    FlushQueued();
    while (COverlappedex* record = TakeReady()) {
        record->Drain();
        record->Release();
    }
}

}  // namespace mabrin
