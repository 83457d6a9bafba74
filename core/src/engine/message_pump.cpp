#include "engine/message_pump.h"

#include <cstdlib>
#include <ctime>

#include "engine/tavrin_thread.h"
#include "operation/operation_steps.h"
#include "operation/overlapped_record.h"
#include "pal/kernel.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/log_line.h"

namespace mabrin {
namespace {
constinit vesksdk::CModuleLogger g_logger("CVeskMessagePump");
constexpr uint64_t kMaxTimerWait = 2000000;  // the waitable timer covers waits up to 2 s
constexpr uint32_t kMarginMs = 1000;         // the engine wait outlasts the waitable timer by this
constexpr uint64_t kTimerSlackUs = 4;        // a timer this close goes before the next record
constexpr uint32_t kOverdueRun = 16;         // overdue timers fired before the engine is looked at again
constexpr uint32_t kSeedMask = 0x7A5F1C3Du;
}  // namespace

CVeskMessagePump::CVeskMessagePump(std::unique_ptr<CBaseMessagePump> engine, IVeskMessageEvents* events,
                                   void* param1, bool holdSink) noexcept
    : m_engine(engine.release()),
      m_sink(events),
      m_sinkHeld(holdSink && events != nullptr),
      m_param1(param1) {
    m_engine->SetLogName(this);
    if (m_sinkHeld) m_sink->AddRef();
}

CVeskMessagePump::~CVeskMessagePump() {
    if (m_sinkHeld && m_sink != nullptr) m_sink->Release();  // never started or never stopped
    if (m_current != nullptr) m_current->Release();
    if (m_timer != nullptr) CloseHandle(m_timer);
    HANDLE thread = m_engine->ThreadHandle();
    m_engine.reset();
    if (thread != nullptr) CloseHandle(thread);
}

void CVeskMessagePump::Abandon() noexcept {
    m_abandoned = true;
    m_thread = nullptr;
    m_engine->ForgetOwner();
}

HRESULT CVeskMessagePump::IsRunning() noexcept { return m_engine->HasOwner() ? S_OK : S_FALSE; }

HRESULT CVeskMessagePump::PostToEngine(COverlappedex* record, bool addRef) noexcept {
    return m_engine->Post(record, addRef);
}

HRESULT CVeskMessagePump::CreateTimer(uint64_t id, uint64_t value, void* sink, uint64_t timeout,
                                      bool cyclic) noexcept {
    bool ok;
    {
        common::CMutexGuard guard(m_engine->Lock());
        ok = m_engine->Timers().Append(id, value, sink, timeout, cyclic ? timeout : 0);
    }
    // The thread may sleep on a wait computed before this timer existed.
    if (ok && !m_engine->IsEngineThread()) m_engine->PostRecord(nullptr);
    return ok ? S_OK : S_FALSE;
}

void CVeskMessagePump::DeleteTimer(uint64_t id, void* sink) noexcept {
    common::CMutexGuard guard(m_engine->Lock());
    m_engine->Timers().Delete(id, sink);
}

void CVeskMessagePump::DeleteAllTimers(void* sink) noexcept {
    common::CMutexGuard guard(m_engine->Lock());
    m_engine->Timers().DeleteAll(sink);
}

HRESULT CVeskMessagePump::Register() noexcept {
    {
        common::CMutexGuard global(GlobalLock());
        if (m_abandoned || m_thread == nullptr) return E_ABORT;
        uint32_t id = m_engine->ThreadId();
        if (id == 0) {
            id = GetCurrentThreadId();
            m_engine->SetThread(id, m_engine->ThreadHandle());
        }
        if (m_thread->Register(id) != S_OK) return E_ABORT;
        m_engine->SetOwner(m_thread->OwnerFace());
    }
    pal::SetFineTimerSlack();
    srand(static_cast<unsigned>(time(nullptr)) ^ kSeedMask);
    m_state.store(State::kRunning, std::memory_order_release);
    if (m_sink != nullptr) m_sink->OnMessage(MSG_STATE, m_engine->OwnerValue(), 1, m_engine->OwnerSlot());
    return S_OK;
}

void CVeskMessagePump::StopDelivered() noexcept {
    IVeskMessageEvents* sink = m_sink;
    m_sink = nullptr;
    m_engine->MarkStopped();
    m_engine->SetOwner(nullptr);
    if (sink == nullptr) return;
    sink->OnMessage(MSG_STATE, m_engine->OwnerValue(), 0, nullptr);
    if (m_sinkHeld) sink->Release();
}

bool CVeskMessagePump::TimerDueNow() noexcept {
    common::CMutexGuard guard(m_engine->Lock());
    uint32_t sequence = 0;
    if (m_engine->Timers().Next(&sequence) > kTimerSlackUs) return false;
    m_dueSequence = sequence;
    return true;
}

void CVeskMessagePump::TimerRoutine(void* arg, DWORD, DWORD) noexcept {
    static_cast<CVeskMessagePump*>(arg)->m_timerFired.store(true, std::memory_order_relaxed);
}

HRESULT CVeskMessagePump::WaitMessage(uint64_t item, uint64_t timeout) noexcept {
    State state = m_state.load(std::memory_order_acquire);
    if (state == State::kStarting) {
        if (Register() != S_OK) {
            m_state.store(State::kStopped, std::memory_order_release);
            m_engine->MarkStopped();
            m_engine->SetOwner(nullptr);
            m_engine->DrainAll();
            return E_ABORT;
        }
    } else if (state == State::kStopped) {
        return E_ABORT;
    }
    if (m_current != nullptr) {
        m_current->Release();
        m_current = nullptr;
    }
    for (;;) {
        // a. A window message first, when this thread pumps them.
        if (m_param1 != nullptr && PeekMessageA(&m_msg, nullptr, 0, 0, PM_REMOVE)) {
            if (m_msg.message == WM_QUIT) {
                StopDelivered();
                m_engine->Wake();  // the loop ends once the engine has drained
            } else {
                const HRESULT answer = m_sink != nullptr
                                           ? m_sink->OnMessage(MSG_REQUEST, m_engine->OwnerValue(),
                                                               reinterpret_cast<uintptr_t>(&m_msg), nullptr)
                                           : E_NOTIMPL;
                // 1: consumed; E_NOTIMPL: no window here to take it, so it is dropped.
                if (answer != S_FALSE && answer != E_NOTIMPL) {
                    m_timerDue = false;
                    return S_OK;
                }
            }
        }

        // b. How long to wait: the caller's limit or the next timer, whichever is sooner.
        uint64_t wait = timeout;
        m_timerDue = false;
        bool armed = false;
        uint32_t margin = 0;
        if (!m_engine->HasReady()) {
            uint64_t next = kWaitForever;
            if (!m_engine->Timers().SeemsEmpty()) {
                common::CMutexGuard guard(m_engine->Lock());
                next = m_engine->Timers().Next(&m_dueSequence);
            }
            if (next != kWaitForever) {
                m_timerDue = true;
                // Overdue timers go one after another without a look at the engine, up to a run of
                // kOverdueRun: each look costs a system call, and the run's end leaves I/O its turn.
                if (next < kTimerSlackUs &&
                    (m_handedOut > 0 || (next == 0 && ++m_overdueRun < kOverdueRun))) {
                    m_handedOut = 0;
                    return S_OK;
                }
                if (next < wait) wait = next;
            }
            // Any wait the waitable timer covers goes through it, the caller's own as much as a timer's: the
            // engine's wait counts whole milliseconds only.
            if (wait >= 1 && wait <= kMaxTimerWait) {
                if (m_timer == nullptr) m_timer = CreateWaitableTimer(nullptr, TRUE, nullptr);
                LARGE_INTEGER due{};
                due.QuadPart = -static_cast<int64_t>(wait * 10);
                m_timerFired.store(false, std::memory_order_relaxed);
                if (m_timer != nullptr && SetWaitableTimer(m_timer, &due, 0, &TimerRoutine, this, FALSE)) {
                    armed = true;
                    margin = kMarginMs;
                    m_engine->Counters().timerArms.fetch_add(1, std::memory_order_relaxed);
                }
            }
        } else {
            wait = 0;
        }
        if (item != 0) m_engine->Arm(0, nullptr, reinterpret_cast<HANDLE>(item));

        // c. The engine's wait, in milliseconds, computed in 64 bits. Without the waitable timer it is
        // rounded up: a wait never ends before its time.
        DWORD ms = INFINITE;
        if (wait < kWaitForever) {
            const uint64_t total = armed ? margin + wait / 1000 : (wait + 999) / 1000;
            ms = total >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(total);
        }
        m_overdueRun = 0;
        const HRESULT result = m_engine->Wait(ms);
        if (armed && !m_timerFired.load(std::memory_order_relaxed)) CancelWaitableTimer(m_timer);

        if (result == E_ABORT) {  // d.
            StopDelivered();
            m_engine->DrainAll();
            m_state.store(State::kStopped, std::memory_order_release);
            m_timerDue = false;
            return E_ABORT;
        }
        if (result != S_OK) {  // e. Nothing came: a timer may be due now.
            if (m_timerDue && TimerDueNow()) {
                m_handedOut = 0;
                return S_OK;
            }
            m_timerDue = false;
            return S_FALSE;
        }
        // f. The next record; the engine already ran its completion step.
        COverlappedex* record = m_engine->TakeReady();
        if (record == nullptr) continue;
        m_current = record;
        m_timerDue = false;
        ++m_handedOut;
        return S_OK;
    }
}

HRESULT CVeskMessagePump::PumpMessage(void* context) noexcept {
    if (m_current == nullptr && !m_timerDue) {
        TranslateMessage(&m_msg);
        DispatchMessageA(&m_msg);
        return S_OK;
    }
    if (m_current == nullptr) {
        m_timerDue = false;
        uint64_t id = 0, value = 0, period = 0;
        void* sink = nullptr;
        {
            common::CMutexGuard guard(m_engine->Lock());
            if (!m_engine->Timers().Fire(m_dueSequence, &id, &value, &sink, &period)) return S_OK;
            if (id != kRecordTimerId) {
                // The manager holds no reference: take one before leaving the lock.
                static_cast<IVeskMessageEvents*>(sink)->AddRef();
            } else {
                static_cast<COverlappedex*>(sink)->AddRef();
            }
        }
        if (id != kRecordTimerId) {
            auto* events = static_cast<IVeskMessageEvents*>(sink);
            events->OnMessage(MSG_TIMER, id, value, nullptr);
            events->Release();
            return S_OK;
        }
        // A record's own time-out: the record is delivered with 1460.
        auto* record = static_cast<COverlappedex*>(sink);
        bool armed;
        bool timedOut = false;
        COverlappedex* downstream = nullptr;
        {
            common::CMutexGuard guard(record->Lock());
            armed = (record->FlagsLocked() & kRecTimerArmed) != 0;
            record->ChangeFlagsLocked(0, kRecTimerArmed);
            // A bind time-out loses to whoever took the source from its destination to complete it: that
            // one posts it (and would drop this timer, had it not fallen due first).
            if (value == 0 && armed && record->TakeForTimeOut(&downstream)) {
                record->ChangeFlagsLocked(kRecCompleted);
                timedOut = true;
            }
        }
        if (value != 0) {  // a step retry; a close that came first took the timer's reference
            if (!armed || !RetryStep(record)) {
                record->Release();
                return S_OK;
            }
            m_current = record;
        } else if (!timedOut) {
            // Dropped after it fell due (the source was posted or closed meanwhile), or claimed: no 1460.
            record->Release();
            return S_OK;
        } else {
            if (downstream != nullptr) {
                downstream->Close();
                downstream->Release();
            }
            record->SetErrorCode(ERROR_TIMEOUT);
            m_current = record;
        }
    }
    // The delivery may run a nested loop that replaces m_current: keep our own reference.
    COverlappedex* record = m_current;
    m_current = nullptr;
    record->Deliver();
    const HRESULT result = context == record ? S_FALSE : S_OK;
    record->Release();
    return result;
}

}  // namespace mabrin
