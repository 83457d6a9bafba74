#pragma once

// The layer's internal API, shared by every source file of libtavrin-pal.so. Nothing here is exported.
//
//   KernelObject            base of everything a HANDLE names: an intrusive count, an ObjectKind and at most
//   one
//                           pollable fd (WaitFd) that is readable while the object is signalled. A waitable
//                           object that must consume its signal (auto-reset) overrides TryAcquire.
//   Ref<T>                  the owning pointer to a KernelObject; a wait, an I/O call or the handle table
//   each hold
//                           one, so an object and its fd outlive a CloseHandle that races with a running
//                           call.
//   RegisterHandle          puts an object into the process-wide table and gives its HANDLE (or null and last
//                           error 8). LookupHandle / LookupAs<T> resolve a value without any process-wide
//                           lock; garbage, stale or closed values give null, and the caller sets error 6.
//   CloseHandleEntry        frees the entry at once; the object lives until its last Ref is dropped.
//   NewFd / MoveAboveStdio  every fd the layer owns is close-on-exec and never 0-2.
//   Win32FromErrno          the one errno -> Win32 table; SetLastErrorFromErrno stores its answer.
//   ThreadContext           per-thread state: the APC queue with its eventfd and single wake token, the timer
//                           routines this thread armed and its message queue. CurrentContext() makes one
//                           lazily for any thread. QueueApc pushes to another thread; RunApcBatch runs a
//                           snapshot.
//   WaitForObjects          the one wait loop (ppoll over the objects' fds, the APC eventfd, timer fds and
//   the
//                           message eventfd) behind every Windows wait; the port of the I/O half waits
//                           through it.
//   ModuleEntry             one line registers a name in the "kernel32.dll" pseudo module:
//                               static const pal::detail::ModuleEntry kEntry{"CancelIoEx", &CancelIoEx};

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/types.h"

namespace pal::detail {

// What a handle names; the I/O half adds its own kinds at the end.
enum class ObjectKind : uint8_t {
    Event,
    Thread,
    Process,
    WaitableTimer,
    Section,
    CompletionPort,
    Socket,
    File,
    Other,
    SocketEvent,
    Icmp,
    Stream,     // a FIFO or tty served by readiness (io_streams.cpp)
    Directory,  // a folder opened for listing; its change requests (io_dir_changes.cpp)
    // The console's input: signalled while keys are pending (console.cpp).
    ConsoleInput,
    Pipe,  // a named pipe's end (io_pipes.cpp)
};

class KernelObject {
public:
    explicit KernelObject(ObjectKind kind) noexcept : m_kind(kind) {}
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
    virtual ~KernelObject() = default;

    ObjectKind kind() const noexcept { return m_kind; }

    // Readable while signalled; -1 for objects nobody can wait on.
    virtual int WaitFd() const noexcept { return -1; }
    // Called when the fd polled readable; false when another waiter took the signal first.
    virtual bool TryAcquire() noexcept { return true; }
    // Called once, when the last handle naming the object is closed (live Refs may remain).
    virtual void OnLastHandleClosed() noexcept {}
    // A signal travels through the kernel, which race detectors cannot see: the side that signals publishes
    // with a release and a waiter that saw the signal acquires, so what was written before a set is seen
    // after the wait.
    void PublishSignal() noexcept { m_signalEpoch.fetch_add(1, std::memory_order_release); }
    virtual void ObserveSignal() const noexcept { (void)m_signalEpoch.load(std::memory_order_acquire); }

