// Completion ports: a FIFO under a leaf mutex, an eventfd that is written only to wake a sleeping waiter with
// no token pending, and an epoll set in which the waiting thread also finds the sockets it drives, its APC
// eventfd (alertable waits) and its one-shot handle waits.

#include <fcntl.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "io_internal.h"
#include "pal/ioport.h"
#include "pal/synch.h"

namespace pal::detail {

// Counts the eventfd writes made by Push, and GetIoCounters reads it. The wake-up written when the
// port closes is not counted.
std::atomic<uint64_t> g_portWakeWrites{0};

namespace {

// CLOCK_MONOTONIC does not follow changes to the wall clock, so a clock step can neither shorten
// nor stretch a wait.
uint64_t NowMicros() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Milliseconds left of a wait begun at start, or -1 for INFINITE.
int MillisLeft(DWORD ms, uint64_t start) noexcept {
    // -1 is what epoll_wait takes as "no timeout", so the result can be passed to it directly.
    if (ms == INFINITE) return -1;
    const uint64_t elapsed = NowMicros() - start;
    const uint64_t total = uint64_t{ms} * 1000;
    if (elapsed >= total) return 0;
    // Rounds up. With ms = 5 and 4200 µs elapsed, 800 µs are left and the result is 1. Truncation
    // would give 0 here and the waiter would spin on zero timeouts until the last fraction had
    // passed.
    return static_cast<int>((total - elapsed + 999) / 1000);
}

// While entries keep coming, the waiter still looks at its epoll set at least this often, and after this
// many dequeues that found entries: sockets, handle waits and APCs are never starved by a full queue.
constexpr uint64_t kLookMicros = 50;
constexpr uint32_t kLookDequeues = 8;

}  // namespace

// Adds at the tail, growing first when full. False means the allocation failed; the ring and its
// entries are then unchanged. The caller holds the port's lock.
bool PortObject::Ring::Push(const OVERLAPPED_ENTRY& e) noexcept {
    if (size == capacity) {
        // Capacity goes 0, 1024, 2048 and so on. Starting at 0 means a port that never queues
        // anything allocates no array.
        const size_t grown = capacity == 0 ? 1024 : capacity * 2;
        std::unique_ptr<OVERLAPPED_ENTRY[]> next(new (std::nothrow) OVERLAPPED_ENTRY[grown]);
        if (!next) return false;
        // Copies in queue order, not in array order, so the new array starts at index 0. With
        // capacity 1024 and head 1000, entry 24 comes from (1000 + 24) % 1024 = 0, the part that
        // had wrapped round.
        for (size_t i = 0; i < size; ++i) next[i] = items[(head + i) % capacity];
        items = std::move(next);
        capacity = grown;
        head = 0;
    }
    items[(head + size) % capacity] = e;
    ++size;
    return true;
}

// Needs size > 0: on a ring that never grew, items is null and the modulo would divide by zero.
// Dequeue checks the size under the same lock before each call.
OVERLAPPED_ENTRY PortObject::Ring::Pop() noexcept {
    OVERLAPPED_ENTRY e = items[head];
    head = (head + 1) % capacity;
    --size;
    return e;
}

PortObject::PortObject(int epfd, int wakefd) noexcept
    : KernelObject(ObjectKind::CompletionPort), m_epfd(epfd), m_wakefd(wakefd) {}

// The waits still listed own their dup fds, and the bound thread context is held by the reference
// taken in BindApcFd. Both are given back here.
PortObject::~PortObject() {
    for (HandleWait& w : m_waits) CloseFd(w.fd);
    if (m_apcCtx != nullptr) m_apcCtx->Release();
    CloseFd(m_wakefd);
    CloseFd(m_epfd);
}

void PortObject::OnLastHandleClosed() noexcept {
    bool wake = false;
    // Filled by a swap under the lock and emptied after it, so closing the fds and dropping the
    // object references happens outside m_lock.
    std::vector<HandleWait> waits;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // From here on Push and AddWait refuse new work. Queued entries are dropped, and a thread
        // in Dequeue finds m_closed on its next turn and ends with ERROR_ABANDONED_WAIT_0.
        m_closed = true;
        m_queue.size = 0;
        waits.swap(m_waits);
        if (m_sleeping && !m_token) {
            m_token = true;
            wake = true;
        }
    }
    for (HandleWait& w : waits) CloseFd(w.fd);
    if (wake) SignalEventFd(m_wakefd);
}

