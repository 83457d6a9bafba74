#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine/message_engine.h"
#include "pal/io_types.h"
#include "pal/threads.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/model_object.h"
#include "tavrin/sdk/mutex.h"

namespace mabrin {

class COverlappedex;
class CPoolCore;

// One pool thread: its engine and its timers. The pool and the running thread each hold a reference, so a
// thread that outlives its pool still owns everything it touches and never reaches the destroyed pool.
class CPoolThread : public std::enable_shared_from_this<CPoolThread> {
public:
    CPoolThread(std::shared_ptr<CPoolCore> core, std::unique_ptr<CBaseMessagePump> engine,
                uint32_t number) noexcept;
    ~CPoolThread();
    CPoolThread(const CPoolThread&) = delete;
    CPoolThread& operator=(const CPoolThread&) = delete;

    CBaseMessagePump* Engine() const noexcept { return m_engine.get(); }
    HANDLE Handle() const noexcept { return m_engine->ThreadHandle(); }
    uint32_t Number() const noexcept { return m_number; }
    CPoolCore& Core() const noexcept { return *m_core; }

    // Timers live on the thread alone. AddTimer takes over one reference to sink.
    void AddTimer(uint64_t id, uint64_t value, IVeskMessageEvents* sink) noexcept;
    bool HasTimers() const noexcept { return !m_timerSinks.empty(); }
    // Milliseconds until the next timer, rounded up, so a wait never ends before the timer is due.
    uint32_t WaitMilliseconds() noexcept;
    // Delivers every timer that fell due; an answer of 0 arms it again.
    void FireDueTimers() noexcept;
    void ReleaseTimers() noexcept;

    // Guarded by the pool lock.
    bool idle = false;
    bool available = false;  // self-sizing pool: counted as a taker of one queued record
    uint32_t waits = 0;

    // The new OS thread waits here until its pool has listed it (kGateWait); kGateEnd: the pool was ending.
    enum Gate : int { kGateWait, kGateRun, kGateEnd };
    std::atomic<int> gate{kGateWait};

    // Shared with the running thread, which outlives this object by its last release.
    const std::shared_ptr<std::atomic<int>> lateEnd = std::make_shared<std::atomic<int>>(0);

private:
    const std::shared_ptr<CPoolCore> m_core;
    EnginePtr m_engine;
    const uint32_t m_number;
    std::map<std::pair<void*, uint64_t>, IVeskMessageEvents*> m_timerSinks;  // one reference each
};

using PoolThreadPtr = std::shared_ptr<CPoolThread>;

// Waits up to timeoutMs for the pool threads that missed their end at their pool's shut-down; false when some
// still run. Plug-in code must stay mapped while they do: their last releases may run it.
bool WaitLatePoolThreads(DWORD timeoutMs) noexcept;
constexpr DWORD kLatePoolThreadsWaitMs = 10000;  // what the manager's shut-down gives them

// What a pool kind does; shared by the pool object and its threads.
class CPoolCore : public std::enable_shared_from_this<CPoolCore> {
public:
    // Makes an OS thread for a pool thread; tests swap it to act out a refusing platform.
    using ThreadStarter = HANDLE (*)(LPTHREAD_START_ROUTINE routine, void* parameter, DWORD* id) noexcept;

    explicit CPoolCore(vesksdk::CModuleLogger& logger) noexcept : m_logger(logger) {}
    virtual ~CPoolCore() = default;
    CPoolCore(const CPoolCore&) = delete;
    CPoolCore& operator=(const CPoolCore&) = delete;

    virtual HRESULT Post(IVeskIoOperation* operation, IVeskMessageEvents* events, uint32_t message,
                         uint64_t lparam1, uint64_t lparam2, IUnknown* object) noexcept = 0;
    HRESULT SetPriority(int32_t level) noexcept;
    // The pool's last release: every thread is stopped and given 5 ms; one still busy is left to end on its
    // own. Queued records are drained.
    void Shutdown() noexcept;

