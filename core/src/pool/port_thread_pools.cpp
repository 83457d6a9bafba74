// The fixed and the self-sizing pool: each thread runs a completion port; records that find no idle thread
// wait in the pool's queues.

#include <algorithm>
#include <cstdio>
#include <deque>

#include "engine/iocp_engine.h"
#include "engine/timer_manager.h"
#include "operation/overlapped_record.h"
#include "pal/threads.h"
#include "pool/thread_pool.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/log_line.h"

namespace mabrin {
namespace {

constinit vesksdk::CModuleLogger g_fixedLogger("CThreadPool(fixed)");
constinit vesksdk::CModuleLogger g_autoxLogger("CThreadPool(works)");

// A pool timer's time-out: lparam2 milliseconds in microseconds, "without limit" at most.
uint64_t TimerMicroseconds(uint64_t lparam2) noexcept {
    return lparam2 >= kWaitForever / 1000 ? kWaitForever : lparam2 * 1000;
}

// The common part of the port pools: records, timers and the thread loop.
class CPortPoolCore : public CPoolCore {
public:
    using CPoolCore::CPoolCore;

    HRESULT Post(IVeskIoOperation* operation, IVeskMessageEvents* events, uint32_t message, uint64_t lparam1,
                 uint64_t lparam2, IUnknown* object) noexcept override {
        if (message <= 4) return E_INVALIDARG;
        COverlappedex* source = nullptr;
        if (const HRESULT hr = ResolvePost(operation, &events, &source); hr != S_OK) return hr;
        const bool timer = message == MSG_TIMER;
        uint32_t target = 0;
        // Checked before anything is made or linked, so a refused post leaves the operation free.
        if (!timer && !ChooseTarget(lparam1, &target)) return E_INVALIDARG;
        COverlappedex* record =
            timer ? COverlappedex::NewMessage(message, lparam1, TimerMicroseconds(lparam2), events, object)
                  : COverlappedex::NewMessage(message, RecordLparam1(lparam1), lparam2, events, object);
        if (record == nullptr) return E_OUTOFMEMORY;
        record->ChangeFlagsLocked(kRecQueued);
        record->AddRef();  // ours until it is queued or dropped
        if (!timer && source != nullptr && !COverlappedex::Link(source, record)) {
            record->Release();
            return S_FALSE;
        }
        if (const HRESULT hr = Hand(record, target); hr != S_OK) {
            record->Unlink(2);
            record->Release();
            return hr;
        }
        return S_OK;
    }

protected:
    // Whether lparam1 of a post names an acceptable thread (0 any).
    virtual bool ChooseTarget(uint64_t lparam1, uint32_t* target) const noexcept = 0;
    virtual uint64_t RecordLparam1(uint64_t lparam1) const noexcept = 0;
    // Hands the record (our reference with it) to a thread or a queue; on failure the record stays ours.
    virtual HRESULT Hand(COverlappedex* record, uint32_t target) noexcept = 0;
    // Just before delivery on the thread.
    virtual void Stamp(COverlappedex*, const CPoolThread&) const noexcept {}

    std::unique_ptr<CBaseMessagePump> MakeEngine() noexcept override {
        auto* port = new (std::nothrow) CIocp();
        if (port != nullptr && !port->Valid()) {
            delete port;
            port = nullptr;
        }
        return std::unique_ptr<CBaseMessagePump>(port);
    }

    // Adds to a queue; false when memory runs out.
    static bool Enqueue(std::deque<COverlappedex*>& queue, COverlappedex* record) noexcept {
        try {
            queue.push_back(record);
            return true;
        } catch (...) {
            return false;
        }
    }
    static COverlappedex* PopFront(std::deque<COverlappedex*>& queue) noexcept {
        if (queue.empty()) return nullptr;
        COverlappedex* record = queue.front();
        queue.pop_front();
        return record;
    }
    static void DrainQueue(std::deque<COverlappedex*>& queue, std::vector<COverlappedex*>& out) noexcept {
        try {
            out.insert(out.end(), queue.begin(), queue.end());
        } catch (...) {
            for (COverlappedex* record : queue) {
                record->Drain();
                record->Release();
            }
        }
        queue.clear();
    }

