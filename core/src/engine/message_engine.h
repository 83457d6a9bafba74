#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "engine/post_list.h"
#include "engine/timer_manager.h"
#include "tavrin/icmp_records.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/clock.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/mutex.h"
#include "tavrin/types.h"

namespace mabrin {

class COverlappedex;

// PostRecord's stand-in for a record: move the closed records of the wait table to the ready list.
inline COverlappedex* const kSweepRequest = reinterpret_cast<COverlappedex*>(uintptr_t{1});

// Cheap per-engine counters, read by tests and benchmarks.
struct EngineCounters {
    std::atomic<uint64_t> waits{0};     // waits that may block (time-out above 0)
    std::atomic<uint64_t> dequeues{0};  // records handed to their completion step
    std::atomic<uint64_t> batches{0};   // port engine: dequeue calls and post-list takes that brought records
    std::atomic<uint64_t> wakes{0};     // wake requests without a record (also of the post list)
    std::atomic<uint64_t> timerArms{0};  // waitable-timer arms of the pump
    // The port engine's dequeue calls and takes from its post list by the records they brought: [n - 1]
    // counts batches of n.
    static constexpr uint32_t kBatchSizes = 16;
    std::atomic<uint64_t> batchSizes[kBatchSizes] = {};
};

// When an engine busy with posts looks past them (its port, its APCs and handles): at least every
// kLookMicros, and every kLookTurns turns whatever the clock says. Posts cost no system call, so they go
// first between looks; by time, so that neither a flood of posts nor a full port waits long for the other.
// Engine thread.
class CLookPacer {
public:
    static constexpr uint32_t kLookTurns = 256;
    static constexpr uint64_t kLookMicros = 50;

    // Called once per turn that would take posts only: true when this turn looks instead.
    bool Due() noexcept {
        return ++m_turns >= kLookTurns || vesksdk::GetMicroseconds() - m_lastLook >= kLookMicros;
    }
    void Looked() noexcept {
        m_turns = 0;
        m_lastLook = vesksdk::GetMicroseconds();
    }

private:
    uint32_t m_turns = 0;
    uint64_t m_lastLook = 0;
};

// An engine: waits for the next completion record and hands records out one by one on its thread. Owned by
// its pump or pool; the owner drives Wait and takes records with TakeReady.
class CBaseMessagePump {
public:
    static constexpr uint32_t kReadySize = 16;

    explicit CBaseMessagePump(vesksdk::CModuleLogger* logger) noexcept : m_logger(logger) {}
    virtual ~CBaseMessagePump();

