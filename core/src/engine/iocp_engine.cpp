#include "engine/iocp_engine.h"

#include <algorithm>

#include "operation/overlapped_record.h"
#include "pal/ioport.h"
#include "pal/kernel.h"
#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/log_line.h"

namespace mabrin {
namespace {
constinit vesksdk::CModuleLogger g_logger("CIocp");
constexpr DWORD kCancelledStatus = 995;
}  // namespace

CIocp::CIocp() noexcept
    : CBaseMessagePump(&g_logger), m_port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0)) {
    // Looked up by name: an older layer may lack them, and tests hide them to run the fallbacks.
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    m_batchDequeue = reinterpret_cast<BatchDequeue>(GetProcAddress(kernel, "GetQueuedCompletionStatusEx"));
    m_cancelIoEx = reinterpret_cast<CancelIoCall>(GetProcAddress(kernel, "CancelIoEx"));
}

CIocp::~CIocp() {
    CloseAllWaits();
    FlushQueued();
    if (m_port != nullptr) CloseHandle(m_port);
}

HRESULT CIocp::Associate(HANDLE handle, uint64_t, uint64_t* out) noexcept {
    CreateIoCompletionPort(handle, m_port, reinterpret_cast<ULONG_PTR>(this), 0);  // the result is not ours
    if (out != nullptr) *out = ~uint64_t{0};
    return S_OK;
}

uint64_t CIocp::GetRoutine(uint8_t kind) noexcept {
    return kind == STEP_ROUTINE_BOTH ? reinterpret_cast<uintptr_t>(&ContextRoutine) : 0;
}

HRESULT CIocp::PostRecord(COverlappedex* record) noexcept {
    if (!BeginPost()) return ERROR_CANCELLED;
    OVERLAPPED* block = nullptr;
    if (record == nullptr || record == kSweepRequest) {
        m_counters.wakes.fetch_add(1, std::memory_order_relaxed);
    } else {
        block = &record->Request();
    }
    const BOOL ok = PostQueuedCompletionStatus(m_port, 0, reinterpret_cast<ULONG_PTR>(this), block);
    const DWORD error = ok ? 0 : GetLastError();
    EndPost();
    if (ok) return S_OK;
    return error != 0 ? static_cast<HRESULT>(error) : ERROR_CANCELLED;
}

void CIocp::WakeForPosts() noexcept {
    if (BeginPost()) {
        PostQueuedCompletionStatus(m_port, 0, reinterpret_cast<ULONG_PTR>(this), nullptr);
        EndPost();
    }
}

void CIocp::Wake() noexcept {
    if (BeginPost()) {
        // The stop goes both ways, so posts and packets each end where it was asked for.
        if (IsEngineThread()) {
            m_posts.Append(&m_stopLink);
        } else {
            m_posts.Push(&m_stopLink);
        }
        PostQueuedCompletionStatus(m_port, 0, 0, nullptr);  // key 0: the stop packet
        EndPost();
    }
}

void CIocp::CancelRequest(IUnknown* device, COverlappedex* record) noexcept {
    if (IsHandleWaitKind(record->Kind())) {
        // The registration ends with one packet (995, or the fire that came first): the closed record is
        // handed out once, by whichever it is.
        pal::CancelWaitOnPort(m_port, &record->Request());
        return;
    }
    CancelDeviceRequest(device, record, m_cancelIoEx);
}

HRESULT CIocp::Arm(uint32_t, COverlappedex* record, HANDLE handle) noexcept {
    if (record == nullptr) {
        m_item = handle;  // waited on for the next Wait only
        return S_OK;
    }
    record->AddRef();
    if (handle == nullptr) {
        PushReady(record);
        return S_OK;
    }
    // A step whose request block carries its own event completes by its packet: nothing to wait on, and the
    // reference goes with the request.
    if (record->Kind() == STEP_DEVICE_WAIT || record->Kind() == STEP_TRANSMIT) return S_OK;
    try {
        m_armed.push_back(record);
    } catch (...) {
        record->SetErrorCode(static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY));
        PushReady(record);
        return E_OUTOFMEMORY;
    }
    if (!pal::WaitOnPort(m_port, handle, reinterpret_cast<ULONG_PTR>(this), &record->Request())) {
        const DWORD error = GetLastError();
        VESK_LOG(g_logger, 5,
                 "[" << vesksdk::Ptr(this) << "] wait handle: " << vesksdk::Ptr(handle)
                     << ", iodata: " << vesksdk::Ptr(record) << ", lErrorCode: " << error);
        m_armed.pop_back();
        record->SetErrorCode(error != 0 ? error : ERROR_INVALID_HANDLE);
        PushReady(record);  // handed out with its error, never left waiting
        return static_cast<HRESULT>(error);
    }
    return S_OK;
}

void CIocp::Disarm(COverlappedex* record) noexcept {
    auto found = std::find(m_armed.begin(), m_armed.end(), record);
    if (found != m_armed.end()) m_armed.erase(found);
}

void CIocp::CloseAllWaits() noexcept {
    // Closing cancels each registration; its packet then finds the record closed.
    const std::vector<COverlappedex*> armed = m_armed;
    for (COverlappedex* record : armed) record->Close();
}

