// Completion targets: where a finished request goes, and the bookkeeping of port associations.

#include <sys/syscall.h>
#include <unistd.h>

#include "io_internal.h"
#include "pal/ioport.h"
#include "pal/synch.h"
#include "ws_internal.h"

namespace pal::detail {

namespace {

// A routine's completion travels to the issuing thread as an APC; the records are recycled.
struct RoutineApc {
    LPOVERLAPPED_COMPLETION_ROUTINE routine;
    DWORD status;
    DWORD bytes;
    OVERLAPPED* ov;
    RoutineApc* next;
};

std::mutex g_apcPoolLock;
RoutineApc* g_apcPool = nullptr;

// Takes a recycled record from the pool under the lock, and allocates only when the pool is empty
// and the lock has been released; null means the allocation failed. A recycled record still holds
// its old values, so Complete overwrites every field.
RoutineApc* NewRoutineApc() noexcept {
    {
        std::lock_guard<std::mutex> lock(g_apcPoolLock);
        if (g_apcPool != nullptr) {
            RoutineApc* r = g_apcPool;
            g_apcPool = r->next;
            return r;
        }
    }
    return new (std::nothrow) RoutineApc{};
}

void FreeRoutineApc(RoutineApc* r) noexcept {
    std::lock_guard<std::mutex> lock(g_apcPoolLock);
    r->next = g_apcPool;
    g_apcPool = r;
}

// The record goes back to the pool before the routine runs, so a routine that issues more I/O can
// reuse it at once. The call works from the local copy because the record may already belong to
// another completion.
void RunRoutineApc(ULONG_PTR arg) {
    auto* r = reinterpret_cast<RoutineApc*>(arg);
    const RoutineApc copy = *r;
    FreeRoutineApc(r);
    copy.routine(copy.status, copy.bytes, copy.ov);
}

// The handle is looked up at completion time, so one that no longer resolves, or that names
// another kind of object, signals nothing.
void SetAnyEvent(HANDLE h) noexcept {
    Ref<KernelObject> obj = LookupHandle(h);
    if (!obj) return;
    if (obj->kind() == ObjectKind::SocketEvent) {
        SetSocketEvent(obj.get());
    } else if (obj->kind() == ObjectKind::Event) {
        SetEvent(h);
    }
}

}  // namespace

// Hands over the references that o holds without touching their counts; o ends up empty and so
// releases nothing later. The two must be different targets, since the first step empties this
// one.
void Target::MoveFrom(Target& o) noexcept {
    Reset();
    routine = std::exchange(o.routine, nullptr);
    thread = std::exchange(o.thread, nullptr);
    port = std::exchange(o.port, nullptr);
    key = std::exchange(o.key, 0);
    event = std::exchange(o.event, nullptr);
}

void Target::Reset() noexcept {
    if (thread != nullptr) thread->Release();
    if (port != nullptr) port->Release();
    routine = nullptr;
    thread = nullptr;
    port = nullptr;
    key = 0;
    event = nullptr;
}

// A routine takes precedence: it binds the target to the calling thread, and neither event nor
// port is recorded. Otherwise bit 0 of hEvent tells whether to keep the completion off the port.
// With hEvent 0x1235 the event is 0x1234 and the port is left out; with 0x1234 both are used.
// Returns false only if a routine is given and the thread has no context.
bool MakeTarget(Target& t, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine, PortObject* port,
                ULONG_PTR key) noexcept {
    t.Reset();
    const auto raw = reinterpret_cast<uintptr_t>(ov != nullptr ? ov->hEvent : nullptr);
    if (routine != nullptr) {
        ThreadContext* ctx = CurrentContext();
        if (ctx == nullptr) return false;
        ctx->AddRef();
        t.routine = routine;
        t.thread = ctx;
        return true;
    }
    t.event = reinterpret_cast<HANDLE>(raw & ~uintptr_t{1});
    if (port != nullptr && (raw & 1) == 0) {
        port->AddRef();
        t.port = port;
        t.key = key;
    }
    return true;
}

void Complete(Target& t, OVERLAPPED* ov, DWORD status, DWORD bytes) noexcept {
    if (ov != nullptr) {
        ov->InternalHigh = bytes;
        // Stored after the byte count and with release order, so GetOverlappedResult, which loads
        // it with acquire, sees the count once it sees a final status.
        std::atomic_ref<ULONG_PTR>(ov->Internal).store(status, std::memory_order_release);
    }
    if (t.routine != nullptr) {
        RoutineApc* r = NewRoutineApc();
        if (r != nullptr) {
            *r = RoutineApc{t.routine, status, bytes, ov, nullptr};
            // An ended thread never runs it.
            if (!t.thread->QueueApc(&RunRoutineApc, reinterpret_cast<ULONG_PTR>(r))) FreeRoutineApc(r);
        }
    } else {
        if (t.event != nullptr) SetAnyEvent(t.event);
        if (t.port != nullptr) t.port->Push(t.key, ov, status, bytes);
    }
    t.Reset();
}

Association::~Association() {
    if (PortObject* p = port.load(std::memory_order_acquire)) p->Release();
}

// The first port wins and stays until destruction; a second call returns false. key is written
// before the release store, so Get can read it without the lock once it sees the port.
bool Association::Set(PortObject* p, ULONG_PTR k) noexcept {
    std::lock_guard<std::mutex> g(lock);
    if (port.load(std::memory_order_relaxed) != nullptr) return false;
    p->AddRef();
    key = k;
    port.store(p, std::memory_order_release);
    return true;
}

Ref<PortObject> Association::Get(ULONG_PTR& k) noexcept {
    PortObject* p = port.load(std::memory_order_acquire);
    k = p != nullptr ? key : 0;
    return Ref<PortObject>::Share(p);
}

Ref<IoObject> LookupIo(HANDLE h) noexcept {
    Ref<KernelObject> obj = LookupHandle(h);
    if (!obj || (obj->kind() != ObjectKind::Socket && obj->kind() != ObjectKind::File &&
                 obj->kind() != ObjectKind::Icmp && obj->kind() != ObjectKind::Stream &&
                 obj->kind() != ObjectKind::Directory && obj->kind() != ObjectKind::Pipe)) {
        SetError(ERROR_INVALID_HANDLE);
        return {};
    }
    // The kind check above is what makes the downcast valid; Detach and Adopt pass the one
    // reference on.
    return Ref<IoObject>::Adopt(static_cast<IoObject*>(obj.Detach()));
}

DWORD CurrentTid() noexcept {
    thread_local const DWORD tid = static_cast<DWORD>(syscall(SYS_gettid));
    return tid;
}

void SetWsaError(int code) noexcept { SetError(static_cast<DWORD>(code)); }

}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API BOOL CancelIoEx(HANDLE h, OVERLAPPED* ov) noexcept {
    Ref<IoObject> io = LookupIo(h);
    if (!io) return 0;
    if (io->CancelRequests(ov, 0) == 0) {
        SetError(ERROR_NOT_FOUND);
        return 0;
    }
    return 1;
}