// Queues one completion and wakes the waiter if it sleeps. False means that the port is closed or
// the ring could not grow; nothing was queued then.
bool PortObject::Push(ULONG_PTR key, OVERLAPPED* ov, DWORD status, DWORD bytes) noexcept {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_closed) return false;
        if (!m_queue.Push(OVERLAPPED_ENTRY{key, ov, status, bytes})) return false;
        // m_token stands for an eventfd write that is made or about to be made and not yet
        // drained. If ten entries arrive while the waiter sleeps, the first sets the token and
        // writes; the other nine see it and skip the system call.
        if (m_sleeping && !m_token) {
            m_token = true;
            wake = true;
        }
    }
    if (wake) {
        g_portWakeWrites.fetch_add(1, std::memory_order_relaxed);
        SignalEventFd(m_wakefd);
    }
    return true;
}

// Puts the calling thread's APC eventfd into the port's set, replacing that of the previous
// alertable waiter. If the add fails, m_apcCtx stays null and the next alertable wait tries again.
void PortObject::BindApcFd(ThreadContext* ctx) noexcept {
    // Only the waiter touches these fields, and one thread waits at a time.
    if (m_apcCtx == ctx) return;
    if (m_apcCtx != nullptr) {
        // The old fd leaves the set before its context is released, so the reference covers the
        // whole time the fd is registered.
        epoll_ctl(m_epfd, EPOLL_CTL_DEL, m_apcFd, nullptr);
        m_apcCtx->Release();
        m_apcCtx = nullptr;
        m_apcFd = -1;
    }
    epoll_event ev{};
    // Edge-triggered because HandleReady notes this event without reading the fd; a
    // level-triggered entry would report the same unread count on each look.
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = kApcTag;
    if (epoll_ctl(m_epfd, EPOLL_CTL_ADD, ctx->apc_fd(), &ev) == 0) {
        ctx->AddRef();
        m_apcCtx = ctx;
        m_apcFd = ctx->apc_fd();
    }
}

// Sorts an event by its 64-bit tag: the two fixed tags first, then values below 2^32, which carry
// a handle wait's id above two tag bits, and last the larger values, which are handles for
// DispatchSocketEvent. Id 5 is stored as 5 << 2 plus the tag bits, and data >> 2 gives 5 back.
void PortObject::HandleReady(uint64_t data, uint32_t events, bool& apcReady) noexcept {
    if (data == kWakeTag) {
        // The wake eventfd is registered level-triggered, so without the drain it would end each
        // later epoll_wait at once. Clearing the token afterwards lets the next Push to a sleeping
        // waiter write again.
        DrainEventFd(m_wakefd);
        std::lock_guard<std::mutex> lock(m_lock);
        m_token = false;
    } else if (data == kApcTag) {
        apcReady = true;
    } else if (data < (uint64_t{1} << 32)) {
        if ((data & 3) == kWaitTagBit) FireWait(data >> 2);
    } else {
        DispatchSocketEvent(data, events);
    }
}

// Completes a handle wait whose fd became readable. m_waits is searched twice because TryAcquire
// runs outside the lock: the first look takes a reference to the object, the second decides
// whether this thread or CancelWait removes the entry. Whoever removes it posts the completion, so
// one wait yields one entry.
void PortObject::FireWait(uint64_t id) noexcept {
    Ref<KernelObject> object;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (HandleWait& w : m_waits) {
            if (w.id == id) {
                object = w.object;
                fd = w.fd;
                break;
            }
        }
    }
    if (!object) return;  // cancelled meanwhile
    if (!object->TryAcquire()) {
        // Another waiter took the signal: wait again.
        epoll_event ev{};
        // EPOLLONESHOT disabled the fd when it reported this event, so it stays silent until it is
        // armed again by EPOLL_CTL_MOD.
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = (id << 2) | kWaitTagBit;
        epoll_ctl(m_epfd, EPOLL_CTL_MOD, fd, &ev);
        return;
    }
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (size_t i = 0; i < m_waits.size(); ++i) {
            if (m_waits[i].id == id) {
                key = m_waits[i].key;
                ov = m_waits[i].ov;
                m_waits.erase(m_waits.begin() + static_cast<std::ptrdiff_t>(i));
                found = true;
                break;
            }
        }
    }
    if (!found) return;  // cancelled between the two looks: the canceller posted 995
    // The dup shares the object's open file: only an explicit delete takes it out of the set, so the next
    // wait on the object (often given the same fd number) can be added.
    epoll_ctl(m_epfd, EPOLL_CTL_DEL, fd, nullptr);
    CloseFd(fd);
    if (ov != nullptr) {
        ov->InternalHigh = 0;
        ov->Internal = 0;
    }
    Push(key, ov, 0, 0);
}

