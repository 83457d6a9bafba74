// The one wait loop behind every Windows wait. One ppoll per sleep over the objects' fds, the APC eventfd and
// the thread's armed timer fds (alertable) and the message eventfd (message-aware). After every poll, in
// order: the lowest-index signalled object (an auto-reset one consumed; a waiter that loses the race keeps
// scanning), then APCs and fired timer routines (alertable), then queued input (message-aware), then the
// time-out.

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <vector>

#include "pal/handles.h"
#include "pal/messages.h"
#include "pal/synch.h"
#include "pal_internal.h"

namespace pal::detail {
namespace {

constexpr short kReady = POLLIN | POLLERR | POLLHUP;

// The current process as a waitable: never signalled while anyone can wait on it.
class ProcessSelfObject final : public KernelObject {
public:
    ProcessSelfObject() noexcept : KernelObject(ObjectKind::Process), m_fd(NewEventFd()) {}
    int WaitFd() const noexcept override { return m_fd; }

private:
    int m_fd;
};

Ref<KernelObject> ResolveWaitable(HANDLE h) noexcept {
    if (h == GetCurrentThread()) return MakeThreadObject(CurrentContext());
    if (h == GetCurrentProcess()) {
        static ProcessSelfObject* self = new (std::nothrow) ProcessSelfObject;  // never destroyed
        return Ref<KernelObject>::Share(self);
    }
    return LookupHandle(h);
}

}  // namespace

DWORD WaitForObjects(std::span<KernelObject* const> objects, DWORD ms, bool alertable,
                     DWORD wakeMask) noexcept {
    const size_t n = objects.size();
    const bool messageAware = (wakeMask & QS_POSTMESSAGE) != 0;
    ThreadContext* ctx = nullptr;
    MessageQueue* queue = nullptr;
    if (alertable || messageAware) {
        ctx = CurrentContext();
        if (ctx == nullptr) return WAIT_FAILED;
        if (messageAware) {
            queue = ctx->messages(true);
            if (queue == nullptr) {
                SetError(8);
                return WAIT_FAILED;
            }
        }
    }

    // The fds live on the stack unless the thread armed an unusual number of timers.
    constexpr size_t kStackFds = kMaxWaitObjects + 8;
    pollfd stackFds[kStackFds];
    std::vector<pollfd> heapFds;
    std::vector<Ref<WaitableTimerObject>> timers;
    std::vector<int> readyTimers;
    const uint64_t start = ms == INFINITE ? 0 : MonotonicMicros();
    bool first = true;
    for (;;) {
        pollfd* fds = stackFds;
        size_t count = 0;
        try {
            if (alertable) {
                timers.clear();
                ctx->CollectTimers(timers);
            }
            const size_t needed = n + (alertable ? 1 + timers.size() : 0) + (queue != nullptr ? 1 : 0);
            if (needed > kStackFds) {
                heapFds.resize(needed);
                fds = heapFds.data();
            }
        } catch (...) {
            SetError(8);
            return WAIT_FAILED;
        }
        for (KernelObject* obj : objects) fds[count++] = {obj->WaitFd(), POLLIN, 0};
        if (alertable) {
            fds[count++] = {ctx->apc_fd(), POLLIN, 0};
            for (const auto& t : timers) fds[count++] = {t->WaitFd(), POLLIN, 0};
        }
        if (queue != nullptr) fds[count++] = {queue->fd(), POLLIN, 0};

        // Every ready fd ends a sleep at once, so the poll sleeps from the start; only APCs queued while
        // their wake token was eaten elsewhere have no fd to show them, and then the first poll just looks.
        timespec ts{0, 0};
        timespec* timeout = &ts;
        const bool lookOnly = ms == 0 || (first && alertable && ctx->HasApcs());
        if (!lookOnly) {
            if (ms == INFINITE) {
                timeout = nullptr;
            } else {
                const uint64_t elapsed = MonotonicMicros() - start;
                const uint64_t total = uint64_t{ms} * 1000;
                if (elapsed >= total) return WAIT_TIMEOUT;
                const uint64_t left = total - elapsed;
                ts.tv_sec = static_cast<time_t>(left / 1000000);
                ts.tv_nsec = static_cast<long>((left % 1000000) * 1000);
            }
        }
        const int r = ppoll(fds, count, timeout, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            return WAIT_FAILED;
        }
        first = false;

        for (size_t i = 0; i < n; ++i) {
            if ((fds[i].revents & kReady) != 0 && objects[i]->TryAcquire()) {
                objects[i]->ObserveSignal();
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
            }
        }
        if (alertable) {
            readyTimers.clear();
            try {
                for (size_t i = 0; i < timers.size(); ++i) {
                    if ((fds[n + 1 + i].revents & kReady) != 0) readyTimers.push_back(timers[i]->WaitFd());
                }
            } catch (...) {
                // The routines left out run in the next wait.
            }
            const bool tokenSeen = (fds[n].revents & kReady) != 0;
            if (tokenSeen || !readyTimers.empty() || ctx->HasApcs()) {
                if (ctx->RunApcBatch(readyTimers) > 0) return WAIT_IO_COMPLETION;
            }
        }
        if (queue != nullptr && queue->HasInput()) return WAIT_OBJECT_0 + static_cast<DWORD>(n);
        // Otherwise the time-out is judged at the top with the clock.
        if (ms == 0) return WAIT_TIMEOUT;
    }
}

DWORD WaitForHandles(DWORD count, const HANDLE* handles, DWORD ms, bool alertable, DWORD wakeMask,
                     bool messageAware) noexcept {
    const DWORD cap = messageAware ? kMaxWaitObjects - 1 : kMaxWaitObjects;
    if (count > cap || (count == 0 && !messageAware) || (count > 0 && handles == nullptr)) {
        SetError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::array<Ref<KernelObject>, kMaxWaitObjects> refs;
    std::array<KernelObject*, kMaxWaitObjects> objects{};
    for (DWORD i = 0; i < count; ++i) {
        refs[i] = ResolveWaitable(handles[i]);
        if (!refs[i] || refs[i]->WaitFd() < 0) {
            SetError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects[i] = refs[i].get();
    }
    return WaitForObjects(std::span<KernelObject* const>(objects.data(), count), ms, alertable,
                          messageAware ? wakeMask : 0);
}

}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) noexcept {
    return WaitForHandles(1, &object, milliseconds, false, 0, false);
}

PAL_API DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable) noexcept {
    return WaitForHandles(1, &object, milliseconds, alertable != 0, 0, false);
}

