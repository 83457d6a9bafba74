// Waitable timers over a CLOCK_MONOTONIC timerfd. A routine runs only in an alertable wait of the thread that
// armed the timer; arming again replaces a routine not yet run, and cancelling drops it but keeps a signal
// that already came.

#include "pal/timers.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "pal_internal.h"

namespace pal::detail {

WaitableTimerObject::WaitableTimerObject(int fd, bool manualReset) noexcept
    : KernelObject(ObjectKind::WaitableTimer), m_fd(fd), m_manualReset(manualReset) {}

WaitableTimerObject::~WaitableTimerObject() { CloseFd(m_fd); }

bool WaitableTimerObject::TryAcquire() noexcept {
    if (m_manualReset) return true;
    uint64_t ticks = 0;
    return read(m_fd, &ticks, sizeof ticks) == static_cast<ssize_t>(sizeof ticks);
}

void WaitableTimerObject::DropRoutineLocked() noexcept {
    if (m_owner != nullptr) {
        m_owner->RemoveTimerRoutine(this);
        m_owner->Release();
    }
    m_owner = nullptr;
    m_routine = nullptr;
    m_arg = nullptr;
}

bool WaitableTimerObject::Set(int64_t ns, TimerRoutine routine, void* arg) noexcept {
    ThreadContext* owner = nullptr;
    if (routine != nullptr) {
        owner = CurrentContext();
        if (owner == nullptr) return false;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    DropRoutineLocked();
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    // Arming resets the signalled state: the kernel clears the expiry count.
    if (timerfd_settime(m_fd, 0, &spec, nullptr) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    m_armed = true;
    if (owner != nullptr) {
        owner->AddRef();
        m_owner = owner;
        m_routine = routine;
        m_arg = arg;
        owner->AddTimerRoutine(this);
    }
    return true;
}

void WaitableTimerObject::Cancel() noexcept {
    std::lock_guard<std::mutex> lock(m_lock);
    DropRoutineLocked();
    if (!m_armed) return;
    m_armed = false;
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) return;  // already signalled: a one-shot timer has nothing left to disarm
    itimerspec zero{};
    itimerspec old{};
    timerfd_settime(m_fd, 0, &zero, &old);
    if (old.it_value.tv_sec == 0 && old.it_value.tv_nsec == 0) {
        // It expired between the look and the disarm, and disarming cleared the signal: give it back.
        itimerspec now{};
        now.it_value.tv_nsec = 1;
        timerfd_settime(m_fd, 0, &now, nullptr);
    }
}

void WaitableTimerObject::OnLastHandleClosed() noexcept {
    std::lock_guard<std::mutex> lock(m_lock);
    DropRoutineLocked();
    itimerspec zero{};
    timerfd_settime(m_fd, 0, &zero, nullptr);
    m_armed = false;
}

bool WaitableTimerObject::TakeRoutine(ThreadContext* owner, TimerRoutine& routine, void*& arg) noexcept {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_owner != owner || m_routine == nullptr) return false;
    routine = m_routine;
    arg = m_arg;
    DropRoutineLocked();
    return true;
}

}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API HANDLE CreateWaitableTimerA(SECURITY_ATTRIBUTES*, BOOL manualReset, const char* name) noexcept {
    if (name != nullptr) {
        SetError(ERROR_INVALID_PARAMETER);  // named timers are not part of the layer
        return nullptr;
    }
    UniqueFd fd(MoveAboveStdio(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)));
    if (!fd) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    auto timer = MakeObject<WaitableTimerObject>(fd.get(), manualReset != 0);
    if (!timer) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    fd.release();
    return RegisterHandle(std::move(timer));
}

PAL_API HANDLE CreateWaitableTimer(SECURITY_ATTRIBUTES* attributes, BOOL manualReset,
                                   const char* name) noexcept {
    return CreateWaitableTimerA(attributes, manualReset, name);
}

PAL_API BOOL SetWaitableTimer(HANDLE h, const LARGE_INTEGER* dueTime, LONG period, PTIMERAPCROUTINE routine,
                              void* arg, BOOL resume) noexcept {
    Ref<WaitableTimerObject> timer = LookupAs<WaitableTimerObject>(h, ObjectKind::WaitableTimer);
    if (!timer) return 0;
    // Only relative one-shot times are served; 0 means now.
    if (dueTime == nullptr || dueTime->QuadPart > 0 || period != 0 || resume) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int64_t ns = dueTime->QuadPart == INT64_MIN ? INT64_MAX : -dueTime->QuadPart;
    ns = ns > INT64_MAX / 100 ? INT64_MAX : ns * 100;
    if (ns == 0) ns = 1;  // a zero time would disarm
    return timer->Set(ns, routine, arg) ? 1 : 0;
}

PAL_API BOOL CancelWaitableTimer(HANDLE h) noexcept {
    Ref<WaitableTimerObject> timer = LookupAs<WaitableTimerObject>(h, ObjectKind::WaitableTimer);
    if (!timer) return 0;
    timer->Cancel();
    return 1;
}

}  // extern "C"