// Registers a one-shot wait: when the object is signalled, an entry with key and ov is queued on
// this port. Returns 0 with the last error set if the wait could not be set up.
BOOL PortObject::AddWait(KernelObject* object, ULONG_PTR key, OVERLAPPED* ov) noexcept {
    // A negative fd means the object offers nothing that epoll could watch.
    const int source = object->WaitFd();
    if (source < 0) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // epoll refuses an fd twice in one set, and the object's own fd may be waited on elsewhere.
    const int fd = fcntl(source, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_closed) {
            CloseFd(fd);
            SetError(ERROR_INVALID_HANDLE);
            return 0;
        }
        id = m_nextWaitId++;
        try {
            // The entry is listed before the fd joins the set. An object that is already signalled
            // fires at once, and FireWait would take an id it cannot find for a cancelled wait and
            // drop the event.
            m_waits.push_back(HandleWait{id, fd, Ref<KernelObject>::Share(object), key, ov});
        } catch (...) {
            CloseFd(fd);
            SetError(8);
            return 0;
        }
    }
    // Set before the fd is added: after that the waiting thread may complete the wait and write
    // the final status, which a later store would overwrite with "pending".
    if (ov != nullptr) ov->Internal = ERROR_IO_PENDING;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = (id << 2) | kWaitTagBit;
    if (epoll_ctl(m_epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        // Saved first, since the calls below may change errno.
        const int err = errno;
        std::lock_guard<std::mutex> lock(m_lock);
        for (size_t i = 0; i < m_waits.size(); ++i) {
            if (m_waits[i].id == id) {
                m_waits.erase(m_waits.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        CloseFd(fd);
        SetLastErrorFromErrno(err);
        return 0;
    }
    return 1;
}

// Takes back the first wait registered with ov and posts it with ERROR_OPERATION_ABORTED.
// ERROR_NOT_FOUND means no such wait is listed, for instance because it has already fired.
BOOL PortObject::CancelWait(OVERLAPPED* ov) noexcept {
    HandleWait taken{};
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (size_t i = 0; i < m_waits.size(); ++i) {
            if (m_waits[i].ov == ov) {
                // Moved out so that the object reference is dropped after the lock is released.
                taken = std::move(m_waits[i]);
                m_waits.erase(m_waits.begin() + static_cast<std::ptrdiff_t>(i));
                found = true;
                break;
            }
        }
    }
    if (!found) {
        SetError(ERROR_NOT_FOUND);
        return 0;
    }
    epoll_ctl(m_epfd, EPOLL_CTL_DEL, taken.fd, nullptr);
    CloseFd(taken.fd);
    // Written before the Push: once the entry is queued, the waiting thread may take it and reuse
    // or free the OVERLAPPED.
    if (ov != nullptr) {
        ov->InternalHigh = 0;
        ov->Internal = ERROR_OPERATION_ABORTED;
    }
    Push(taken.key, ov, ERROR_OPERATION_ABORTED, 0);
    return 1;
}

// Takes up to count entries, or waits for some. Each turn first tries the queue, then pending
// APCs, then sleeps in epoll_wait; events found there are turned into queue entries or socket work
// and the next turn looks at the queue again. Returns 0 with WAIT_TIMEOUT, WAIT_IO_COMPLETION or
// ERROR_ABANDONED_WAIT_0 when it ends without entries for those reasons.
BOOL PortObject::Dequeue(OVERLAPPED_ENTRY* entries, ULONG count, ULONG* removed, DWORD ms,
                         bool alertable) noexcept {
    if (removed != nullptr) *removed = 0;
    if (count == 0 || entries == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Claims the port for this thread. The epoll set, the APC binding and m_sleeping assume a
    // single waiter, so a second one is turned away instead of queued.
    if (m_waiting.exchange(true, std::memory_order_acquire)) {
        SetError(ERROR_INVALID_PARAMETER);  // one waiter per port
        return 0;
    }
    // Gives the claim back on each return path below.
    struct Leave {
        std::atomic<bool>& waiting;
        ~Leave() { waiting.store(false, std::memory_order_release); }
    } leave{m_waiting};

    ThreadContext* ctx = nullptr;
    if (alertable) {
        ctx = CurrentContext();
        if (ctx == nullptr) {
            SetError(8);
            return 0;
        }
        BindApcFd(ctx);
    }
    const uint64_t start = ms == INFINITE ? 0 : NowMicros();
    std::vector<Ref<WaitableTimerObject>> timers;
    epoll_event events[64];
    bool looked = false;
    for (;;) {
        ULONG got = 0;
        bool lookFirst = false;
        const uint32_t dequeues = m_dequeuesSinceLook.load(std::memory_order_relaxed);
        // A look is due after 8 dequeues that found entries or 50 µs since the last look. looked
        // limits it to one per call, so a call that finds entries waiting goes on to return them.
        const bool lookDue =
            !looked && (dequeues >= kLookDequeues ||
                        NowMicros() - m_lastLook.load(std::memory_order_relaxed) >= kLookMicros);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_closed) {
                SetError(ERROR_ABANDONED_WAIT_0);
                return 0;
            }
            if (lookDue && m_queue.size != 0) {
                lookFirst = true;
            } else {
                while (got < count && m_queue.size != 0) entries[got++] = m_queue.Pop();
                // Set under the same lock that found the queue empty. A Push that comes later sees
                // it and writes the eventfd, so no entry can slip in unnoticed between this check
                // and epoll_wait.
                if (got == 0) m_sleeping = true;
            }
        }
        if (got != 0) {
            m_dequeuesSinceLook.fetch_add(1, std::memory_order_relaxed);
            if (removed != nullptr) *removed = got;
            return 1;
        }
        if (lookFirst) {
            // Entries wait, but the set is due a look first: what it finds queues behind them.
            looked = true;
            m_lastLook.store(NowMicros(), std::memory_order_relaxed);
            m_dequeuesSinceLook.store(0, std::memory_order_relaxed);
            // Timeout 0, because entries are already waiting and this look must not block.
            const int n = epoll_wait(m_epfd, events, 64, 0);
            bool apcReady = false;
            for (int i = 0; i < n; ++i) HandleReady(events[i].data.u64, events[i].events, apcReady);
            // Entries go before APCs, unless entries alone have filled the last dequeues: then the APCs run
            // and the wait ends as any alertable wait that ran them.
            if (ctx != nullptr && dequeues >= kLookDequeues && ctx->HasApcs()) {
                ctx->RunApcBatch({});
                SetError(WAIT_IO_COMPLETION);
                return 0;
            }
            continue;
        }
        // With m_sleeping false, Push leaves out the eventfd write, since the waiter will look at
        // the queue by itself.
        const auto wakeUp = [this] {
            std::lock_guard<std::mutex> lock(m_lock);
            m_sleeping = false;
        };
        if (ctx != nullptr && ctx->HasApcs()) {
            wakeUp();
            ctx->RunApcBatch({});
            SetError(WAIT_IO_COMPLETION);
            return 0;
        }
        // Computed anew on each turn, so wake-ups that bring no entry do not lengthen the wait.
        const int left = MillisLeft(ms, start);
        if (ctx != nullptr) {
            timers.clear();
            try {
                ctx->CollectTimers(timers);
            } catch (...) {
                timers.clear();
            }
        }
        int n = 0;
        if (!timers.empty()) {
            // Timer routines armed by this thread: the common wait polls their fds beside the port's set.
            KernelObject* self = this;
            const DWORD r = WaitForObjects(std::span<KernelObject* const>(&self, 1),
                                           left < 0 ? INFINITE : static_cast<DWORD>(left), true, 0);
            if (r == WAIT_IO_COMPLETION) {
                wakeUp();
                SetError(WAIT_IO_COMPLETION);
                return 0;
            }
            if (r == WAIT_FAILED) {
                wakeUp();
                return 0;
            }
            // Collects the events that ended the common wait. After a timeout this finds nothing
            // and the check below ends the call.
            n = epoll_wait(m_epfd, events, 64, 0);
        } else {
            n = epoll_wait(m_epfd, events, 64, left);
        }
        wakeUp();
        m_lastLook.store(NowMicros(), std::memory_order_relaxed);
        m_dequeuesSinceLook.store(0, std::memory_order_relaxed);
        // EINTR counts as a look that found nothing, and the wait goes on with the time that is
        // left.
        if (n < 0 && errno != EINTR) {
            SetLastErrorFromErrno(errno);
            return 0;
        }
        bool apcReady = false;
        for (int i = 0; i < n; ++i) HandleReady(events[i].data.u64, events[i].events, apcReady);
        // The queue is checked again under the lock, because an entry may have been posted just as
        // the time ran out. In that case, or if the port was closed, the next turn gives the right
        // result instead of a timeout.
        if (n <= 0 && MillisLeft(ms, start) == 0) {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_queue.size == 0 && !m_closed) {
                SetError(WAIT_TIMEOUT);
                return 0;
            }
        }
    }
}

}  // namespace pal::detail