    void SetOwner(IUnknown* owner) noexcept { m_owner = owner; }
    vesksdk::CModuleLogger& Logger() const noexcept { return m_logger; }
    // Test hooks.
    size_t ThreadCount() noexcept;
    static void SetThreadStarter(ThreadStarter starter) noexcept;

protected:
    virtual std::unique_ptr<CBaseMessagePump> MakeEngine() noexcept = 0;
    // The thread's full name (for logs) and the short one the OS keeps.
    virtual void Names(const CPoolThread& thread, char* full, size_t fullSize, char* os,
                       size_t osSize) const noexcept = 0;
    // The thread loop; returns when the engine stops or the thread retires.
    virtual void Run(CPoolThread& thread) noexcept = 0;
    // At shut-down, under the pool lock: the records still queued, and the lists emptied.
    virtual void TakeQueued(std::vector<COverlappedex*>& records) noexcept = 0;

    // Makes a thread and its OS thread, which waits until OpenLocked lets it run; null with the platform's
    // error in *error. Needs no lock: the pool lock is not held across the thread's creation.
    PoolThreadPtr CreatePoolThread(uint32_t number, HRESULT* error) noexcept;
    // Pool lock held: lists the thread and lets it run; false when it may not (the pool is ending, or no
    // memory), and then the thread ends at once.
    bool OpenLocked(const PoolThreadPtr& thread) noexcept;
    // Under the pool lock: both of the above; null with the platform's error in *error.
    PoolThreadPtr StartThread(uint32_t number, HRESULT* error) noexcept;
    // Leaves the thread list (pool lock held).
    void Forget(const CPoolThread* thread) noexcept;

    common::CMutex m_lock;  // the pool lock: may be taken under a record lock, never the other way
    bool m_ending = false;
    std::vector<PoolThreadPtr> m_threads;

private:
    static DWORD ThreadMain(void* parameter) noexcept;

    vesksdk::CModuleLogger& m_logger;
    IUnknown* m_owner = nullptr;  // the pool object, as the engines' owner (no reference)
    int32_t m_priority = 0;
    bool m_priorityGiven = false;
};

// The level-3 line of every Post.
void LogPost(vesksdk::CModuleLogger& logger, IVeskIoOperation* operation, IVeskMessageEvents* events,
             uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown* object) noexcept;
// The sink of a post: the given one, else the operation's record's; E_INVALIDARG for a foreign operation.
HRESULT ResolvePost(IVeskIoOperation* operation, IVeskMessageEvents** events,
                    COverlappedex** source) noexcept;

// The pool object: the same face for every kind.
class CThreadPool final
    : public vesksdk::CComObjectChain<CThreadPool, vesksdk::CMultiThreadModelObject, IThreadPool> {
public:
    explicit CThreadPool(std::shared_ptr<CPoolCore> core) noexcept;
    ~CThreadPool() override;

    HRESULT SetPriority(int32_t level) noexcept override;
    HRESULT Post(IVeskIoOperation* lpVeskIoOperation, IVeskMessageEvents* events, uint32_t message,
                 uint64_t lparam1, uint64_t lparam2, IUnknown* object) noexcept override;

    CPoolCore& Core() const noexcept { return *m_core; }

private:
    std::shared_ptr<CPoolCore> m_core;
};

// The six socket-event functions another library lends the socks pool (GetProcTable 0), in this order.
struct SocksProcTable {
    HANDLE (*createEvent)();
    int (*eventSelect)(SOCKET socket, HANDLE event, long mask);
    BOOL (*setEvent)(HANDLE event);
    BOOL (*resetEvent)(HANDLE event);
    BOOL (*closeEvent)(HANDLE event);
    int (*enumNetworkEvents)(SOCKET socket, HANDLE event, WSANETWORKEVENTS* events);
};

// The pools. count 0 means the processor count (fixed) or 1 (idle limit).
HRESULT NewFixedThreadPool(uint32_t count, IThreadPool** ppPool) noexcept;
HRESULT NewAutoxThreadPool(uint32_t idleLimit, uint32_t threadLimit, IThreadPool** ppPool) noexcept;
HRESULT NewEventThreadPool(IThreadPool** ppPool) noexcept;
// context lends the six socket-event functions (GetProcTable 0).
HRESULT NewSocksThreadPool(IDllOpContext* context, IThreadPool** ppPool) noexcept;

// Test hooks: idle threads of a self-sizing pool; free wait slots of an event or socks pool.
size_t IdleThreadCount(IThreadPool* pool) noexcept;
int32_t FreeWaitSlots(IThreadPool* pool) noexcept;

// The processor count the pools size themselves by (the calling process's affinity).
uint32_t ProcessorCount() noexcept;

}  // namespace mabrin