    // Under the record's lock: a linked record may be closed from its operation's thread meanwhile.
    static void SetEngine(COverlappedex* record, CBaseMessagePump* engine) noexcept {
        common::CMutexGuard guard(record->Lock());
        record->SetEngine(engine);
    }

    void Handle(CPoolThread& thread, COverlappedex* record) noexcept {
        SetEngine(record, thread.Engine());
        if (record->Message() == MSG_TIMER) {
            CInterfacePtr<IVeskMessageEvents> sink;
            {
                common::CMutexGuard guard(record->Lock());
                sink = record->ExchangeSinkLocked(nullptr);
            }
            // The timer takes the record's reference to the sink.
            if (sink && (record->Flags() & kRecClosed) == 0)
                thread.AddTimer(record->Param1(), record->Param2(), sink.Detach());
            record->Release();
            return;
        }
        // Records taken from a queue never passed an engine: complete them as the engine would.
        if ((record->Flags() & kRecCompleted) == 0 && !record->Complete()) {
            record->Release();
            return;
        }
        Stamp(record, thread);
        record->Deliver();
        record->Release();
    }
};

class CFixedPoolCore final : public CPortPoolCore {
public:
    explicit CFixedPoolCore(uint32_t count) noexcept : CPortPoolCore(g_fixedLogger), m_count(count) {}

    HRESULT Start() noexcept {
        common::CMutexGuard guard(m_lock);
        try {
            m_queues.resize(m_count + 1);
            m_byNumber.resize(m_count + 1);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        for (uint32_t number = 1; number <= m_count; ++number) {
            HRESULT hr = S_OK;
            PoolThreadPtr thread = StartThread(number, &hr);
            if (!thread) return hr;
            thread->idle = true;
            m_byNumber[number] = thread.get();
            if (!Idle(thread.get())) return E_OUTOFMEMORY;
        }
        return S_OK;
    }

protected:
    bool ChooseTarget(uint64_t lparam1, uint32_t* target) const noexcept override {
        if (lparam1 > m_count) return false;
        *target = static_cast<uint32_t>(lparam1);
        return true;
    }
    uint64_t RecordLparam1(uint64_t) const noexcept override { return 0; }

    HRESULT Hand(COverlappedex* record, uint32_t target) noexcept override {
        PoolThreadPtr thread;
        {
            common::CMutexGuard guard(m_lock);
            if (m_ending) return ERROR_CANCELLED;
            CPoolThread* chosen = nullptr;
            if (target == 0) {
                if (!m_idle.empty()) {
                    chosen = m_idle.front();
                    m_idle.pop_front();
                }
            } else if (m_byNumber[target]->idle) {
                chosen = m_byNumber[target];
                std::erase(m_idle, chosen);
            }
            if (chosen == nullptr) return Enqueue(m_queues[target], record) ? S_OK : E_OUTOFMEMORY;
            chosen->idle = false;
            thread = chosen->shared_from_this();
        }
        SetEngine(record, thread->Engine());
        const HRESULT hr = thread->Engine()->Post(record, true);  // a refused record stays ours
        if (hr == S_OK) record->Release();
        return hr;
    }

    void Run(CPoolThread& thread) noexcept override {
        CBaseMessagePump* engine = thread.Engine();
        for (;;) {
            if (engine->Wait(thread.WaitMilliseconds()) == E_ABORT) return;
            thread.FireDueTimers();
            while (COverlappedex* record = engine->TakeReady()) {
                // Each record is followed by what waits in the queues, until they are empty.
                for (COverlappedex* next = record; next != nullptr;) {
                    Handle(thread, next);
                    common::CMutexGuard guard(m_lock);
                    next = NextLocked(thread);
                }
            }
        }
    }

    void Stamp(COverlappedex* record, const CPoolThread& thread) const noexcept override {
        record->SetParam1(thread.Number());
    }

    void Names(const CPoolThread& thread, char* full, size_t fullSize, char* os,
               size_t osSize) const noexcept override {
        snprintf(full, fullSize, "fixedthread.%u.%p", thread.Number(), static_cast<const void*>(this));
        snprintf(os, osSize, "fixed.%u", thread.Number());
    }

    void TakeQueued(std::vector<COverlappedex*>& records) noexcept override {
        for (auto& queue : m_queues) DrainQueue(queue, records);
        m_idle.clear();
    }

private:
    // The next queued record for thread, or null with the thread idle again.
    COverlappedex* NextLocked(CPoolThread& thread) noexcept {
        if (m_ending) return nullptr;
        if (COverlappedex* record = PopFront(m_queues[thread.Number()])) return record;
        if (COverlappedex* record = PopFront(m_queues[0])) return record;
        if (!thread.idle) {
            thread.idle = Idle(&thread);
        }
        return nullptr;
    }

    bool Idle(CPoolThread* thread) noexcept {
        try {
            m_idle.push_back(thread);
            return true;
        } catch (...) {
            return false;
        }
    }

    const uint32_t m_count;
    std::vector<std::deque<COverlappedex*>> m_queues;  // 0 shared, k for thread k
    std::vector<CPoolThread*> m_byNumber;              // listed in m_threads too
    std::deque<CPoolThread*> m_idle;                   // oldest first
};

// Every record goes through one queue. A thread that is being made, or an idle one that was woken, counts as
// the taker of one queued record from that moment; a post makes a thread (outside the pool lock) only when
// the records already queued have their takers and no thread is idle, so a record never waits behind a busy
// one while a thread can be made. Busy threads take what is queued before they go idle.
class CAutoxPoolCore final : public CPortPoolCore {
public:
    CAutoxPoolCore(uint32_t idleLimit, uint32_t threadLimit) noexcept
        : CPortPoolCore(g_autoxLogger), m_idleLimit(idleLimit), m_threadLimit(threadLimit) {}

