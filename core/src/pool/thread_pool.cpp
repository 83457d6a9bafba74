/*
 * Carries a pool thread from creation to end, whatever way its pool kind queues work. A new OS
 * thread halts at a gate until the pool has listed it under the pool lock, then runs the kind's
 * loop, and on the way out drains its engine and releases its timers. The pool object forwards
 * calls to a shared core that the threads also hold, so the core can outlive the pool object.
 * Releasing that object shuts the core down: threads are unlisted, woken and briefly waited for,
 * and stragglers go into a process-wide count that can be polled later.
 */
#include "pool/thread_pool.h"

#include <atomic>
#include <cstdio>

#include "engine/timer_manager.h"
#include "operation/overlapped_record.h"
#include "operation/vesk_io_operation.h"
#include "pal/kernel.h"
#include "pal/sysinfo.h"
#include "pal/threads.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/log_line.h"

namespace mabrin {
namespace {

// Spent per thread, one after another: eight stuck threads hold the shut-down for about 40 ms.
constexpr DWORD kStopGraceMs = 5;

HANDLE StartOsThread(LPTHREAD_START_ROUTINE routine, void* parameter, DWORD* id) noexcept {
    return CreateThread(nullptr, 0, routine, parameter, 0, id);
}

std::atomic<CPoolCore::ThreadStarter> g_starter{&StartOsThread};

// A thread's end and its shut-down's give-up race: whichever comes second settles the count.
enum LateEnd : int { kRunning, kGivenUp, kEnded };
// Raised before a thread is marked given up, so the matching decrement can't come first and wrap
// the count below zero.
std::atomic<uint32_t> g_lateThreads{0};

// Maps -3..3 onto the table by adding 3: -3 gives idle, 0 normal, 3 time-critical. Outside that
// range *priority stays untouched.
bool PriorityOf(int32_t level, int* priority) noexcept {
    static constexpr int kLevels[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                                      THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                                      THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                      THREAD_PRIORITY_TIME_CRITICAL};
    if (level < -3 || level > 3) return false;
    *priority = kLevels[level + 3];
    return true;
}

}  // namespace

// The thread holds its core while the core lists the thread; this cycle lasts until Shutdown or
// Forget takes the thread off the list.
CPoolThread::CPoolThread(std::shared_ptr<CPoolCore> core, std::unique_ptr<CBaseMessagePump> engine,
                         uint32_t number) noexcept
    : m_core(std::move(core)), m_engine(engine.release()), m_number(number) {}

CPoolThread::~CPoolThread() {
    ReleaseTimers();
    // Read before the engine goes, since the engine is what stores the handle.
    HANDLE handle = m_engine->ThreadHandle();
    m_engine.reset();
    if (handle != nullptr) CloseHandle(handle);
}

// A timer is known by sink and id together, so two sinks may use the same id. The caller's
// reference is consumed on every path, failures included.
void CPoolThread::AddTimer(uint64_t id, uint64_t value, IVeskMessageEvents* sink) noexcept {
    const std::pair<void*, uint64_t> key{sink, id};
    auto found = m_timerSinks.find(key);
    if (found != m_timerSinks.end()) {
        sink->Release();  // the timer it replaces already holds the sink
    } else {
        try {
            m_timerSinks.emplace(key, sink);
        } catch (...) {
            sink->Release();
            return;
        }
    }
    // Armed only once the map has the sink, because firing looks it up there. A failure drops the
    // map's reference too, even when it came from the timer being replaced.
    if (!m_engine->Timers().Append(id, value, sink, value, 0)) {
        m_timerSinks.erase(key);
        sink->Release();
    }
}

uint32_t CPoolThread::WaitMilliseconds() noexcept {
    // Records already taken in must not sit behind a timer, so the wait becomes a mere poll.
    if (m_engine->HasReady()) return 0;
    uint32_t sequence = 0;
    const uint64_t next = m_engine->Timers().Next(&sequence);
    if (next == kWaitForever) return INFINITE;
    // Microseconds round up: 1 gives 1 ms, 1000 gives 1, 1001 gives 2. The cap below keeps a very
    // distant timer from turning into an endless wait.
    const uint64_t ms = (next + 999) / 1000;
    return ms >= INFINITE ? INFINITE - 1 : static_cast<uint32_t>(ms);
}

void CPoolThread::FireDueTimers() noexcept {
    CTimerManager& timers = m_engine->Timers();
    uint32_t sequence = 0;
    // Asks afresh on each pass, since the sink just called may have changed which timer is next.
    while (timers.Next(&sequence) == 0) {
        uint64_t id = 0, value = 0;
        void* sink = nullptr;
        if (!timers.Fire(sequence, &id, &value, &sink, nullptr)) break;
        const std::pair<void*, uint64_t> key{sink, id};
        auto found = m_timerSinks.find(key);
        if (found == m_timerSinks.end()) continue;
        IVeskMessageEvents* events = found->second;
        // Unlisted before the call, so the local pointer owns the reference while the sink runs,
        // and re-arming enters it as a new timer.
        m_timerSinks.erase(found);
        if (events->OnMessage(MSG_TIMER, id, value, nullptr) == S_OK) {
            AddTimer(id, value, events);  // the reference goes back to the timer
        } else {
            events->Release();
        }
    }
}

void CPoolThread::ReleaseTimers() noexcept {
    std::map<std::pair<void*, uint64_t>, IVeskMessageEvents*> sinks;
    // Emptied first, so a sink's release that leads back here finds nothing to release twice. It
    // also makes the destructor's second call harmless after ThreadMain's.
    sinks.swap(m_timerSinks);
    for (auto& [key, sink] : sinks) {
        m_engine->Timers().Delete(key.second, key.first);
        sink->Release();
    }
}

// Applies to threads of all pools made from now on; null restores CreateThread.
void CPoolCore::SetThreadStarter(ThreadStarter starter) noexcept {
    g_starter.store(starter != nullptr ? starter : &StartOsThread);
}

size_t CPoolCore::ThreadCount() noexcept {
    common::CMutexGuard guard(m_lock);
    return m_threads.size();
}

HRESULT CPoolCore::SetPriority(int32_t level) noexcept {
    VESK_LOG(m_logger, 3, "SetPriority: level=" << level);
    int priority = 0;
    if (!PriorityOf(level, &priority)) return S_FALSE;
    common::CMutexGuard guard(m_lock);
    // Kept for threads made later, which get it in OpenLocked. It stays even if a running thread
    // below refuses the change.
    m_priority = level;
    m_priorityGiven = true;
    HRESULT result = S_OK;
    for (const PoolThreadPtr& thread : m_threads) {
        if (!SetThreadPriority(thread->Handle(), priority)) result = S_FALSE;
    }
    return result;
}

// Every thread returned must go through OpenLocked, or it waits at its gate forever.
PoolThreadPtr CPoolCore::CreatePoolThread(uint32_t number, HRESULT* error) noexcept {
    *error = E_OUTOFMEMORY;
    std::unique_ptr<CBaseMessagePump> engine = MakeEngine();
    if (!engine) return nullptr;
    engine->SetOwner(m_owner);
    engine->SetLogName(this);
    PoolThreadPtr thread;
    try {
        thread = std::make_shared<CPoolThread>(shared_from_this(), std::move(engine), number);
    } catch (...) {
        return nullptr;
    }
    auto* start = new (std::nothrow) PoolThreadPtr(thread);  // the thread's own reference
    if (start == nullptr) return nullptr;
    // Not waited for: the thread publishes its own id once its gate opens.
    HANDLE handle = g_starter.load()(&ThreadMain, start, nullptr);
    if (handle == nullptr) {
        // Fetched before the delete, which could overwrite it. The raw code is passed on as a
        // positive HRESULT, so callers compare with S_OK instead of using FAILED.
        const DWORD code = GetLastError();
        delete start;
        *error = code != 0 ? static_cast<HRESULT>(code) : E_FAIL;
        return nullptr;
    }
    // The thread waits at its gate before it reads it.
    thread->Engine()->SetThread(0, handle);
    *error = S_OK;
    return thread;
}

bool CPoolCore::OpenLocked(const PoolThreadPtr& thread) noexcept {
    bool listed = false;
    if (!m_ending) {
        try {
            m_threads.push_back(thread);
            listed = true;
        } catch (...) {
        }
    }
    if (listed) {
        // Set while the gate is still shut, so no record is delivered at the default priority.
        int priority = 0;
        if (m_priorityGiven && PriorityOf(m_priority, &priority))
            SetThreadPriority(thread->Handle(), priority);
    } else {
        // Nobody waits for it: counted as late until it ended, as a thread the shut-down gave up on.
        g_lateThreads.fetch_add(1);
        thread->lateEnd->store(kGivenUp);
    }
    // The release pairs with the acquire in ThreadMain and makes the handle, stored earlier,
    // visible to the new thread.
    thread->gate.store(listed ? CPoolThread::kGateRun : CPoolThread::kGateEnd, std::memory_order_release);
    thread->gate.notify_one();
    return listed;
}

PoolThreadPtr CPoolCore::StartThread(uint32_t number, HRESULT* error) noexcept {
    PoolThreadPtr thread = CreatePoolThread(number, error);
    // A refused thread already exists as an OS thread; it passes the gate, skips Run and frees
    // itself through its own reference.
    if (thread && !OpenLocked(thread)) {
        *error = m_ending ? ERROR_CANCELLED : E_OUTOFMEMORY;
        return nullptr;
    }
    return thread;
}

// Drops the pool's reference only. A thread may forget itself while running, because ThreadMain
// still holds one.
void CPoolCore::Forget(const CPoolThread* thread) noexcept {
    for (auto it = m_threads.begin(); it != m_threads.end(); ++it) {
        if (it->get() == thread) {
            m_threads.erase(it);
            return;
        }
    }
}

DWORD CPoolCore::ThreadMain(void* parameter) noexcept {
    PoolThreadPtr self = std::move(*static_cast<PoolThreadPtr*>(parameter));
    delete static_cast<PoolThreadPtr*>(parameter);
    CPoolCore& core = self->Core();
    self->gate.wait(CPoolThread::kGateWait,
                    std::memory_order_acquire);  // the creator publishes handle and id
    self->Engine()->SetThreadId(GetCurrentThreadId());
    if (self->gate.load(std::memory_order_acquire) == CPoolThread::kGateRun) {
        char full[64];
        // Room for 15 characters and the terminator; snprintf cuts longer names, so
        // autox.1234567890 loses its last digit.
        char os[16];
        core.Names(*self, full, sizeof full, os, sizeof os);
        pal::SetThreadName(full, os);  // the full name for logs, the short one for the OS
        core.Run(*self);
    }
    CBaseMessagePump* engine = self->Engine();
    engine->MarkStopped();
    // The owner is held without a reference and may be gone by now, so it's cleared before the
    // draining.
    engine->SetOwner(nullptr);
    engine->DrainAll();
    self->ReleaseTimers();
    // Copied out because the reset below may destroy the thread object that holds it.
    const std::shared_ptr<std::atomic<int>> lateEnd = self->lateEnd;
    self.reset();  // the last release of the pool may run plug-in code
    // Counted down after the reset, so WaitLatePoolThreads also covers code run by that last
    // release.
    if (lateEnd->exchange(kEnded) == kGivenUp) g_lateThreads.fetch_sub(1);
    return 0;
}

void CPoolCore::Shutdown() noexcept {
    std::vector<PoolThreadPtr> threads;
    std::vector<COverlappedex*> queued;
    {
        // Ending flag and swap share one hold of the lock: a thread is either listed in time to be
        // stopped here or refused by OpenLocked. The waits come after unlocking, as the loops need
        // this lock to finish.
        common::CMutexGuard guard(m_lock);
        m_ending = true;
        threads.swap(m_threads);
        TakeQueued(queued);
    }
    // All are woken before the first wait, so they wind down side by side.
    for (const PoolThreadPtr& thread : threads) thread->Engine()->Wake();
    for (const PoolThreadPtr& thread : threads) {
        // A thread that releases its own pool ends when its delivery returns.
        if (thread->Engine()->IsEngineThread()) continue;
        if (WaitForSingleObject(thread->Handle(), kStopGraceMs) == WAIT_TIMEOUT) {
            // Never cancelled: it holds its own engine and timers and ends once its sink returns.
            g_lateThreads.fetch_add(1);
            // If the thread ended between the time-out and this exchange, it saw no give-up and
            // left the count alone, so the increment is taken back here.
            if (thread->lateEnd->exchange(kGivenUp) == kEnded) g_lateThreads.fetch_sub(1);
            VESK_LOG(m_logger, 4,
                     "[" << vesksdk::Ptr(this) << "] kill thread[" << vesksdk::Ptr(thread->Handle()) << "]");
        }
    }
    threads.clear();
    // Outside the pool lock, under which no record lock may be taken.
    for (COverlappedex* record : queued) {
        record->Drain();
        record->Release();
    }
}

bool WaitLatePoolThreads(DWORD timeoutMs) noexcept {
    const uint64_t deadline = GetTickCount64() + timeoutMs;
    // The count is tested before the deadline, so a time-out of 0 still reports true when nothing
    // is late.
    while (g_lateThreads.load() != 0) {
        if (GetTickCount64() >= deadline) return false;
        Sleep(1);
    }
    return true;
}

void LogPost(vesksdk::CModuleLogger& logger, IVeskIoOperation* operation, IVeskMessageEvents* events,
             uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown* object) noexcept {
    VESK_LOG(logger, 3,
             "Post: lpVeskIoOperation=" << vesksdk::Ptr(operation) << ", events=" << vesksdk::Ptr(events)
                                        << ", message=" << message << ", lparam1=" << lparam1
                                        << ", lparam2=" << lparam2 << ", object=" << vesksdk::Ptr(object));
}

HRESULT ResolvePost(IVeskIoOperation* operation, IVeskMessageEvents** events,
                    COverlappedex** source) noexcept {
    *source = nullptr;
    // Without an operation *source stays null, and the post is linked to nothing.
    if (operation == nullptr) return *events != nullptr ? S_OK : E_INVALIDARG;
    *source = RecordOfOperation(operation);
    if (*source == nullptr) return E_INVALIDARG;
    if (*events == nullptr) {
        // The lock is needed because a pool thread may swap the record's sink out under it.
        common::CMutexGuard guard((*source)->Lock());
        *events = (*source)->SinkLocked();
    }
    return *events != nullptr ? S_OK : E_INVALIDARG;
}

CThreadPool::CThreadPool(std::shared_ptr<CPoolCore> core) noexcept : m_core(std::move(core)) {
    // Must precede the making of threads, as each engine copies the owner when it is created. A
    // counted reference would keep the pool from ever reaching its destructor.
    m_core->SetOwner(static_cast<IThreadPool*>(this));
}

CThreadPool::~CThreadPool() { m_core->Shutdown(); }

HRESULT CThreadPool::SetPriority(int32_t level) noexcept { return m_core->SetPriority(level); }

HRESULT CThreadPool::Post(IVeskIoOperation* lpVeskIoOperation, IVeskMessageEvents* events, uint32_t message,
                          uint64_t lparam1, uint64_t lparam2, IUnknown* object) noexcept {
    LogPost(m_core->Logger(), lpVeskIoOperation, events, message, lparam1, lparam2, object);
    return m_core->Post(lpVeskIoOperation, events, message, lparam1, lparam2, object);
}

uint32_t ProcessorCount() noexcept {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);  // the processors this process may run on
    // At least 1, so a fixed pool sized by this has a thread to serve its queue.
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace mabrin
