#include "engine/uapc_engine.h"

#include "operation/overlapped_record.h"
#include "pal/ioport.h"
#include "pal/kernel.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/log_line.h"

namespace mabrin {
namespace {
constinit vesksdk::CModuleLogger g_logger("CUapc");
}  // namespace

CUapc::CUapc(uint32_t flags) noexcept
    : CBaseMessagePump(&g_logger),
      m_capacity(flags == 0 ? kSlots : kSlots - 1),
      // Alertable always, so posts are never lost; never wait-all; only the flags the wait knows.
      m_waitFlags(flags == 0 ? 0 : ((flags | MWMO_ALERTABLE) & (MWMO_ALERTABLE | MWMO_INPUTAVAILABLE))) {}

CUapc::~CUapc() {
    DrainPosts();
    for (uint32_t i = 1; i < m_used; ++i) {
        if (COverlappedex* record = m_slots[i].record) {
            record->Drain();
            record->Release();
        }
    }
}

HRESULT CUapc::Associate(HANDLE, uint64_t, uint64_t* out) noexcept {
    // The event belongs to the caller; one nobody asked for would never be closed.
    if (out != nullptr) *out = reinterpret_cast<uintptr_t>(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    return S_OK;
}

uint64_t CUapc::GetRoutine(uint8_t kind) noexcept {
    if (kind == STEP_ROUTINE || kind == STEP_REPEAT || (kind & STEP_FILE_BIT) != 0)
        return reinterpret_cast<uintptr_t>(&IoRoutine);
    if (kind == STEP_ROUTINE_BOTH) return reinterpret_cast<uintptr_t>(&ContextRoutine);
    return 0;
}

void CUapc::RecordApc(ULONG_PTR data) noexcept { HandBack(reinterpret_cast<OVERLAPPED*>(data)); }

void CUapc::IoRoutine(DWORD, DWORD, OVERLAPPED* overlapped) noexcept { HandBack(overlapped); }

void CUapc::SweepApc(ULONG_PTR data) noexcept { reinterpret_cast<CUapc*>(data)->Sweep(); }

void CUapc::EmptyApc(ULONG_PTR) noexcept {}

HRESULT CUapc::PostRecord(COverlappedex* record) noexcept {
    if (!BeginPost()) return ERROR_CANCELLED;
    DWORD ok;
    if (record == nullptr) {
        m_counters.wakes.fetch_add(1, std::memory_order_relaxed);
        ok = QueueUserAPC(&EmptyApc, m_threadHandle, 0);
    } else if (record == kSweepRequest) {
        ok = QueueUserAPC(&SweepApc, m_threadHandle, reinterpret_cast<ULONG_PTR>(this));
    } else {
        ok = QueueUserAPC(&RecordApc, m_threadHandle, reinterpret_cast<ULONG_PTR>(&record->Request()));
    }
    const DWORD error = ok ? 0 : GetLastError();
    EndPost();
    if (ok) return S_OK;
    return error != 0 ? static_cast<HRESULT>(error) : ERROR_CANCELLED;
}

void CUapc::WakeForPosts() noexcept {
    if (BeginPost()) {
        QueueUserAPC(&EmptyApc, m_threadHandle, 0);
        EndPost();
    }
}

void CUapc::RunPosts() noexcept {
    m_posts.Collect();
    bool stopSeen = false;
    HandPosts(kReadySize, nullptr, &stopSeen);
}

void CUapc::Wake() noexcept {
    m_running.store(false, std::memory_order_release);
    if (BeginPost()) {
        QueueUserAPC(&EmptyApc, m_threadHandle, 0);
        EndPost();
    }
}

void CUapc::CancelRequest(IUnknown* device, COverlappedex* record) noexcept {
    if (!IsHandleWaitKind(record->Kind())) {
        CancelDeviceRequest(device, record, &CancelIoEx);
        return;
    }
    // A closed wait leaves the table at once, also on the engine's own thread.
    if (IsEngineThread()) {
        Sweep();
    } else {
        PostRecord(kSweepRequest);
    }
}

COverlappedex* CUapc::TakeSlot(uint32_t i) noexcept {
    COverlappedex* record = m_slots[i].record;
    m_slots[i] = m_slots[m_used - 1];
    m_slots[m_used - 1] = Slot{};
    --m_used;
    return record;
}

void CUapc::DropTrailingItem() noexcept {
    if (m_used > 1 && m_slots[m_used - 1].record == nullptr) {
        m_slots[m_used - 1] = Slot{};
        --m_used;
    }
}

void CUapc::Sweep() noexcept {
    for (uint32_t i = 1; i < m_used;) {
        COverlappedex* record = m_slots[i].record;
        const bool closed = record != nullptr && (record->Flags() & kRecClosed) != 0;
        bool dead = false;
        if (!closed && WaitForSingleObject(m_slots[i].handle, 0) == WAIT_FAILED) dead = true;
        if (!closed && !dead) {
            ++i;
            continue;
        }
        if (dead) {
            VESK_LOG(g_logger, 5,
                     "[" << vesksdk::Ptr(this) << "] wait handle: " << vesksdk::Ptr(m_slots[i].handle)
                         << ", iodata: " << vesksdk::Ptr(record) << ", lErrorCode: " << ERROR_INVALID_HANDLE);
        }
        TakeSlot(i);
        if (record != nullptr) {
            if (dead) record->Close();
            Handle(record);
        }
    }
    m_lastIndex = 0;
}

void CUapc::CloseAllWaits() noexcept {
    while (m_used > 1) {
        COverlappedex* record = TakeSlot(m_used - 1);
        if (record != nullptr) {
            record->Close();
            Handle(record);
        }
    }
    m_lastIndex = 0;
}

HRESULT CUapc::Arm(uint32_t, COverlappedex* record, HANDLE handle) noexcept {
    if (handle == nullptr) {
        if (record == nullptr) return E_INVALIDARG;
        record->AddRef();
        PushReady(record);
        return S_OK;
    }
    if (m_used >= m_capacity) {
        VESK_LOG(g_logger, 5,
                 "[" << vesksdk::Ptr(this) << "] wait handle: " << vesksdk::Ptr(handle)
                     << ", iodata: " << vesksdk::Ptr(record) << ", lErrorCode: " << ERROR_INVALID_PARAMETER);
        if (record == nullptr) return ERROR_INVALID_PARAMETER;  // the item is not waited on
        // The wait cannot be kept: the record completes at once with 87 instead of being lost.
        record->AddRef();
        {
            common::CMutexGuard guard(record->Lock());
            record->SetErrorCodeLocked(ERROR_INVALID_PARAMETER);
            record->ChangeFlagsLocked(kRecCompleted);
        }
        PushReady(record);
        return ERROR_INVALID_PARAMETER;
    }
    if (record != nullptr) record->AddRef();
    uint32_t at = m_used;
    if (record != nullptr && m_used > 1 && m_slots[m_used - 1].record == nullptr) {
        m_slots[m_used] = m_slots[m_used - 1];  // the item stays last
        at = m_used - 1;
    }
    m_slots[at] = Slot{record, handle};
    ++m_used;
    return S_OK;
}

HRESULT CUapc::Wait(uint32_t milliseconds) noexcept {
    if (!m_running.load(std::memory_order_acquire)) {
        // Stopping: what is still listed is drained by the pump, so a busy sink cannot keep the loop alive.
        CloseAllWaits();
        return E_ABORT;
    }
    if (HasReady()) {
        DropTrailingItem();
        return S_OK;
    }
    m_posts.Collect();
    if (!m_posts.Empty()) {
        // Posts need no system call; on the paced turns the APC queue and the handles are looked at first,
        // so threads that keep posting to this one cannot starve them.
        if (!m_pacer.Due()) {
            RunPosts();
            if (HasReady()) {
                DropTrailingItem();
                return S_OK;
            }
        }
        if (!m_posts.Empty()) milliseconds = 0;  // run after the look below
    }
    if (m_slots[0].handle == nullptr) m_slots[0] = Slot{nullptr, m_threadHandle};
    m_pacer.Looked();
    DWORD result = WAIT_TIMEOUT;
    bool polled = false;
    if (m_servedHandle) {
        m_servedHandle = false;
        // A signalled handle wins over queued APCs in a wait, so a handle that stays signalled would keep
        // posts and timer routines out for ever: they get a turn after every handle served.
        if (WaitForSingleObjectEx(m_threadHandle, 0, TRUE) == WAIT_IO_COMPLETION && HasReady()) return S_OK;
    }
    // Taken only now: the routines just run may have armed waits, which moves slots.
    HANDLE handles[kSlots];
    for (uint32_t i = 0; i < m_used; ++i) handles[i] = m_slots[i].handle;
    if (m_lastIndex > 0 && m_lastIndex < m_used) {
        // Slots past the last signalled one get their turn first, so a busy handle cannot starve the rest.
        const DWORD r =
            WaitForMultipleObjectsEx(m_used - m_lastIndex, handles + m_lastIndex, FALSE, 0, FALSE);
        if (r < m_used - m_lastIndex) {
            result = m_lastIndex + r;
            polled = true;
        }
    }
    if (!polled) {
        // Right before the wait: an APC run by the polls above (a post's wake, the stop) is not run again.
        if (milliseconds != 0 && (!m_posts.Idle() || !m_running.load(std::memory_order_acquire)))
            milliseconds = 0;
        if (milliseconds != 0) m_counters.waits.fetch_add(1, std::memory_order_relaxed);
        result = m_waitFlags == 0
                     ? WaitForMultipleObjectsEx(m_used, handles, FALSE, milliseconds, TRUE)
                     : MsgWaitForMultipleObjectsEx(m_used, handles, milliseconds, QS_ALLINPUT, m_waitFlags);
    }

    uint32_t signalled = 0;
    if (result == WAIT_FAILED) {
        Sweep();
    } else if (result == WAIT_TIMEOUT) {
        m_lastIndex = 0;
    } else if (result < m_used) {
        signalled = result;
    } else if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + m_used) {
        signalled = result - WAIT_ABANDONED_0;
    }

    if (signalled == 0) {
        DropTrailingItem();
        RunPosts();
        if (HasReady()) return S_OK;
        if (!m_running.load(std::memory_order_acquire)) {
            CloseAllWaits();
            return E_ABORT;
        }
        return S_FALSE;
    }
    COverlappedex* record = m_slots[signalled].record;
    if (record == nullptr) {
        TakeSlot(signalled);
        DropTrailingItem();
        m_lastIndex = 0;
        return S_FALSE;
    }
    DropTrailingItem();  // first: the slot taken next is refilled from the end
    TakeSlot(signalled);
    // The next poll starts where this slot was; past the end it wraps, or a wait re-armed into the last
    // slot would be found there every time and starve the others.
    m_lastIndex = signalled < m_used ? signalled : 0;
    m_servedHandle = true;
    // The table's reference goes with the record. A step waited on through its request's event gets its
    // completion step like a dequeued one.
    if (IsHandleWaitKind(record->Kind())) {
        PushReady(record);
        return S_OK;
    }
    Handle(record);
    return HasReady() ? S_OK : S_FALSE;
}

void CUapc::FlushQueued() noexcept {
    CloseAllWaits();
    m_posts.Close();  // no new ones come now
    while (!m_posts.Empty()) RunPosts();
    // Runs every APC already queued; the engine takes no new ones now.
    while (WaitForSingleObjectEx(m_threadHandle, 0, TRUE) == WAIT_IO_COMPLETION) {
    }
    // A post those APCs ran may have armed a wait after the first pass.
    CloseAllWaits();
}

}  // namespace mabrin