PAL_API BOOL CancelIo(HANDLE h) noexcept {
    Ref<IoObject> io = LookupIo(h);
    if (!io) return 0;
    io->CancelRequests(nullptr, CurrentTid());
    return 1;
}

PAL_API BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* ov, DWORD* bytes, BOOL wait) noexcept {
    Ref<IoObject> io = LookupIo(h);
    if (!io) return 0;
    if (wait || ov == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);  // only the non-waiting form
        return 0;
    }
    const ULONG_PTR status = std::atomic_ref<ULONG_PTR>(ov->Internal).load(std::memory_order_acquire);
    // Internal doubles as the state: ERROR_IO_PENDING while the request runs, then the final
    // status, with 0 for success. The byte count is handed out for a failed request too.
    if (status == ERROR_IO_PENDING) {
        SetError(ERROR_IO_INCOMPLETE);
        return 0;
    }
    if (bytes != nullptr) *bytes = static_cast<DWORD>(ov->InternalHigh);
    if (status != 0) {
        SetError(static_cast<DWORD>(status));
        return 0;
    }
    return 1;
}

}  // extern "C"

namespace {
const ModuleEntry kCancelIoEx{"CancelIoEx", &CancelIoEx};
const ModuleEntry kGqcsEx{"GetQueuedCompletionStatusEx", &GetQueuedCompletionStatusEx};
const ModuleEntry kGqcs{"GetQueuedCompletionStatus", &GetQueuedCompletionStatus};
}  // namespace
