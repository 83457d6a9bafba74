#include "operation/overlapped_record.h"

#include <new>

#include "engine/message_engine.h"
#include "memory/record_cache.h"
#include "operation/io_area.h"
#include "operation/operation_steps.h"
#include "pal/synch.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"

namespace mabrin {

common::CMutex& GlobalLock() noexcept {
    static common::CMutex lock;
    return lock;
}

namespace {}  // namespace

void* COverlappedex::operator new(size_t size) { return TakeRecordBlock(size); }

void* COverlappedex::operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return TakeRecordBlock(size);
    } catch (...) {
        return nullptr;
    }
}

void COverlappedex::operator delete(void* block) noexcept { GiveRecordBlock(block); }

COverlappedex::~COverlappedex() {
    // Release unlinked a linked record already; a record never counted may still be linked.
    if (m_upstream != nullptr || m_downstream != nullptr) Unlink(3);
    // Nobody else reaches the record now: an emptied one (every delivered message) needs no lock.
    if (m_device || m_completedObject || m_sink || m_object || m_waiter != nullptr) ReleaseContents();
    m_addressBuffer = nullptr;
    m_area = nullptr;  // an operation's buffer area
    if ((m_flags2 & kRecHoldsEngine) != 0) m_engine->Unhold();
}

COverlappedex* COverlappedex::NewMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                         IVeskMessageEvents* sink, IUnknown* object) noexcept {
    auto* record = new (std::nothrow) COverlappedex();
    if (record == nullptr) return nullptr;
    record->m_message = message;
    record->m_lparam1 = lparam1;
    record->m_lparam2 = lparam2;
    record->m_sink = sink;
    record->m_object = object;
    return record;
}

// A record from the address of one of its fields (the request block, the post link).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
COverlappedex* COverlappedex::FromOverlapped(OVERLAPPED* overlapped) noexcept {
    return reinterpret_cast<COverlappedex*>(reinterpret_cast<char*>(overlapped) -
                                            offsetof(COverlappedex, m_overlapped));
}

COverlappedex* COverlappedex::FromPostLink(PostLink* link) noexcept {
    return reinterpret_cast<COverlappedex*>(reinterpret_cast<char*>(link) -
                                            offsetof(COverlappedex, m_postLink));
}
#pragma GCC diagnostic pop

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

void COverlappedex::SetWaiter(CThreadWaiter* waiter) noexcept {
    common::CMutexGuard guard(m_lock);
    m_waiter = waiter;
}

bool COverlappedex::Complete() noexcept {
    if (m_kind != STEP_EXECUTE && !IsHandleWaitKind(m_kind)) return CompleteStep(this);
    if (m_kind == STEP_EXECUTE && Alone() && (m_flags & kRecClosed) == 0) {
        m_flags = static_cast<uint8_t>((m_flags | kRecCompleted) & ~kRecQueued);
        return true;
    }
    common::CMutexGuard guard(m_lock);
    if ((m_flags & kRecClosed) != 0) {
        const bool awaited = (m_flags2 & kRecCallerLoopWaits) != 0;
        common::CMutexUnguard unlocked(m_lock);
        ReleaseContents();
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
            pair[0] = m_object.get();
            const HRESULT answer =
                m_sink ? m_sink->OnMessage(m_message, m_lparam1, m_lparam2, pair) : E_NOTIMPL;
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
    if (pair[1] != nullptr) {
        // The follow-up's reference is the sink's answer: the call may replace it, the slot is released.
        if (IVeskMessageEvents* sink = m_sink.get()) sink->OnMessage(MSG_EXECUTE, 0, 0, &pair[1]);
        if (pair[1] != nullptr) pair[1]->Release();
    }
    if (closed) ReleaseContents();
}

void COverlappedex::Drain() noexcept {
    Close();
    COverlappedex* upstream = Take(2, true, true);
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