PAL_API DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                       BOOL alertable) noexcept {
    if (waitAll) {
        SetError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return WaitForHandles(count, handles, milliseconds, alertable != 0, 0, false);
}

PAL_API DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                          DWORD wakeMask, DWORD flags) noexcept {
    if ((flags & MWMO_WAITALL) != 0 ||
        (flags & ~(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) != 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Queued input always counts, whether looked at before or not: a pump that takes one message and waits
    // again must not sleep on the rest.
    return WaitForHandles(count, handles, milliseconds, (flags & MWMO_ALERTABLE) != 0, wakeMask, true);
}

PAL_API DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, ULONG_PTR data) noexcept {
    if (routine == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ThreadContext* ctx = nullptr;
    Ref<KernelObject> obj;
    if (thread == GetCurrentThread()) {
        ctx = CurrentContext();
        if (ctx == nullptr) return 0;
    } else {
        obj = LookupHandle(thread);
        ctx = ThreadOfObject(obj.get());
        if (ctx == nullptr) {
            SetError(ERROR_INVALID_HANDLE);
            return 0;
        }
    }
    if (!ctx->QueueApc(routine, data)) {
        SetError(ERROR_GEN_FAILURE);  // the thread has ended
        return 0;
    }
    return 1;
}

}  // extern "C"

namespace pal {

PAL_API bool IsWaitableHandle(HANDLE handle) noexcept {
    Ref<KernelObject> obj = LookupHandle(handle);
    if (!obj) return false;
    switch (obj->kind()) {
        case ObjectKind::Event:
        case ObjectKind::Thread:
        case ObjectKind::Process:
        case ObjectKind::WaitableTimer:
        case ObjectKind::SocketEvent:
        case ObjectKind::ConsoleInput:
            return true;
        default:
            return false;
    }
}

}  // namespace pal