    size_t IdleCount() noexcept {
        common::CMutexGuard guard(m_lock);
        return m_idle.size();
    }

protected:
    bool ChooseTarget(uint64_t, uint32_t* target) const noexcept override {
        *target = 0;
        return true;
    }
    uint64_t RecordLparam1(uint64_t lparam1) const noexcept override { return lparam1; }

    HRESULT Hand(COverlappedex* record, uint32_t) noexcept override {
        PoolThreadPtr woken;
        bool make = false;
        {
            common::CMutexGuard guard(m_lock);
            if (m_ending) return ERROR_CANCELLED;
            // Queued records beyond their takers: this one joins them for the busy threads.
            const bool waiting = m_queue.size() > m_available;
            if (!Enqueue(m_queue, record)) return E_OUTOFMEMORY;
            if (!waiting) {
                if (!m_idle.empty()) {
                    woken = std::move(m_idle.front());
                    m_idle.pop_front();
                    woken->idle = false;
                    woken->available = true;
                    ++m_available;
                } else if (m_threadLimit == 0 || m_threads.size() + m_starting < m_threadLimit) {
                    ++m_starting;
                    ++m_available;
                    make = true;
                }
            }
        }
        if (woken) {
            woken->Engine()->PostRecord(nullptr);  // a plain wake: it looks at the queue
            return S_OK;
        }
        if (!make) return S_OK;
        HRESULT hr = S_OK;
        PoolThreadPtr thread = CreatePoolThread(0, &hr);
        common::CMutexGuard guard(m_lock);
        --m_starting;
        if (thread) {
            thread->available = true;  // still counted in m_available
            // At the pool's end it ends at once, and the queue went with the pool.
            if (!OpenLocked(thread)) --m_available;
            return S_OK;
        }
        --m_available;
        // No new thread: the busy ones take the record later; with none at all the poster hears why.
        if (!m_threads.empty() || m_starting != 0) return S_OK;
        const auto found = std::find(m_queue.begin(), m_queue.end(), record);
        if (found == m_queue.end()) return S_OK;  // taken meanwhile
        m_queue.erase(found);
        VESK_LOG(Logger(), 5, "[" << vesksdk::Ptr(this) << "] CreateThread, lErrorCode: " << hr);
        return hr;
    }