    void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // Handle-table bookkeeping; see CloseHandleEntry.
    void AddHandle() noexcept { m_handles.fetch_add(1, std::memory_order_relaxed); }
    void DropHandle() noexcept {
        if (m_handles.fetch_sub(1, std::memory_order_acq_rel) == 1) OnLastHandleClosed();
    }

private:
    std::atomic<uint32_t> m_refs{1};
    std::atomic<uint32_t> m_handles{0};
    std::atomic<uint64_t> m_signalEpoch{0};
    const ObjectKind m_kind;
};

// Owning pointer to a KernelObject (or derived).
template <class T>
class Ref {
public:
    Ref() noexcept = default;
    // Takes over one reference.
    static Ref Adopt(T* p) noexcept {
        Ref r;
        r.m_p = p;
        return r;
    }
    // Adds a reference.
    static Ref Share(T* p) noexcept {
        if (p != nullptr) p->AddRef();
        return Adopt(p);
    }
    Ref(const Ref& o) noexcept : m_p(o.m_p) {
        if (m_p != nullptr) m_p->AddRef();
    }
    Ref(Ref&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    template <class U>
    Ref(Ref<U>&& o) noexcept : m_p(o.Detach()) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~Ref() {
        if (m_p != nullptr) m_p->Release();
    }

    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    T* Detach() noexcept { return std::exchange(m_p, nullptr); }

private:
    T* m_p = nullptr;
};

template <class T, class... Args>
Ref<T> MakeObject(Args&&... args) noexcept {
    T* p = new (std::nothrow) T(std::forward<Args>(args)...);
    return Ref<T>::Adopt(p);
}

// ---- handle table ----

// Registers obj; null with last error 8 when the table is full or memory is short.
HANDLE RegisterHandle(Ref<KernelObject> obj) noexcept;
// Null for anything that is not a live entry (garbage, stale, closed, pseudo handles). Sets no error.
Ref<KernelObject> LookupHandle(HANDLE h) noexcept;
// Frees the entry; false when h names no live entry.
bool CloseHandleEntry(HANDLE h) noexcept;

// LookupHandle narrowed to one kind; sets last error 6 and gives null on any mismatch.
template <class T>
Ref<T> LookupAs(HANDLE h, ObjectKind kind) noexcept;

// ---- fds ----

// Moves an fd below 3 to a close-on-exec fd >= 3 (closing the original); -1 stays -1 with errno kept.
int MoveAboveStdio(int fd) noexcept;
// Closes fd if it is >= 0, keeping errno.
void CloseFd(int fd) noexcept;

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            CloseFd(m_fd);
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    ~UniqueFd() { CloseFd(m_fd); }
    int get() const noexcept { return m_fd; }
    int release() noexcept { return std::exchange(m_fd, -1); }
    explicit operator bool() const noexcept { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// eventfd(EFD_CLOEXEC | EFD_NONBLOCK) moved above the standard fds.
int NewEventFd() noexcept;
// Adds 1 to an eventfd counter.
void SignalEventFd(int fd) noexcept;
// Reads the counter to 0; true when it was non-zero.
bool DrainEventFd(int fd) noexcept;

// ---- errors ----

DWORD Win32FromErrno(int err) noexcept;
void SetLastErrorFromErrno(int err) noexcept;
// As Win32FromErrno, with ENOENT made 3 when a folder of path is missing.
DWORD Win32FromErrnoForPath(int err, const char* path) noexcept;
void SetError(DWORD code) noexcept;  // same as SetLastError, for the layer's own sources

// ---- clock ----

// CLOCK_MONOTONIC in microseconds (vDSO, no pinning).
uint64_t MonotonicMicros() noexcept;
// CLOCK_REALTIME as 100 ns units since 1601-01-01.
uint64_t CurrentFileTime() noexcept;

// ---- per-thread context ----

using ApcRoutine = void (*)(ULONG_PTR);

class ThreadContext;

using TimerRoutine = void (*)(void* arg, DWORD timeLow, DWORD timeHigh);

// A waitable timer over a CLOCK_MONOTONIC timerfd; its routine belongs to the thread that armed it.
class WaitableTimerObject final : public KernelObject {
public:
    WaitableTimerObject(int fd, bool manualReset) noexcept;
    ~WaitableTimerObject() override;
    int WaitFd() const noexcept override { return m_fd; }
    bool TryAcquire() noexcept override;
    void OnLastHandleClosed() noexcept override;

    // Arms the timer relative by ns, replacing a routine not yet run; the calling thread's context runs it.
    bool Set(int64_t ns, TimerRoutine routine, void* arg) noexcept;
    void Cancel() noexcept;
    // On the owner's thread after the fd polled readable: takes the routine if it is still due for owner.
    bool TakeRoutine(ThreadContext* owner, TimerRoutine& routine, void*& arg) noexcept;

private:
    void DropRoutineLocked() noexcept;

    int m_fd;
    bool m_manualReset;
    std::mutex m_lock;
    TimerRoutine m_routine = nullptr;
    void* m_arg = nullptr;
    ThreadContext* m_owner = nullptr;  // holds a reference while a routine is pending
    bool m_armed = false;
};

// A thread's posted messages; its eventfd is readable while a message or a quit is queued.
class MessageQueue {
public:
    struct Message {
        UINT message;
        uintptr_t wParam;
        intptr_t lParam;
    };

    MessageQueue() noexcept;
    ~MessageQueue();
    bool valid() const noexcept { return m_fd >= 0; }
    int fd() const noexcept { return m_fd; }
    bool Post(const Message& m) noexcept;
    void PostQuit(int code) noexcept;
    // Takes (remove) or looks at the next message; a pending quit comes once no posted message is left.
    bool Peek(Message& out, bool remove) noexcept;
    bool HasInput() const noexcept;

private:
    void UpdateSignalLocked() noexcept;

    int m_fd = -1;
    mutable std::mutex m_lock;
    std::deque<Message> m_queue;
    bool m_quit = false;
    int m_quitCode = 0;
    bool m_signalled = false;
};

class ThreadContext {
public:
    ThreadContext() noexcept;
    ~ThreadContext();
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    bool valid() const noexcept { return m_apcFd >= 0 && m_exitFd >= 0; }
    DWORD tid() const noexcept { return m_tid.load(std::memory_order_acquire); }
    void set_tid(DWORD tid) noexcept {
        m_tid.store(tid, std::memory_order_release);
        m_tid.notify_all();
    }
    // The id, once the thread has published it.
    DWORD WaitTid() const noexcept {
        DWORD tid;
        while ((tid = m_tid.load(std::memory_order_acquire)) == 0) m_tid.wait(0, std::memory_order_acquire);
        return tid;
    }

    // From any thread; false once the thread has ended (its APCs are dropped then).
    bool QueueApc(ApcRoutine fn, ULONG_PTR arg) noexcept;
    // On the owning thread: runs the APCs queued when it starts and the due timer routines; the count run.
    size_t RunApcBatch(std::span<const int> readyTimerFds) noexcept;
    bool HasApcs() const noexcept;
    int apc_fd() const noexcept { return m_apcFd; }
    // Readable once the thread has ended; thread handles wait on it. The epoch pairs the ending with the
    // waiters as KernelObject::PublishSignal does.
    int exit_fd() const noexcept { return m_exitFd; }
    void ObserveExit() const noexcept { (void)m_exitEpoch.load(std::memory_order_acquire); }

    // Timer routines this thread armed and has not run yet.
    void AddTimerRoutine(WaitableTimerObject* timer) noexcept;
    void RemoveTimerRoutine(WaitableTimerObject* timer) noexcept;
    // Appends the timers to poll in an alertable wait of this thread; each holds a reference, so no fd is
    // closed under the poll.
    void CollectTimers(std::vector<Ref<WaitableTimerObject>>& out) const;

    // The message queue, made on first use (null if memory is short) or null when never made.
    MessageQueue* messages(bool create) noexcept;

    // The full name given by pal::SetThreadName.
    void set_name(const char* name) noexcept {
        std::lock_guard<std::mutex> lock(m_lock);
        try {
            m_name = name;
        } catch (...) {
        }
    }
    std::string name() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_name;
    }

    // Called once, when the thread can no longer run: drops APCs and timer routines, signals exit_fd.
    void MarkEnded() noexcept;
    bool ended() const noexcept;

private:
    struct Apc {
        ApcRoutine fn;
        ULONG_PTR arg;
    };

    std::atomic<uint32_t> m_refs{1};
    std::atomic<DWORD> m_tid{0};
    int m_apcFd = -1;
    int m_exitFd = -1;
    std::atomic<uint64_t> m_exitEpoch{0};
    mutable std::mutex m_lock;  // guards the fields below; never held while a routine runs
    std::deque<Apc> m_apcs;
    bool m_wakePending = false;
    bool m_ended = false;
    std::vector<WaitableTimerObject*> m_timers;  // each holds a Ref taken by AddTimerRoutine
    std::atomic<MessageQueue*> m_messages{nullptr};
    std::string m_name;
};

// Threads whose message queue exists, by id (PostThreadMessageA finds them here).
void RegisterQueueOwner(ThreadContext* ctx) noexcept;
void UnregisterQueueOwner(ThreadContext* ctx) noexcept;
Ref<ThreadContext> FindQueueOwner(DWORD tid) noexcept;

// The calling thread's context, made lazily (with the OS timer slack set to 1 ns); null only if memory or fds
// ran out.
ThreadContext* CurrentContext() noexcept;
// Binds ctx (one reference taken) as the calling thread's context; for threads the layer starts, whose ending
// is signalled by the layer's reaper rather than the thread-exit hook.
void AdoptContext(ThreadContext* ctx, bool signalExitOnThreadExit) noexcept;
// A thread handle's object: the thread's context, waitable on its exit fd.
Ref<KernelObject> MakeThreadObject(ThreadContext* ctx) noexcept;
ThreadContext* ThreadOfObject(KernelObject* obj) noexcept;

// ---- waits ----

inline constexpr DWORD kMaxWaitObjects = 64;

// The result of WaitForObjects: WAIT_OBJECT_0 + i, WAIT_IO_COMPLETION, WAIT_OBJECT_0 + n (message-aware
// only), WAIT_TIMEOUT or WAIT_FAILED (last error set).
DWORD WaitForObjects(std::span<KernelObject* const> objects, DWORD ms, bool alertable,
                     DWORD wakeMask) noexcept;
// Resolves caller handles (pseudo handles included) and waits; WAIT_FAILED/6 on any bad value.
DWORD WaitForHandles(DWORD count, const HANDLE* handles, DWORD ms, bool alertable, DWORD wakeMask,
                     bool messageAware) noexcept;

// ---- the pseudo module ----

struct ModuleEntry {
    template <class F>
    ModuleEntry(const char* name, F* fn) noexcept : ModuleEntry(name, reinterpret_cast<void*>(fn), 0) {}

private:
    ModuleEntry(const char* name, void* address, int) noexcept;
};

// The address registered for name (any case), or null; hidden entries give null.
void* FindModuleEntry(const char* name) noexcept;

// ---- implementation of the templates ----

template <class T>
Ref<T> LookupAs(HANDLE h, ObjectKind kind) noexcept {
    Ref<KernelObject> obj = LookupHandle(h);
    if (!obj || obj->kind() != kind) {
        SetError(6);
        return {};
    }
    return Ref<T>::Adopt(static_cast<T*>(obj.Detach()));
}

}  // namespace pal::detail