bool CIocp::Dequeue(uint32_t milliseconds, bool alertable, OVERLAPPED_ENTRY* entries, ULONG* count) noexcept {
    *count = 0;
    if (m_batchDequeue != nullptr) {
        return m_batchDequeue(m_port, entries, kBatch, count, milliseconds, alertable ? TRUE : FALSE) &&
               *count > 0;
    }
    // The single form: one packet, and a failed request with its block counts as one.
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* block = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(m_port, &bytes, &key, &block, milliseconds);
    if (!ok && block == nullptr) return false;
    entries[0] = OVERLAPPED_ENTRY{key, block, ok ? 0 : GetLastError(), bytes};
    *count = 1;
    return true;
}

void CIocp::Take(const OVERLAPPED_ENTRY& entry, bool drain) noexcept {
    if (entry.lpOverlapped == nullptr) return;  // a plain wake
    if (entry.lpOverlapped == &m_itemBlock) {
        if (m_itemArmed && entry.Internal != kCancelledStatus) m_itemFired = true;
        if (entry.Internal == kCancelledStatus || m_itemFired) m_itemArmed = false;
        return;
    }
    COverlappedex* record = COverlappedex::FromOverlapped(entry.lpOverlapped);
    if (IsHandleWaitKind(record->Kind())) Disarm(record);
    if (drain) {
        record->Drain();
        record->Release();
    } else {
        Handle(record);
    }
}

void CIocp::TakePosts() noexcept {
    if (m_postStopSeen) return;
    m_posts.Collect();
    const size_t handed = HandPosts(kBatch, &m_stopLink, &m_postStopSeen);
    if (handed == 0) return;
    m_counters.batches.fetch_add(1, std::memory_order_relaxed);
    m_counters.batchSizes[handed - 1].fetch_add(1, std::memory_order_relaxed);
}

HRESULT CIocp::EndOfStop() noexcept {
    // Posts listed before the stop request still go out, a batch a turn; later ones are drained.
    while (!m_postStopSeen) {
        TakePosts();
        if (HasReady()) return S_OK;
        if (m_posts.Empty()) break;
    }
    return E_ABORT;
}

HRESULT CIocp::Wait(uint32_t milliseconds) noexcept {
    if (HasReady()) return S_OK;
    if (m_stopSeen) return EndOfStop();
    if (!m_postStopSeen) m_posts.Collect();
    if (!m_postStopSeen && !m_posts.Empty()) {
        // Posts go first but for the paced turns, which look at the port without waiting: a thread that
        // keeps posting to itself, or many that post to it, starve neither its requests nor its waits.
        if (!m_pacer.Due()) {
            TakePosts();
            if (HasReady()) {
                m_item = nullptr;  // the item belongs to this wait only
                return S_OK;
            }
        }
        milliseconds = 0;
    } else if (milliseconds != 0 && !m_posts.Idle()) {
        milliseconds = 0;  // posts came since the look above: taken after the port's
    }
    bool itemWait = false;
    if (m_item != nullptr) {
        m_itemFired = false;
        if (!m_itemArmed &&
            pal::WaitOnPort(m_port, m_item, reinterpret_cast<ULONG_PTR>(this), &m_itemBlock)) {
            m_itemArmed = true;
            itemWait = true;
        } else if (!m_itemArmed) {
            VESK_LOG(g_logger, 5,
                     "[" << vesksdk::Ptr(this) << "] wait handle: " << vesksdk::Ptr(m_item)
                         << ", lErrorCode: " << GetLastError());
        }
        m_item = nullptr;
    }
    if (milliseconds != 0) m_counters.waits.fetch_add(1, std::memory_order_relaxed);
    OVERLAPPED_ENTRY entries[kBatch];
    ULONG count = 0;
    m_pacer.Looked();
    if (Dequeue(milliseconds, true, entries, &count)) {
        m_counters.batches.fetch_add(1, std::memory_order_relaxed);
        m_counters.batchSizes[std::min<ULONG>(count, EngineCounters::kBatchSizes) - 1].fetch_add(
            1, std::memory_order_relaxed);
        for (ULONG i = 0; i < count; ++i) {
            if (m_stopSeen) {
                Take(entries[i], true);  // behind the stop packet: drained
            } else if (entries[i].lpCompletionKey == 0) {
                m_stopSeen = true;
                CloseAllWaits();
            } else {
                Take(entries[i], false);
            }
        }
    }
    if (!m_stopSeen) TakePosts();
    // The item's wait lasts for this wait only.
    if (itemWait && m_itemArmed && !m_itemFired && pal::CancelWaitOnPort(m_port, &m_itemBlock)) {
        // its 995 packet comes later and is ignored
    }
    if (HasReady()) return S_OK;
    if (m_stopSeen) return EndOfStop();
    return S_FALSE;
}

void CIocp::FlushQueued() noexcept {
    CloseAllWaits();
    DrainPosts();
    OVERLAPPED_ENTRY entries[kBatch];
    ULONG count = 0;
    while (Dequeue(0, false, entries, &count)) {
        for (ULONG i = 0; i < count; ++i) Take(entries[i], true);
    }
}

}  // namespace mabrin