    void Run(CPoolThread& thread) noexcept override {
        CBaseMessagePump* engine = thread.Engine();
        for (;;) {
            // The queue first: a new or woken thread came for it, a busy one takes what waits.
            for (;;) {
                bool retire = false;
                COverlappedex* record;
                {
                    common::CMutexGuard guard(m_lock);
                    record = TakeLocked(thread, &retire);
                }
                if (record == nullptr) {
                    if (retire) return;
                    break;
                }
                Handle(thread, record);
                if (thread.HasTimers()) thread.FireDueTimers();
            }
            // Idle: timers and the thread's own engine until a post wakes it for the queue.
            for (;;) {
                if (engine->Wait(thread.WaitMilliseconds()) == E_ABORT) return;
                thread.FireDueTimers();
                while (COverlappedex* record = engine->TakeReady()) Handle(thread, record);
                common::CMutexGuard guard(m_lock);
                if (!thread.idle) break;
            }
        }
    }

    void Names(const CPoolThread&, char* full, size_t fullSize, char* os,
               size_t osSize) const noexcept override {
        snprintf(full, fullSize, "autoxthread.%u.%p", GetCurrentThreadId(), static_cast<const void*>(this));
        snprintf(os, osSize, "autox.%u", GetCurrentThreadId());
    }

    void TakeQueued(std::vector<COverlappedex*>& records) noexcept override {
        DrainQueue(m_queue, records);
        m_idle.clear();
    }

private:
    // The next queued record, or null with the thread idle (or retired when enough are idle).
    COverlappedex* TakeLocked(CPoolThread& thread, bool* retire) noexcept {
        if (thread.available) {
            thread.available = false;
            --m_available;
        }
        if (m_ending) return nullptr;
        if (COverlappedex* record = PopFront(m_queue)) return record;
        if (thread.idle) return nullptr;
        if (!thread.HasTimers() && m_idle.size() >= m_idleLimit) {
            Forget(&thread);
            *retire = true;
            return nullptr;
        }
        try {
            m_idle.push_back(thread.shared_from_this());
            thread.idle = true;
        } catch (...) {
            Forget(&thread);
            *retire = true;
        }
        return nullptr;
    }

    const uint32_t m_idleLimit;
    const uint32_t m_threadLimit;  // 0: none
    std::deque<COverlappedex*> m_queue;
    std::deque<PoolThreadPtr> m_idle;  // oldest first
    size_t m_available = 0;            // threads being made or woken that have not yet looked at the queue
    size_t m_starting = 0;             // threads being made, not yet listed
};

HRESULT Wrap(std::shared_ptr<CPoolCore> core, IThreadPool** ppPool) noexcept {
    return vesksdk::CreateObject<CThreadPool>(ppPool, std::move(core));
}

}  // namespace

HRESULT NewFixedThreadPool(uint32_t count, IThreadPool** ppPool) noexcept {
    if (ppPool == nullptr) return E_INVALIDARG;
    *ppPool = nullptr;
    std::shared_ptr<CFixedPoolCore> core;
    try {
        core = std::make_shared<CFixedPoolCore>(count == 0 ? ProcessorCount() : count);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    CInterfacePtr<IThreadPool> pool;
    if (const HRESULT hr = Wrap(core, pool.put()); hr != S_OK) return hr;
    if (const HRESULT hr = core->Start(); hr != S_OK) return hr;  // the pool's release stops what started
    *ppPool = pool.Detach();
    return S_OK;
}

HRESULT NewAutoxThreadPool(uint32_t idleLimit, uint32_t threadLimit, IThreadPool** ppPool) noexcept {
    if (ppPool == nullptr) return E_INVALIDARG;
    *ppPool = nullptr;
    try {
        return Wrap(std::make_shared<CAutoxPoolCore>(idleLimit == 0 ? 1 : idleLimit, threadLimit), ppPool);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

size_t IdleThreadCount(IThreadPool* pool) noexcept {
    auto* core = dynamic_cast<CAutoxPoolCore*>(&static_cast<CThreadPool*>(pool)->Core());
    return core != nullptr ? core->IdleCount() : 0;
}

}  // namespace mabrin