    // An engine lives while its owner (pump or pool thread) or an operation's own record holds it: a record
    // handed back late (by a pool thread that missed its end) still finds it, stopped, and is refused.
    void Hold() noexcept { m_holds.fetch_add(1, std::memory_order_relaxed); }
    void Unhold() noexcept {
        if (m_holds.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    // The owner lets go: no post is taken any more (its thread handle goes with the owner), then its hold.
    void Dispose() noexcept;
    CBaseMessagePump(const CBaseMessagePump&) = delete;
    CBaseMessagePump& operator=(const CBaseMessagePump&) = delete;

    virtual HRESULT Associate(HANDLE handle, uint64_t reserved, uint64_t* out) noexcept = 0;
    virtual uint64_t GetRoutine(uint8_t kind) noexcept = 0;
    // The stop request: Wait answers E_ABORT once it is seen.
    virtual void Wake() noexcept = 0;
    virtual void CancelRequest(IUnknown* device, COverlappedex* record) noexcept = 0;
    // 0 a record is ready, 1 nothing, E_ABORT stopped.
    virtual HRESULT Wait(uint32_t milliseconds) noexcept = 0;
    // Takes a reference that goes out with the record when it is handed out. record null with a handle: the
    // caller's item, waited on for the next Wait only.
    virtual HRESULT Arm(uint32_t first, COverlappedex* record, HANDLE handle) noexcept = 0;
    // Queues the record through the OS queue (its reference goes with it); null is a plain wake,
    // kSweepRequest a sweep.
    virtual HRESULT PostRecord(COverlappedex* record) noexcept = 0;
    // Queues the record (its reference goes with it) to the post list, or through PostRecord when it is
    // listed already; 1223 once no post is taken.
    HRESULT Queue(COverlappedex* record) noexcept;

    // Post to engine: adds a reference when asked; 1223 (logged) once the engine is stopped.
    HRESULT Post(COverlappedex* record, bool addRef) noexcept;
    // The next ready record with its reference, or null. Engine thread only.
    COverlappedex* TakeReady() noexcept;
    bool HasReady() const noexcept { return m_readyCount != 0 || !m_overflow.empty(); }
    // Appends to the ready list (an overflow FIFO keeps order past 16 entries). Engine thread only.
    void PushReady(COverlappedex* record) noexcept;
    // At a stop, on the engine's thread: no later post is taken, and every queued record is drained.
    void DrainAll() noexcept;

    bool IsEngineThread() const noexcept;
    void SetThread(uint32_t id, HANDLE handle) noexcept;
    // The id alone, set by a thread that was started without waiting for it.
    void SetThreadId(uint32_t id) noexcept { m_threadId.store(id, std::memory_order_release); }
    uint32_t ThreadId() const noexcept { return m_threadId.load(std::memory_order_acquire); }
    HANDLE ThreadHandle() const noexcept { return m_threadHandle; }

    // The owner: the frame thread (or pool) while running; forgotten once stopped.
    void SetOwner(IUnknown* owner) noexcept;
    bool HasOwner() const noexcept { return m_hasOwner.load(std::memory_order_acquire); }
    // Takes a reference on an owner only while it lives (a frame thread whose count reached 0 must not come
    // back); false when it is going.
    using OwnerKeeper = bool (*)(IUnknown* owner) noexcept;
    // A frame thread made but not yet registered already owns what its frames make: operations completed
    // before its loop first waits are queued to it, not refused as closed.
    void SetStartingOwner(IUnknown* owner, OwnerKeeper keeper) noexcept;
    // The owner dies: it is no longer handed out, and a thread that never registered is not starting either.
    void ForgetOwner() noexcept;
    // The owner with a reference, for an operation that asks for its owner thread; null when there is none.
    IUnknown* KeepOwner() noexcept;
    bool OwnerReachable() const noexcept { return HasOwner() || m_starting.load(std::memory_order_acquire); }
    // Set once the pump stopped (WM_QUIT, the stop request, or a failed registration): posts get 1223.
    void MarkStopped() noexcept { m_stopped.store(true, std::memory_order_release); }
    bool Stopped() const noexcept { return m_stopped.load(std::memory_order_acquire); }
    IUnknown** OwnerSlot() noexcept { return &m_ownerSlot; }
    uint64_t OwnerValue() const noexcept { return m_ownerValue; }
    void SetLogName(const void* pump) noexcept { m_logName = pump; }

    // The engine lock: the timer manager and the owner slot. Taken last, after a record lock or the global
    // lock; nothing else is taken under it but a reference.
    common::CMutex& Lock() noexcept { return m_lock; }
    CTimerManager& Timers() noexcept { return m_timers; }
    EngineCounters& Counters() noexcept { return m_counters; }

protected:
    using CancelIoCall = BOOL (*)(HANDLE, OVERLAPPED*) noexcept;
    // Cancels a device step's request on its handle (kind 67: the record's lparam2; else the device's handle
    // of the record's side), with CancelIoEx when the layer has it, else CancelIo of this thread.
    static void CancelDeviceRequest(IUnknown* device, COverlappedex* record, CancelIoCall cancelEx) noexcept;
    // Takes every record still queued in the OS queue (APCs run, packets dequeued) into the ready list.
    virtual void FlushQueued() noexcept = 0;
    // A post found the list empty while the engine may sleep on it.
    virtual void WakeForPosts() noexcept = 0;
    // Hands up to `most` listed posts to their completion steps, oldest first, stopping before `stop` (taken
    // off the list); the number handed.
    size_t HandPosts(size_t most, const PostLink* stop, bool* stopSeen) noexcept;
    // Closes the post list and drains what it holds (no engine thread hands posts out now).
    void DrainPosts() noexcept;
    // True while no post may start; posts already inside PostRecord are waited for.
    bool BeginPost() noexcept;
    void EndPost() noexcept;
    // A record dequeued on the engine thread: its completion step, then the ready list or its release.
    void Handle(COverlappedex* record) noexcept;
    // The routines a step's request reports through hand its record back here: handled at once on the
    // engine's thread, posted to the engine from any other.
    static void HandBack(OVERLAPPED* overlapped) noexcept;
    // The APC-context form (kind 67): the context is the request block.
    static void ContextRoutine(void* context, IO_STATUS_BLOCK* status, ULONG reserved) noexcept;

    common::CMutex m_lock;  // the engine lock: taken alone or last (see Lock)
    CPostList m_posts;
    PostLink m_stopLink;  // the port engine's stop request in its post list
    CTimerManager m_timers;
    EngineCounters m_counters;
    std::atomic<uint32_t> m_threadId{0};
    HANDLE m_threadHandle = nullptr;
    IUnknown* m_ownerSlot = nullptr;
    std::atomic<bool> m_hasOwner{false};
    std::atomic<bool> m_starting{false};
    std::atomic<bool> m_stopped{false};
    OwnerKeeper m_ownerKeeper = nullptr;
    bool m_ownerGone = false;  // under the engine lock
    uint64_t m_ownerValue = 0;
    const void* m_logName = nullptr;   // the pump, for its log lines
    vesksdk::CModuleLogger* m_logger;  // the engine kind's own logger

private:
    COverlappedex* m_ready[kReadySize] = {};
    uint32_t m_readyCount = 0;
    uint32_t m_readyNext = 0;
    std::deque<COverlappedex*> m_overflow;
    std::atomic<uint32_t> m_postsInside{0};
    std::atomic<uint32_t> m_holds{1};  // the owner's
    std::atomic<bool> m_closed{false};
};

// The owner's hold on its engine, let go through Dispose.
struct EngineDisposer {
    void operator()(CBaseMessagePump* engine) const noexcept { engine->Dispose(); }
};
using EnginePtr = std::unique_ptr<CBaseMessagePump, EngineDisposer>;

}  // namespace mabrin