using namespace pal::detail;

namespace {

Ref<PortObject> LookupPort(HANDLE h) noexcept { return LookupAs<PortObject>(h, ObjectKind::CompletionPort); }

}  // namespace

extern "C" {

// Two uses: with INVALID_HANDLE_VALUE it makes a new port, and existingPort must then be null;
// with a real handle it ties that handle to existingPort under key.
PAL_API HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key, DWORD) noexcept {
    if (file == INVALID_HANDLE_VALUE) {
        if (existingPort != nullptr) {
            SetError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        UniqueFd ep(MoveAboveStdio(epoll_create1(EPOLL_CLOEXEC)));
        UniqueFd wake(NewEventFd());
        if (!ep || !wake) {
            SetLastErrorFromErrno(errno);
            return nullptr;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
            SetLastErrorFromErrno(errno);
            return nullptr;
        }
        auto port = MakeObject<PortObject>(ep.get(), wake.get());
        if (!port) {
            SetError(8);
            return nullptr;
        }
        // The port owns both fds now. Until this point the UniqueFd wrappers close them on each
        // failure path.
        ep.release();
        wake.release();
        return RegisterHandle(std::move(port));
    }
    Ref<PortObject> port = LookupPort(existingPort);
    if (!port) return nullptr;
    Ref<IoObject> io = LookupIo(file);
    if (!io) return nullptr;
    // Records port and key without touching epoll. A socket joins a set at its first request, in
    // EnsureDriverLocked, and keeps that driver; associating it earlier is what makes the port's
    // waiter drive it.
    if (!io->assoc.Set(port.get(), key)) {
        SetError(ERROR_INVALID_PARAMETER);  // a handle is associated once
        return nullptr;
    }
    return existingPort;
}

// The status is 0, so the entry is dequeued as a success. ov is passed through as a plain value
// and is not written here.
PAL_API BOOL PostQueuedCompletionStatus(HANDLE h, DWORD bytes, ULONG_PTR key, OVERLAPPED* ov) noexcept {
    Ref<PortObject> port = LookupPort(h);
    if (!port) return 0;
    if (!port->Push(key, ov, 0, bytes)) {
        SetError(8);
        return 0;
    }
    return 1;
}

PAL_API BOOL GetQueuedCompletionStatusEx(HANDLE h, OVERLAPPED_ENTRY* entries, ULONG count, ULONG* removed,
                                         DWORD ms, BOOL alertable) noexcept {
    Ref<PortObject> port = LookupPort(h);
    if (!port) return 0;
    return port->Dequeue(entries, count, removed, ms, alertable != 0);
}

PAL_API BOOL GetQueuedCompletionStatus(HANDLE h, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** ov,
                                       DWORD ms) noexcept {
    // Cleared first so the caller can tell two failures apart: 0 with *ov null means nothing was
    // dequeued, while 0 with *ov set means a failed request was dequeued. A wait cancelled through
    // CancelWait comes out as 0, its ov and error 995.
    if (ov != nullptr) *ov = nullptr;
    Ref<PortObject> port = LookupPort(h);
    if (!port) return 0;
    OVERLAPPED_ENTRY e{};
    ULONG got = 0;
    if (!port->Dequeue(&e, 1, &got, ms, false)) return 0;
    if (bytes != nullptr) *bytes = e.dwNumberOfBytesTransferred;
    if (key != nullptr) *key = e.lpCompletionKey;
    if (ov != nullptr) *ov = e.lpOverlapped;
    if (e.Internal != 0) {
        SetError(static_cast<DWORD>(e.Internal));
        return 0;
    }
    return 1;
}

}  // extern "C"

namespace pal {

BOOL WaitOnPort(HANDLE h, HANDLE object, ULONG_PTR key, OVERLAPPED* ov) noexcept {
    Ref<PortObject> port = LookupPort(h);
    if (!port) return 0;
    Ref<KernelObject> obj = LookupHandle(object);
    if (!obj) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return port->AddWait(obj.get(), key, ov);
}

BOOL CancelWaitOnPort(HANDLE h, OVERLAPPED* ov) noexcept {
    Ref<PortObject> port = LookupPort(h);
    if (!port) return 0;
    return port->CancelWait(ov);
}

IoCounters GetIoCounters() noexcept { return IoCounters{g_portWakeWrites.load(std::memory_order_relaxed)}; }

}  // namespace pal
